// Two of the library's own slots are bound when the test program starts,
// before any timer can be, and stay bound: the address of the worker's start
// routine, which every pthread_create of the library passes, and its call of
// waitForTimerExpiry. So a worker is known from its first instruction, and
// whether it waits, without standing between the library and the libc calls
// that the test's seams interpose. A worker created on real time that has not
// run yet when the VirtualTime is made aborts the test as it starts.
#include "real_workers.h"

#include <dlfcn.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "binding.h"
#include "kit_abort.h"
#include "process_locks.h"
#include "virtual_descriptors.h"

namespace fpt_virtual {

namespace {

#define FPT_TIMER "_ZN4aidl6vendor5oakra8hardware10biometrics11fingerprint5Timer"
constexpr char kStartRoutine[] = FPT_TIMER "9TimerFuncEPv";
constexpr char kWait[] = FPT_TIMER "18waitForTimerExpiryEv";

enum State { kStarting, kWaiting, kAwake };

// A worker on real time, from its start routine's entry to its return:
// linked in place, so that following one allocates nothing.
struct RealWorker {
    pid_t tid;
    State state;
    RealWorker* next;
};

std::mutex gRealMutex;
const KitsOwnLock kRealWorkersLock(gRealMutex.native_handle());
std::condition_variable gRealChanged;  // any change below
RealWorker* gRealWorkers = nullptr;    // the live ones; guarded by gRealMutex
bool gRefused = false;                 // a VirtualTime lives; guarded by gRealMutex
thread_local RealWorker tReal;
thread_local bool tOnReal = false;  // the calling thread is a worker on real time

void* (*gStart)(void*) = nullptr;  // the library's; written at load
int (*gWait)(void*) = nullptr;

[[noreturn]] void failRealWorker(pid_t tid) {
    fail("made while a timer's worker (fp_timer, thread %d) runs on real time: destroy that "
         "timer first, or make the VirtualTime before it",
         static_cast<int>(tid));
}

void setState(State state) {
    std::lock_guard<std::mutex> lock(gRealMutex);
    tReal.state = state;
    gRealChanged.notify_all();
}

void* startRoutine(void* timer) {
    // A worker made on virtual time is the virtual kernel's.
    if (onWorker()) return gStart(timer);
    {
        std::lock_guard<std::mutex> lock(gRealMutex);
        tReal = {static_cast<pid_t>(syscall(SYS_gettid)), kStarting, gRealWorkers};
        if (gRefused) failRealWorker(tReal.tid);
        gRealWorkers = &tReal;
        tOnReal = true;
    }
    void* result = gStart(timer);
    std::lock_guard<std::mutex> lock(gRealMutex);
    for (RealWorker** link = &gRealWorkers; *link != nullptr; link = &(*link)->next) {
        if (*link != &tReal) continue;
        *link = tReal.next;
        break;
    }
    tOnReal = false;
    gRealChanged.notify_all();
    return result;
}

int waitForExpiry(void* timer) {
    if (!tOnReal) return gWait(timer);
    setState(kWaiting);
    const int result = gWait(timer);
    setState(kAwake);
    return result;
}

struct BindAtLoad {
    BindAtLoad() {
        // Not loaded: the VirtualTime says so when it is made.
        void* handle = openLibrary();
        if (handle == nullptr) return;
        gStart = reinterpret_cast<void* (*)(void*)>(dlsym(handle, kStartRoutine));
        gWait = reinterpret_cast<int (*)(void*)>(dlsym(handle, kWait));
        dlclose(handle);
        if (gStart == nullptr || gWait == nullptr) return;
        static Slot both[] = {{kStartRoutine, reinterpret_cast<void*>(startRoutine)},
                              {kWait, reinterpret_cast<void*>(waitForExpiry)}};
        const char* why = nullptr;
        static_cast<void>(bind({Modules::kTheLibrarysImports, Lifetime::kProcess, both, 2}, &why));
    }
};
const BindAtLoad gBindAtLoad;

}  // namespace

void refuseRealWorkers() {
    const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealWorkerEndMs);
    std::unique_lock<std::mutex> lock(gRealMutex);
    for (;;) {
        if (gRealWorkers == nullptr) {
            gRefused = true;
            return;
        }
        for (const RealWorker* worker = gRealWorkers; worker != nullptr; worker = worker->next) {
            if (worker->state != kAwake) failRealWorker(worker->tid);
        }
        // Neither ended nor waiting again by then: in a callback.
        if (gRealChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            failRealWorker(gRealWorkers->tid);
        }
    }
}

void realWorkersAllowed() {
    std::lock_guard<std::mutex> lock(gRealMutex);
    gRefused = false;
}

}  // namespace fpt_virtual
