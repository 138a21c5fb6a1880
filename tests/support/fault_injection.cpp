#include "fault_injection.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

// Where a sanitizer intercepts a call, its interceptor is the next one in line:
// calling the libc symbol found by dlsym would skip it (and crash under TSan).
#define DECLARE_INTERCEPTOR(name) \
    extern "C" __typeof__(name) __interceptor_##name __attribute__((weak));
DECLARE_INTERCEPTOR(timerfd_create)
DECLARE_INTERCEPTOR(timerfd_settime)
DECLARE_INTERCEPTOR(timerfd_gettime)
DECLARE_INTERCEPTOR(epoll_create)
DECLARE_INTERCEPTOR(epoll_ctl)
DECLARE_INTERCEPTOR(epoll_wait)
DECLARE_INTERCEPTOR(read)
DECLARE_INTERCEPTOR(clock_gettime)
DECLARE_INTERCEPTOR(pthread_create)
DECLARE_INTERCEPTOR(pthread_join)
DECLARE_INTERCEPTOR(pthread_mutex_unlock)
DECLARE_INTERCEPTOR(mprotect)

// The testing kit, where it is linked, stands in front of the library's
// pthread_create and says when a call it forwards is the library's.
extern "C" int fpt_forwarding_library_call(void) __attribute__((weak));

// Found at the first call and kept in a constant-initialised atomic, not a
// function-local static: libc++abi guards such a static with a mutex whose
// unlock would come back here, into the same guard, and hang.
#define REAL(name)                                                           \
    ([]() {                                                                  \
        static std::atomic<void*> real{nullptr};                             \
        void* found = real.load(std::memory_order_acquire);                  \
        if (found == nullptr) {                                              \
            found = __interceptor_##name != nullptr                          \
                            ? reinterpret_cast<void*>(&__interceptor_##name) \
                            : dlsym(RTLD_NEXT, #name);                       \
            real.store(found, std::memory_order_release);                    \
        }                                                                    \
        return reinterpret_cast<__typeof__(name)*>(found);                   \
    }())

namespace fault {
namespace {

// What is armed for one kind of call. The counted failures (remaining, error, match) and the
// random ones (permille and the random fields) are independent, and both can be armed at once. The
// two totals only grow, also across reset(), so a test has to compare them before and after.
struct Armed {
    std::atomic<int> remaining{0};
    std::atomic<int> error{0};
    std::atomic<long> match{kAnyArg};
    std::atomic<unsigned> permille{0};
    std::atomic<int> randomError{0};
    std::atomic<long> randomMatch{kAnyArg};
    std::atomic<bool> randomLibraryOnly{false};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> injected{0};
};

Armed gArmed[kCallKinds];
std::atomic<uint32_t> gLastAddedEvents{0};
std::atomic<int> gLastAddedFd{-1};
std::atomic<int> gLastCreatedTimerFd{-1};
std::atomic<int> gLastCreatedEpollFd{-1};
std::atomic<int> gWaiting{0};
std::atomic<void (*)(void*)> gWaitHook{nullptr};
std::atomic<void*> gWaitHookArg{nullptr};
std::atomic<int> gJoining{0};
// The unlock hook: armed by setting the mutex last, so that an unlock that
// sees the mutex sees the rest.
std::atomic<void (*)(void*)> gUnlockHook{nullptr};
std::atomic<void*> gUnlockHookArg{nullptr};
std::atomic<pthread_t> gUnlockHookArmer{};
std::atomic<const void*> gUnlockHookMutex{nullptr};
// The page hook: armed by setting the hook last.
std::atomic<void (*)(void*)> gPageHook{nullptr};
std::atomic<void*> gPageHookArg{nullptr};
// The step of the library's real-time reads; watched while set.
std::atomic<bool> gClockStepped{false};
std::atomic<int64_t> gClockStepNs{0};
std::atomic<uint64_t> gLibraryClockReads{0};
std::atomic<uint64_t> gRandomState{0x9e3779b97f4a7c15ull};

unsigned nextRandomPermille() {
    // splitmix64 over an atomic counter: cheap and safe from any thread.
    uint64_t z = gRandomState.fetch_add(0x9e3779b97f4a7c15ull) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    // The result is 0 to 999, so a rate of 1000 hits every matching call and a rate of 50 hits
    // when the draw is 0 to 49.
    return static_cast<unsigned>((z ^ (z >> 31)) % 1000);
}

// The address ranges of the library's loaded segments, found once. A fixed
// array rather than a vector: the heap count asks from inside operator new.
class LibraryRanges {
  public:
    static const LibraryRanges& get() {
        static const LibraryRanges ranges;
        return ranges;
    }
    bool contains(const void* address) const {
        const uintptr_t a = reinterpret_cast<uintptr_t>(address);
        for (size_t i = 0; i < mCount; ++i) {
            if (a >= mRanges[i].first && a < mRanges[i].second) return true;
        }
        return false;
    }
    // An address inside the library, or null if it is not loaded.
    const void* first() const {
        return mCount > 0 ? reinterpret_cast<const void*>(mRanges[0].first) : nullptr;
    }

  private:
    LibraryRanges() {
        dl_iterate_phdr(
                [](struct dl_phdr_info* info, size_t, void* self) {
                    if (info->dlpi_name == nullptr ||
                        strstr(info->dlpi_name, "libfingerprint_timer") == nullptr) {
                        // Zero goes on to the next loaded object and the 1 below ends the walk, so
                        // only the first object whose path contains the name is recorded.
                        return 0;
                    }
                    auto* ranges = static_cast<LibraryRanges*>(self);
                    for (int i = 0; i < info->dlpi_phnum && ranges->mCount < kMaxRanges; ++i) {
                        const auto& segment = info->dlpi_phdr[i];
                        if (segment.p_type != PT_LOAD) continue;
                        // Segment addresses in the headers are relative to where the object was
                        // loaded. With a load address of 0x70000000, a p_vaddr of 0x1000 and a
                        // p_memsz of 0x2000, the range is 0x70001000 up to 0x70003000.
                        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                        ranges->mRanges[ranges->mCount++] = {start, start + segment.p_memsz};
                    }
                    return 1;
                },
                this);
    }
    static constexpr size_t kMaxRanges = 16;
    std::pair<uintptr_t, uintptr_t> mRanges[kMaxRanges] = {};
    size_t mCount = 0;
};

// 0: make the call; otherwise the error to fail it with. `caller` is the
// return address of the interposed call.
int failure(Call call, long arg, const void* caller) {
    Armed& armed = gArmed[call];
    armed.calls.fetch_add(1);
    const long match = armed.match.load();
    if (match == kAnyArg || match == arg) {
        int remaining = armed.remaining.load();
        while (remaining > 0) {
            // Each armed failure goes to one call. If two threads both read 1, one exchanges it
            // for 0 and fails; the other's exchange reloads remaining as 0, which ends its loop
            // and leaves it to the random check.
            if (armed.remaining.compare_exchange_weak(remaining, remaining - 1)) {
                armed.injected.fetch_add(1);
                return armed.error.load();
            }
        }
    }
    const unsigned permille = armed.permille.load();
    const long randomMatch = armed.randomMatch.load();
    // The draw comes last, so calls ruled out by argument or caller do not use up random numbers.
    if (permille > 0 && (randomMatch == kAnyArg || randomMatch == arg) &&
        (!armed.randomLibraryOnly.load() || LibraryRanges::get().contains(caller)) &&
        nextRandomPermille() < permille) {
        armed.injected.fetch_add(1);
        return armed.randomError.load();
    }
    return 0;
}

// Whether the program started with kNoWritablePagesVariable set and has not
// reset the faults since: -1 until asked, read at the first mprotect, which the
// kit's binding makes among the static constructors in an order this file
// does not choose. Constant-initialised for that.
std::atomic<int> gNoWritablePages{-1};

bool noWritablePages() {
    int state = gNoWritablePages.load();
    if (state < 0) {
        const int fromStart = getenv(kNoWritablePagesVariable) != nullptr ? 1 : 0;
        if (!gNoWritablePages.compare_exchange_strong(state, fromStart)) return state == 1;
        state = fromStart;
    }
    return state == 1;
}

}  // namespace

// Replaces what is left of an earlier count and does not add to it: arming 3 and then 2 leaves 2.
// The error must not be 0, which failure() uses for "make the call".
void failNext(Call call, int error, int times, long match) {
    Armed& armed = gArmed[call];
    armed.error = error;
    armed.match = match;
    // Stored last, so that a call which takes one of these failures finds the new error already in
    // place.
    armed.remaining = times;
}

void failRandomly(Call call, int error, unsigned permille, long match, Origin origin) {
    // The ranges are looked up now, not inside the first interposed call.
    if (origin == kLibraryCaller) LibraryRanges::get();
    Armed& armed = gArmed[call];
    armed.randomError = error;
    armed.randomMatch = match;
    armed.randomLibraryOnly = origin == kLibraryCaller;
    // failure() reads the rate before the other random fields, so a call that sees this rate also
    // sees the error, match and origin stored above.
    armed.permille = permille;
}

void reset() {
    gNoWritablePages = 0;
    afterNextUnlock(nullptr, nullptr, nullptr);
    beforeNextWritablePage(nullptr, nullptr);
    gClockStepped = false;
    for (Armed& armed : gArmed) {
        armed.remaining = 0;
        armed.permille = 0;
        armed.match = kAnyArg;
        armed.randomMatch = kAnyArg;
        armed.randomLibraryOnly = false;
    }
}

bool calledFromLibrary(const void* returnAddress) {
    return LibraryRanges::get().contains(returnAddress);
}

const void* libraryAddress() { return LibraryRanges::get().first(); }

void stepRealTimeForLibrary(int64_t ns) {
    // The ranges are looked up now, not inside a clock read.
    LibraryRanges::get();
    gClockStepNs = ns;
    gLibraryClockReads = 0;
    gClockStepped = true;
}

uint64_t libraryClockReads() { return gLibraryClockReads.load(); }

// A reading of `clock` by `caller`, as the step shows it.
void stepped(clockid_t clock, struct timespec* ts, const void* caller) {
    if (!LibraryRanges::get().contains(caller)) return;
    gLibraryClockReads.fetch_add(1);
    if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE) return;
    constexpr int64_t kNsPerSecond = 1000000000;
    const int64_t ns =
            static_cast<int64_t>(ts->tv_sec) * kNsPerSecond + ts->tv_nsec + gClockStepNs.load();
    ts->tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts->tv_nsec = static_cast<long>(ns % kNsPerSecond);
}

void afterNextWait(void (*hook)(void* arg), void* arg) {
    // The argument goes first, because a waiting thread may take the hook as soon as it is stored.
    gWaitHookArg = arg;
    gWaitHook = hook;
}

int waiting() { return gWaiting.load(); }

void afterNextUnlock(const void* mutex, void (*hook)(void* arg), void* arg) {
    // The ranges are looked up now, not inside an unlock.
    LibraryRanges::get();
    // Disarms first, so that unlocks made while the other fields change pass straight on. With a
    // null hook it stays disarmed.
    gUnlockHookMutex = nullptr;
    gUnlockHookArg = arg;
    gUnlockHookArmer = pthread_self();
    gUnlockHook = hook;
    if (hook != nullptr) gUnlockHookMutex = mutex;
}

// After an unlock of the hook's mutex: runs the hook if this unlock is the
// one it waits for.
void unlocked(const void* caller) {
    // Both checks come before the exchange: an unlock by the arming thread or by code outside the
    // library leaves the hook armed for a later one.
    if (pthread_equal(gUnlockHookArmer.load(), pthread_self()) != 0) return;
    if (!LibraryRanges::get().contains(caller)) return;
    // Two threads can get this far together; the exchange gives the hook to one, and the other
    // finds null.
    void (*hook)(void*) = gUnlockHook.exchange(nullptr);
    if (hook == nullptr) return;
    // Cleared before the hook runs, so that the hook may lock and unlock the same mutex without
    // coming back here, and may arm a new hook that stays armed.
    gUnlockHookMutex = nullptr;
    hook(gUnlockHookArg.load());
}

int joining() { return gJoining.load(); }

void beforeNextWritablePage(void (*hook)(void* arg), void* arg) {
    gPageHookArg = arg;
    gPageHook = hook;
}

uint64_t calls(Call call) { return gArmed[call].calls.load(); }
uint64_t injected(Call call) { return gArmed[call].injected.load(); }
uint32_t lastAddedEvents() { return gLastAddedEvents.load(); }
int lastAddedFd() { return gLastAddedFd.load(); }
int lastCreatedTimerFd() { return gLastCreatedTimerFd.load(); }
int lastCreatedEpollFd() { return gLastCreatedEpollFd.load(); }

}  // namespace fault

using fault::failure;
using fault::noWritablePages;

// A macro, because __builtin_return_address(0) has to be evaluated in the wrapper itself to give
// the wrapper's caller, and because the return has to leave the wrapper.
#define FAIL_WITH_ERRNO(call, arg)                                         \
    do {                                                                   \
        if (int error = failure(call, arg, __builtin_return_address(0))) { \
            errno = error;                                                 \
            return -1;                                                     \
        }                                                                  \
    } while (0)

extern "C" {

int timerfd_create(int clockid, int flags) {
    FAIL_WITH_ERRNO(fault::kTimerfdCreate, clockid);
    const int fd = REAL(timerfd_create)(clockid, flags);
    // A real failure stores -1 here, while an injected one returns earlier and leaves the previous
    // descriptor.
    fault::gLastCreatedTimerFd = fd;
    return fd;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
    FAIL_WITH_ERRNO(fault::kTimerfdSettime, fd);
    return REAL(timerfd_settime)(fd, flags, value, old);
}

int timerfd_gettime(int fd, struct itimerspec* value) {
    FAIL_WITH_ERRNO(fault::kTimerfdGettime, fd);
    return REAL(timerfd_gettime)(fd, value);
}

int epoll_create(int size) {
    FAIL_WITH_ERRNO(fault::kEpollCreate, size);
    const int fd = REAL(epoll_create)(size);
    fault::gLastCreatedEpollFd = fd;
    return fd;
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    FAIL_WITH_ERRNO(fault::kEpollCtl, fd);
    // Recorded before the kernel answers, so an add that it refuses is seen too. The descriptor
    // kept is the one the caller put in the event's data, not the fd argument.
    if (op == EPOLL_CTL_ADD && event != nullptr) {
        fault::gLastAddedEvents = event->events;
        fault::gLastAddedFd = event->data.fd;
    }
    return REAL(epoll_ctl)(epfd, op, fd, event);
}

int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
    FAIL_WITH_ERRNO(fault::kEpollWait, epfd);
    // Counted only after the failure check, so a call that is failed by injection never shows up
    // in waiting().
    fault::gWaiting.fetch_add(1);
    const int count = REAL(epoll_wait)(epfd, events, maxevents, timeout);
    // Kept across the bookkeeping, so that the caller reads the error the real call left.
    const int error = errno;
    fault::gWaiting.fetch_sub(1);
    errno = error;
    // A timeout (0) or an error (-1) leaves the hook armed for a later wait. By now this thread is
    // no longer counted in waiting().
    if (count > 0) {
        if (void (*hook)(void*) = fault::gWaitHook.exchange(nullptr))
            hook(fault::gWaitHookArg.load());
    }
    return count;
}

ssize_t read(int fd, void* buf, size_t count) {
    FAIL_WITH_ERRNO(fault::kRead, fd);
    return REAL(read)(fd, buf, count);
}

int clock_gettime(clockid_t clockid, struct timespec* ts) {
    FAIL_WITH_ERRNO(fault::kClockGettime, clockid);
    const int result = REAL(clock_gettime)(clockid, ts);
    if (result == 0 && fault::gClockStepped.load()) {
        fault::stepped(clockid, ts, __builtin_return_address(0));
    }
    return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
    // Through the kit, the library's call comes from the kit: told as the
    // library's by a return address inside the library's own code.
    const void* caller =
            fpt_forwarding_library_call != nullptr && fpt_forwarding_library_call() != 0
                    ? fault::libraryAddress()
                    : __builtin_return_address(0);
    if (int error = failure(fault::kPthreadCreate, fault::kAnyArg, caller)) {
        return error;
    }
    return REAL(pthread_create)(thread, attr, start, arg);
}

int pthread_join(pthread_t thread, void** result) {
    // Joins made by the tests or the C++ runtime are forwarded uncounted, so joining() shows the
    // library's alone.
    if (!fault::calledFromLibrary(__builtin_return_address(0))) {
        return REAL(pthread_join)(thread, result);
    }
    fault::gJoining.fetch_add(1);
    const int error = REAL(pthread_join)(thread, result);
    fault::gJoining.fetch_sub(1);
    return error;
}

// Every unlock in the process comes here; all but the hook's pass straight on.
int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    // The mutex is released before the hook can run, so the hook may take it or wait for a thread
    // that does. After this line another thread may already have destroyed it, so the pointer is
    // only compared, not followed.
    const int error = REAL(pthread_mutex_unlock)(mutex);
    if (fault::gUnlockHookMutex.load() == mutex) fault::unlocked(__builtin_return_address(0));
    return error;
}

int mprotect(void* address, size_t length, int protection) {
    if ((protection & PROT_WRITE) != 0) {
        if (void (*hook)(void*) = fault::gPageHook.exchange(nullptr))
            hook(fault::gPageHookArg.load());
    }
    if ((protection & PROT_WRITE) != 0 && fault::noWritablePages()) {
        errno = EACCES;
        return -1;
    }
    return REAL(mprotect)(address, length, protection);
}

}  // extern "C"
