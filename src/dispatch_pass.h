// What a thread knows about the callbacks it is running. A callback runs on
// the thread that dispatches its timer, with that timer's mLock held. The lock
// is not recursive, so the calls a callback makes on its own timer must not
// take it again, and must see the records of the pass that are still to be
// called: a stop cancels them too, a single-mode start drops them, and the
// destructor releases them.
#ifndef FINGERPRINT_TIMER_DISPATCH_PASS_H
#define FINGERPRINT_TIMER_DISPATCH_PASS_H

#include <pthread.h>

#include <vector>

#include "fingerprint_timer.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

// One dispatch of due records, on the stack of the thread that makes it, for
// as long as its callbacks run. Passes nest when a callback of one timer
// drives another timer's dispatch.
struct DispatchPass {
    // Null once a callback destroyed the timer: the pass then calls nothing
    // more, and a new timer built at the same address is not taken for it.
    const Timer* timer;
    std::vector<TimeoutData*>* due;  // the pass's records; an entry is null once out
    DispatchPass* outer;             // the pass this one runs inside, or null
};

// Makes `pass` the calling thread's innermost pass until the matching pop.
FINGERPRINT_TIMER_INTERNAL void pushPass(DispatchPass* pass);
FINGERPRINT_TIMER_INTERNAL void popPass(DispatchPass* pass);

// The innermost pass of `timer` on the calling thread, or null: non-null means
// the calling thread runs one of the timer's callbacks and holds its mLock.
FINGERPRINT_TIMER_INTERNAL DispatchPass* passOf(const Timer* timer);

// The calling thread's innermost pass, or null.
FINGERPRINT_TIMER_INTERNAL DispatchPass* innermostPass();

// Releases, uncalled, the records of `timer`'s passes on this thread that are
// still to be called and match `match`.
template <class Match>
void dropFromPasses(const Timer* timer, Match match) {
    for (DispatchPass* pass = innermostPass(); pass != nullptr; pass = pass->outer) {
        if (pass->timer != timer) continue;
        for (TimeoutData*& timeout : *pass->due) {
            if (timeout != nullptr && match(timeout)) {
                delete timeout;
                timeout = nullptr;
            }
        }
    }
}

// Releases the uncalled records of every pass of `timer` on this thread and
// detaches the passes from it; they end after the running callback returns.
FINGERPRINT_TIMER_INTERNAL void endPasses(const Timer* timer);

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_DISPATCH_PASS_H
