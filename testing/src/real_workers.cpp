// Two of the library's slots are bound when the test program starts, before
// any timer can be, and stay bound: its pthread_create, so that a worker is
// known in the thread that creates it, before it has run, and its call of
// waitForTimerExpiry, so that the kit knows whether the worker waits. A
// worker that has been created and not yet run is otherwise visible to
// nobody: a VirtualTime made right after a start would miss it.
//
// The suite's fault injection tells the library's pthread_create from the
// test's own by return address, which the hook in front hides; the hook says
// so through fpt_forwarding_library_call() (fingerprint_timer_testing.h), on
// real time here and on virtual time where the worker is made
// (virtual_descriptors.cpp), both through ForwardingLibraryCall.
#include "real_workers.h"

#include <dlfcn.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "binding.h"
#include "fingerprint_timer_testing.h"
#include "kit_abort.h"
#include "sync_events.h"

namespace fpt_virtual {

namespace {

#define FPT_TIMER "_ZN4aidl6vendor5oakra8hardware10biometrics11fingerprint5Timer"
constexpr char kStartRoutine[] = FPT_TIMER "9TimerFuncEPv";
constexpr char kWait[] = FPT_TIMER "18waitForTimerExpiryEv";

enum State { kCreated, kStarting, kWaiting, kAwake };

// A worker on real time, from its creation until its start routine returns.
// Made by the creating thread, released by the worker at its end (or by the
// creator if the creation fails).
struct RealWorker {
    void* timer;
    TimerName name;  // taken by the creator, inside a call on the timer
    pid_t tid;       // 0 until it runs
    State state;
    RealWorker* next;
};

fpt_sync::KitMutex gRealMutex;
fpt_sync::KitCondition gRealChanged;       // any change below
RealWorker* gRealWorkers = nullptr;        // the live ones; guarded by gRealMutex
bool gRefused = false;                     // a VirtualTime lives; guarded by gRealMutex
thread_local RealWorker* tReal = nullptr;  // the calling worker's own record
thread_local bool tForwarding = false;     // inside the forward of the library's call

void* (*gStart)(void*) = nullptr;  // the library's; written at load
int (*gWait)(void*) = nullptr;
int (*gCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = nullptr;

[[noreturn]] void failRealWorker(const RealWorker& worker) {
    if (worker.state == kCreated) {
        fail("made while the worker of %s, created on real time, has not started after %d ms",
             worker.name.text(), kRealWorkerEndMs);
    }
    fail("made while the worker (fp_timer, thread %d) of %s runs on real time: destroy that "
         "timer first, or make the VirtualTime before it",
         static_cast<int>(worker.tid), worker.name.text());
}

void setState(State state) {
    std::lock_guard<fpt_sync::KitMutex> lock(gRealMutex);
    tReal->state = state;
    gRealChanged.notifyAll();
}

void* runRealWorker(void* arg) {
    auto* self = static_cast<RealWorker*>(arg);
    {
        std::lock_guard<fpt_sync::KitMutex> lock(gRealMutex);
        self->tid = static_cast<pid_t>(syscall(SYS_gettid));
        self->state = kStarting;
        tReal = self;
        gRealChanged.notifyAll();
    }
    void* result = gStart(self->timer);
    std::lock_guard<fpt_sync::KitMutex> lock(gRealMutex);
    for (RealWorker** link = &gRealWorkers; *link != nullptr; link = &(*link)->next) {
        if (*link != self) continue;
        *link = self->next;
        break;
    }
    tReal = nullptr;
    delete self;
    gRealChanged.notifyAll();
    return result;
}

int waitForExpiry(void* timer) {
    if (tReal == nullptr) return gWait(timer);
    setState(kWaiting);
    const int result = gWait(timer);
    setState(kAwake);
    return result;
}

// Why workers on real time are not followed, or null: kept from the load for
// the first VirtualTime to tell. Written once, at load.
const char* gUnfollowed = nullptr;
bool gLoadedAtStart = false;  // likewise

struct BindAtLoad {
    BindAtLoad() {
        void* handle = openLibrary();
        if (handle == nullptr) {
            gUnfollowed = "libfingerprint_timer.so was not loaded when the program started";
            return;
        }
        gLoadedAtStart = true;
        gStart = reinterpret_cast<void* (*)(void*)>(dlsym(handle, kStartRoutine));
        gWait = reinterpret_cast<int (*)(void*)>(dlsym(handle, kWait));
        dlclose(handle);
        if (gStart == nullptr || gWait == nullptr) {
            gUnfollowed =
                    "libfingerprint_timer.so defines no Timer::TimerFunc or "
                    "Timer::waitForTimerExpiry";
            return;
        }
        gCreate = reinterpret_cast<decltype(gCreate)>(firstDefinition("pthread_create"));
        // One at a time, so that a slot the library lacks is told apart from
        // one found twice.
        static Slot creation = {"pthread_create", reinterpret_cast<void*>(createOnRealTime)};
        static Slot wait = {kWait, reinterpret_cast<void*>(waitForExpiry)};
        const struct {
            Slot* slot;
            const char* missing;
        } slots[] = {
                {&creation, "libfingerprint_timer.so has no import slot of pthread_create"},
                {&wait, "libfingerprint_timer.so calls Timer::waitForTimerExpiry through no slot"},
        };
        for (const auto& one : slots) {
            const char* why = nullptr;
            const int bound =
                    bind({Modules::kTheLibrarysImports, Lifetime::kProcess, one.slot, 1}, &why);
            if (bound <= 0) {
                gUnfollowed = bound < 0 ? why : one.missing;
                return;
            }
        }
    }
};
const BindAtLoad gBindAtLoad;

}  // namespace

int createOnRealTime(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                     void* arg) {
    if (start != gStart) {
        const ForwardingLibraryCall forwarding;
        return gCreate(thread, attr, start, arg);
    }
    auto* worker = new RealWorker{arg, TimerName(arg), 0, kCreated, nullptr};
    {
        std::lock_guard<fpt_sync::KitMutex> lock(gRealMutex);
        if (gRefused) {
            fail("the worker of %s is being created on real time while a VirtualTime lives: "
                 "a timer started on another thread as the VirtualTime was made or destroyed",
                 worker->name.text());
        }
        worker->next = gRealWorkers;
        gRealWorkers = worker;
    }
    int error = 0;
    {
        const ForwardingLibraryCall forwarding;
        error = gCreate(thread, attr, runRealWorker, worker);
    }
    if (error == 0) return 0;
    std::lock_guard<fpt_sync::KitMutex> lock(gRealMutex);
    for (RealWorker** link = &gRealWorkers; *link != nullptr; link = &(*link)->next) {
        if (*link != worker) continue;
        *link = worker->next;
        break;
    }
    delete worker;
    gRealChanged.notifyAll();
    return error;
}

ForwardingLibraryCall::ForwardingLibraryCall() : mOuter(tForwarding) { tForwarding = true; }

ForwardingLibraryCall::~ForwardingLibraryCall() { tForwarding = mOuter; }

void refuseRealWorkers() {
    if (gUnfollowed != nullptr) {
        // Not loaded at all: binding the library's hooks says so next.
        void* handle = gLoadedAtStart ? nullptr : openLibrary();
        if (gLoadedAtStart || handle != nullptr) {
            if (handle != nullptr) dlclose(handle);
            fail("cannot tell whether a timer's worker runs on real time: %s", gUnfollowed);
        }
    }
    const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealWorkerEndMs);
    std::unique_lock<fpt_sync::KitMutex> lock(gRealMutex);
    for (;;) {
        if (gRealWorkers == nullptr) {
            gRefused = true;
            return;
        }
        for (const RealWorker* worker = gRealWorkers; worker != nullptr; worker = worker->next) {
            if (worker->state == kStarting || worker->state == kWaiting) failRealWorker(*worker);
        }
        // Created and about to start, or neither ended nor waiting again by
        // then: in a callback.
        if (!gRealChanged.waitFor(lock, deadline - std::chrono::steady_clock::now())) {
            failRealWorker(*gRealWorkers);
        }
    }
}

void realWorkersAllowed() {
    std::lock_guard<fpt_sync::KitMutex> lock(gRealMutex);
    gRefused = false;
}

}  // namespace fpt_virtual

extern "C" int fpt_forwarding_library_call(void) { return fpt_virtual::tForwarding ? 1 : 0; }
