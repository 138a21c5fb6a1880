// The calling thread's dispatch passes: which timers' callbacks it runs.
#include "dispatch_pass.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

// Innermost first, linked through DispatchPass::outer. Per thread, so that a
// callback of timer A that calls timer B still takes B's lock.
thread_local DispatchPass* tInnermost = nullptr;

}  // namespace

DispatchPass* innermostPass() { return tInnermost; }

void pushPass(DispatchPass* pass) {
    pass->outer = tInnermost;
    tInnermost = pass;
}

void popPass(DispatchPass* pass) { tInnermost = pass->outer; }

DispatchPass* passOf(const Timer* timer) {
    for (DispatchPass* pass = tInnermost; pass != nullptr; pass = pass->outer) {
        if (pass->timer == timer) return pass;
    }
    return nullptr;
}

void endPasses(const Timer* timer) {
    dropFromPasses(timer, [](TimeoutData*) { return true; });
    for (DispatchPass* pass = tInnermost; pass != nullptr; pass = pass->outer) {
        if (pass->timer == timer) pass->timer = nullptr;
    }
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
