// What explore() asks of the VirtualTime's life and of who moves its time.
#ifndef FINGERPRINT_TIMER_TESTING_VIRTUAL_TIME_LIVES_H
#define FINGERPRINT_TIMER_TESTING_VIRTUAL_TIME_LIVES_H

#include <pthread.h>

namespace fpt_virtual {

// Whether a VirtualTime lives in this process. Any thread.
bool virtualTimeLives();

// From here on only `thread` may move time (the exploring body's thread),
// or, given pthread_t(), any thread that may. The body's thread, while it
// alone runs.
void setTimeMover(pthread_t thread);

}  // namespace fpt_virtual

#endif
