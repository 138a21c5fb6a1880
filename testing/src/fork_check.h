// Whether the calling process is the one that made the living VirtualTime.
// A forked child (a death test in the default style) has the virtual state
// of its parent but none of its threads: the workers it would wait for are
// not there, so every call of the kit and of the library checks this first.
// Calls only the kit's abort.
#ifndef FINGERPRINT_TIMER_TESTING_FORK_CHECK_H
#define FINGERPRINT_TIMER_TESTING_FORK_CHECK_H

namespace fpt_virtual {

// The VirtualTime is made, in this process. Aborts if forks cannot be
// watched. VirtualTime's thread.
void ownerMade();
// It is gone: a child forked from here on has nothing of it. VirtualTime's
// thread.
void ownerGone();

// Aborts naming `call` ("advance()", "startTimer()") if the calling process
// was forked while a VirtualTime lived. Any thread; a load of a flag.
void notForked(const char* call);

}  // namespace fpt_virtual

#endif
