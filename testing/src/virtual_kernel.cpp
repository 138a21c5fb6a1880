// The virtual kernel: clocks, descriptors, and the library's calls on them.
//
// Idle detection. A worker (a thread the library creates while virtual time
// is on) is busy from the pthread_create that makes it, in the creating
// thread, until it waits in epoll_wait with nothing readable; the thread that
// makes one of its descriptors readable counts it busy again in the same step,
// under the same lock. So "no worker busy" means every callback due has
// returned and every worker is back in its wait: only then does time move.
#include "virtual_kernel.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "controlled_scheduler.h"
#include "livelock_watch.h"

namespace fpt_virtual {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// Where the clocks start: a device up for days, boot time 9 days ahead of
// monotonic time (days asleep), and none of them on a whole second, so that a
// test mixing the clocks or assuming round numbers shows it.
constexpr int64_t kFirstMonotonicMs = 11565217;         // 3 h 12 min 45.217 s
constexpr int64_t kFirstBootMs = 804766606;             // 9 d 7 h 32 min 46.606 s
constexpr int64_t kFirstRealMs = 1797000000000 + 4821;  // in 2026

enum Base { kBoot, kMonotonic, kReal, kBases };

// Which virtual clock a clock id reads; -1 for one the kit leaves real (the
// CPU-time clocks).
int baseOf(clockid_t clock) {
    switch (clock) {
        case CLOCK_BOOTTIME:
        case CLOCK_BOOTTIME_ALARM: return kBoot;
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_MONOTONIC_COARSE: return kMonotonic;
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_COARSE:
        case CLOCK_REALTIME_ALARM:
        case CLOCK_TAI: return kReal;
        default: return -1;
    }
}

bool isAlarm(clockid_t clock) {
    return clock == CLOCK_BOOTTIME_ALARM || clock == CLOCK_REALTIME_ALARM;
}

// Nanosecond times are held at INT64_MAX (about 292 years) rather than
// wrapping: the library arms huge timeouts for the latest time a time_t holds.
int64_t addNs(int64_t a, int64_t b) { return b > 0 && a > INT64_MAX - b ? INT64_MAX : a + b; }

int64_t toNs(const struct timespec& ts) {
    if (static_cast<int64_t>(ts.tv_sec) >= INT64_MAX / kNsPerSecond) return INT64_MAX;
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

struct timespec toTimespec(int64_t ns) {
    struct timespec ts = {};
    const int64_t seconds = ns / kNsPerSecond;
    constexpr time_t kMaxSeconds = std::numeric_limits<time_t>::max();
    if (seconds >= static_cast<int64_t>(kMaxSeconds)) {
        ts.tv_sec = kMaxSeconds;
    } else {
        ts.tv_sec = static_cast<time_t>(seconds);
        ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    }
    return ts;
}

// The calls the kit makes itself: the first definition in the process, as
// the library's references would have bound.
struct Forward {
    int (*clock_gettime)(clockid_t, struct timespec*);
    int (*timerfd_create)(int, int);
    int (*timerfd_settime)(int, int, const struct itimerspec*, struct itimerspec*);
    int (*timerfd_gettime)(int, struct itimerspec*);
    int (*epoll_create)(int);
    int (*epoll_ctl)(int, int, int, struct epoll_event*);
    int (*epoll_wait)(int, struct epoll_event*, int, int);
    ssize_t (*read)(int, void*, size_t);
    int (*close)(int);
    int (*eventfd)(unsigned int, int);
    int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
};
Forward gForward = {};  // written once, before the first binding

// Tested first by every hook: constant-initialised, so a hook costs one load
// while no VirtualTime lives.
std::atomic<bool> gOn{false};
std::atomic<int64_t> gNowNs[kBases] = {};  // written under gMutex, read anywhere

enum Kind { kTimerFd, kEventFd, kEpollFd };

struct Registration {
    int fd;
    uint32_t events;
    epoll_data_t data;
};

struct Descriptor {
    Kind kind = kTimerFd;
    bool nonBlocking = false;
    // A timer descriptor.
    clockid_t clock = CLOCK_MONOTONIC;
    uint64_t made = 0;  // order of making: ties between expiries go by it
    bool armed = false;
    int64_t expiryNs = 0;  // on the descriptor's clock
    int64_t intervalNs = 0;
    uint64_t expirations = 0;
    Arming lastArming;  // named if it keeps firing
    // An eventfd.
    uint64_t counter = 0;
    bool semaphore = false;
    // An event-wait descriptor.
    std::vector<Registration> registered;
};

struct Worker {
    pthread_t thread = pthread_t();
    pid_t tid = 0;
    void* (*start)(void*) = nullptr;
    void* arg = nullptr;
    bool busy = true;
    int waitingOn = -1;   // the descriptor it waits for, in epoll_wait or read
    int controlled = -1;  // its number under a controlled session, or -1
};

std::mutex gMutex;
std::condition_variable gChanged;        // any change below
std::map<int, Descriptor> gDescriptors;  // guarded by gMutex
std::vector<Worker*> gWorkers;           // guarded by gMutex
int gBusy = 0;                           // workers busy; guarded by gMutex
uint64_t gMade = 0;                      // guarded by gMutex
thread_local Worker* tWorker = nullptr;  // the calling thread's record

// A thread inside a call of the library, while it is: linked in place, so
// that counting a call allocates nothing.
struct LibraryCall {
    pthread_t thread;
    pid_t tid;
    std::chrono::steady_clock::time_point since;
    LibraryCall* next;
};
LibraryCall* gCalls = nullptr;  // the calls in flight; guarded by gMutex
thread_local LibraryCall tCall;

Descriptor* find(int fd) {
    auto it = gDescriptors.find(fd);
    return it == gDescriptors.end() ? nullptr : &it->second;
}

// The virtual state of a stand-in just made, fresh.
Descriptor& addLocked(int fd, Kind kind) {
    Descriptor& descriptor = gDescriptors[fd];
    descriptor = Descriptor();
    descriptor.kind = kind;
    return descriptor;
}

// An expiry at or past the latest time a time_t holds never comes: the
// library arms huge timeouts there, and the clocks stop short of it.
int64_t neverNs() {
    static const int64_t never = toNs(toTimespec(INT64_MAX));
    return never;
}

int64_t nowNs(clockid_t clock) {
    const int base = baseOf(clock);
    return base < 0 ? 0 : gNowNs[base].load();
}

bool readable(const Descriptor& descriptor) {
    switch (descriptor.kind) {
        case kTimerFd: return descriptor.expirations > 0;
        case kEventFd: return descriptor.counter > 0;
        case kEpollFd: break;
    }
    return false;
}

bool waitsFor(const Worker& worker, int fd) {
    if (worker.waitingOn == fd) return true;
    const Descriptor* epoll = find(worker.waitingOn);
    if (epoll == nullptr || epoll->kind != kEpollFd) return false;
    for (const Registration& registration : epoll->registered) {
        if (registration.fd == fd && (registration.events & EPOLLIN) != 0) return true;
    }
    return false;
}

void setIdleLocked(Worker* worker, bool idle) {
    if (worker == nullptr || worker->busy == !idle) return;
    worker->busy = !idle;
    gBusy += idle ? -1 : 1;
    gChanged.notify_all();
    if (!idle) fpt_controlled::wake(worker->controlled);
}

// `fd` has become readable: its idle waiters are busy from now on.
void wakeWaitersLocked(int fd) {
    for (Worker* worker : gWorkers) {
        if (waitsFor(*worker, fd)) setIdleLocked(worker, false);
    }
    gChanged.notify_all();
}

// The calling thread waits for `ready` under `lock`, counted idle meanwhile
// if it is a worker. Returns when ready() holds.
template <class Ready>
void waitIdle(std::unique_lock<std::mutex>& lock, int fd, Ready ready) {
    Worker* self = tWorker;
    while (!ready()) {
        if (self != nullptr) self->waitingOn = fd;
        setIdleLocked(self, true);
        if (self != nullptr && self->controlled >= 0) {
            fpt_controlled::awaitEvent(lock);
        } else {
            gChanged.wait(lock);
        }
    }
    if (self != nullptr) self->waitingOn = -1;
    setIdleLocked(self, false);
}

void fireLocked(int fd, Descriptor& timer) {
    ++timer.expirations;
    if (timer.intervalNs > 0) {
        timer.expiryNs = addNs(timer.expiryNs, timer.intervalNs);
    } else {
        timer.armed = false;
    }
    wakeWaitersLocked(fd);
}

// --- The hooks: what the library's references call ----------------------

int hookClockGettime(clockid_t clock, struct timespec* ts) {
    const int base = gOn.load(std::memory_order_acquire) ? baseOf(clock) : -1;
    if (base < 0) return gForward.clock_gettime(clock, ts);
    *ts = toTimespec(gNowNs[base].load());
    return 0;
}

int hookTimerfdCreate(int clock, int flags) {
    if (!gOn.load(std::memory_order_acquire)) return gForward.timerfd_create(clock, flags);
    if (baseOf(clock) < 0 || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE ||
        clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI) {
        errno = EINVAL;
        return -1;
    }
    // The stand-in is never armed; the alarm clocks' stand-ins need no
    // CAP_WAKE_ALARM.
    const int standIn = clock == CLOCK_BOOTTIME_ALARM   ? CLOCK_BOOTTIME
                        : clock == CLOCK_REALTIME_ALARM ? CLOCK_REALTIME
                                                        : clock;
    const int fd = gForward.timerfd_create(standIn, flags | TFD_NONBLOCK);
    if (fd < 0) return fd;
    std::lock_guard<std::mutex> lock(gMutex);
    Descriptor& timer = addLocked(fd, kTimerFd);
    timer.clock = clock;
    timer.nonBlocking = (flags & TFD_NONBLOCK) != 0;
    timer.made = ++gMade;
    return fd;
}

int hookTimerfdSettime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
    if (!gOn.load(std::memory_order_acquire)) {
        return gForward.timerfd_settime(fd, flags, value, old);
    }
    fpt_controlled::point("settime");
    // The stand-in takes a disarming, so that a refusal (a bad descriptor, an
    // injected failure) is the kernel's own.
    const struct itimerspec disarmed = {};
    if (gForward.timerfd_settime(fd, 0, &disarmed, nullptr) < 0) return -1;
    if (value->it_value.tv_nsec < 0 || value->it_value.tv_nsec >= kNsPerSecond ||
        value->it_interval.tv_nsec < 0 || value->it_interval.tv_nsec >= kNsPerSecond) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    Descriptor* timer = find(fd);
    if (timer == nullptr || timer->kind != kTimerFd) {
        fail("timerfd_settime on descriptor %d, which was not made on virtual time: a timer built "
             "before the VirtualTime is used under it, or one whose own code made it",
             fd);
    }
    const int64_t now = nowNs(timer->clock);
    if (old != nullptr) {
        old->it_value = toTimespec(timer->armed ? std::max<int64_t>(timer->expiryNs - now, 0) : 0);
        old->it_interval = toTimespec(timer->intervalNs);
    }
    timer->lastArming = {now, toNs(value->it_value), (flags & TFD_TIMER_ABSTIME) != 0};
    // Arming anew drops an expiry not yet read, as the kernel does.
    timer->expirations = 0;
    timer->intervalNs = toNs(value->it_interval);
    const int64_t given = toNs(value->it_value);
    if (given == 0) {
        timer->armed = false;
        timer->intervalNs = 0;
        return 0;
    }
    timer->armed = true;
    timer->expiryNs = (flags & TFD_TIMER_ABSTIME) != 0 ? given : addNs(now, given);
    if ((flags & TFD_TIMER_ABSTIME) == 0 && given < kNsPerMs) {
        // Below the kit's resolution of 1 ms: teardown wakes its worker 1 ns
        // ahead, and a destructor must not wait for a step.
        timer->expiryNs = now;
        fireLocked(fd, *timer);
    } else if (timer->expiryNs <= now) {
        // Already reached (a stop of the front record, an overdue record):
        // due now, and fired by the next step, after the callbacks that are
        // running, in the order the descriptors were made. Fired here, it
        // would let this timer's callbacks run beside the caller's.
        timer->expiryNs = now;
    }
    return 0;
}

int hookTimerfdGettime(int fd, struct itimerspec* value) {
    if (!gOn.load(std::memory_order_acquire)) return gForward.timerfd_gettime(fd, value);
    if (gForward.timerfd_gettime(fd, value) < 0) return -1;
    std::lock_guard<std::mutex> lock(gMutex);
    const Descriptor* timer = find(fd);
    if (timer == nullptr || timer->kind != kTimerFd) {
        fail("timerfd_gettime on descriptor %d, which was not made on virtual time: a timer built "
             "before the VirtualTime is used under it, or one whose own code made it",
             fd);
    }
    const int64_t left =
            timer->armed ? std::max<int64_t>(timer->expiryNs - nowNs(timer->clock), 0) : 0;
    value->it_value = toTimespec(left);
    value->it_interval = toTimespec(timer->intervalNs);
    return 0;
}

int hookEpollCreate(int size) {
    if (!gOn.load(std::memory_order_acquire)) return gForward.epoll_create(size);
    const int fd = gForward.epoll_create(size);
    if (fd < 0) return fd;
    std::lock_guard<std::mutex> lock(gMutex);
    addLocked(fd, kEpollFd);
    return fd;
}

int hookEpollCtl(int epfd, int op, int fd, struct epoll_event* event) {
    if (!gOn.load(std::memory_order_acquire)) return gForward.epoll_ctl(epfd, op, fd, event);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        const Descriptor* epoll = find(epfd);
        if (epoll == nullptr || epoll->kind != kEpollFd) {
            fail("epoll_ctl on event-wait descriptor %d, which was not made on virtual time: a "
                 "timer built before the VirtualTime is used under it",
                 epfd);
        }
        if (fd >= 0 && find(fd) == nullptr) {
            fail("epoll_ctl registers descriptor %d, which was not made on virtual time", fd);
        }
    }
    // The stand-ins are registered for real: the kernel's own checks and
    // errors (EEXIST, ENOENT, EBADF, an injected failure) stand. They never
    // become readable, so the real registration never reports anything.
    if (gForward.epoll_ctl(epfd, op, fd, event) < 0) return -1;
    std::lock_guard<std::mutex> lock(gMutex);
    Descriptor* epoll = find(epfd);
    if (epoll == nullptr) return 0;  // closed meanwhile by another thread
    std::vector<Registration>& registered = epoll->registered;
    auto it =
            std::find_if(registered.begin(), registered.end(),
                         [fd](const Registration& registration) { return registration.fd == fd; });
    if (op == EPOLL_CTL_DEL) {
        if (it != registered.end()) registered.erase(it);
        return 0;
    }
    if (it == registered.end()) {
        registered.push_back({fd, event->events, event->data});
    } else {
        it->events = event->events;
        it->data = event->data;
    }
    // A descriptor readable already wakes its waiter now (teardown's eventfd
    // is made readable).
    const Descriptor* target = find(fd);
    if (target != nullptr && readable(*target)) wakeWaitersLocked(fd);
    return 0;
}

int hookEpollWait(int epfd, struct epoll_event* events, int maxEvents, int timeout) {
    if (!gOn.load(std::memory_order_acquire)) {
        return gForward.epoll_wait(epfd, events, maxEvents, timeout);
    }
    fpt_controlled::point("epoll_wait");
    // A look at the stand-in first, so that its refusals (a bad count, an
    // injected failure) are the kernel's own; it never has events.
    const int looked = gForward.epoll_wait(epfd, events, maxEvents, 0);
    if (looked < 0) return looked;
    std::unique_lock<std::mutex> lock(gMutex);
    if (const Descriptor* epoll = find(epfd); epoll == nullptr || epoll->kind != kEpollFd) {
        fail("epoll_wait on event-wait descriptor %d, which was not made on virtual time: a timer "
             "built before the VirtualTime is used under it",
             epfd);
    }
    int count = 0;
    auto collect = [&]() {
        const Descriptor* epoll = find(epfd);
        count = 0;
        if (epoll == nullptr) return true;  // closed under the wait: nothing more comes
        for (const Registration& registration : epoll->registered) {
            const Descriptor* target = find(registration.fd);
            if (count == maxEvents) break;
            if (target == nullptr || (registration.events & EPOLLIN) == 0 || !readable(*target)) {
                continue;
            }
            events[count].events = EPOLLIN;
            events[count].data = registration.data;
            ++count;
        }
        return count > 0 || timeout == 0;
    };
    // Virtual waits have no end but readiness; a bounded wait returns at once.
    if (timeout > 0) {
        collect();
        return count;
    }
    waitIdle(lock, epfd, collect);
    return count;
}

ssize_t readVirtual(int fd, void* buffer, size_t size) {
    std::unique_lock<std::mutex> lock(gMutex);
    Descriptor* descriptor = find(fd);
    if (descriptor == nullptr) return -2;  // not ours
    if (descriptor->kind == kEpollFd) {
        errno = EINVAL;
        return -1;
    }
    if (size < sizeof(uint64_t)) {
        errno = EINVAL;
        return -1;
    }
    if (!readable(*descriptor)) {
        if (descriptor->nonBlocking) {
            errno = EAGAIN;
            return -1;
        }
        waitIdle(lock, fd, [&]() {
            descriptor = find(fd);
            return descriptor == nullptr || readable(*descriptor);
        });
        if (descriptor == nullptr) {
            errno = EBADF;
            return -1;
        }
    }
    uint64_t value;
    if (descriptor->kind == kTimerFd) {
        value = descriptor->expirations;
        descriptor->expirations = 0;
    } else if (descriptor->semaphore) {
        value = 1;
        --descriptor->counter;
    } else {
        value = descriptor->counter;
        descriptor->counter = 0;
    }
    memcpy(buffer, &value, sizeof(value));
    return sizeof(value);
}

ssize_t hookRead(int fd, void* buffer, size_t size) {
    if (gOn.load(std::memory_order_acquire)) {
        fpt_controlled::point("read");
        const ssize_t result = readVirtual(fd, buffer, size);
        if (result != -2) return result;
    }
    return gForward.read(fd, buffer, size);
}

// What bionic's FORTIFY turns a read of a buffer of known size into.
ssize_t hookReadChk(int fd, void* buffer, size_t size, size_t bufferSize) {
    if (size > bufferSize) abort();
    return hookRead(fd, buffer, size);
}

int hookClose(int fd) {
    if (gOn.load(std::memory_order_acquire)) {
        fpt_controlled::point("close");
        // Forgotten before the real close: once that returns, the number may
        // come back from another thread's creation.
        std::lock_guard<std::mutex> lock(gMutex);
        if (gDescriptors.erase(fd) > 0) {
            for (auto& [number, descriptor] : gDescriptors) {
                auto& registered = descriptor.registered;
                registered.erase(std::remove_if(registered.begin(), registered.end(),
                                                [fd](const Registration& registration) {
                                                    return registration.fd == fd;
                                                }),
                                 registered.end());
            }
            gChanged.notify_all();
        }
    }
    return gForward.close(fd);
}

int hookEventfd(unsigned int initial, int flags) {
    if (!gOn.load(std::memory_order_acquire)) return gForward.eventfd(initial, flags);
    const int fd = gForward.eventfd(0, flags | EFD_NONBLOCK);
    if (fd < 0) return fd;
    std::lock_guard<std::mutex> lock(gMutex);
    Descriptor& event = addLocked(fd, kEventFd);
    event.counter = initial;
    event.nonBlocking = (flags & EFD_NONBLOCK) != 0;
    event.semaphore = (flags & EFD_SEMAPHORE) != 0;
    return fd;
}

void* runWorker(void* arg) {
    Worker* self = static_cast<Worker*>(arg);
    tWorker = self;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        self->tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    if (self->controlled >= 0) fpt_controlled::enter(self->controlled);
    void* result = self->start(self->arg);
    fpt_controlled::leave();
    std::lock_guard<std::mutex> lock(gMutex);
    setIdleLocked(self, true);
    gWorkers.erase(std::find(gWorkers.begin(), gWorkers.end(), self));
    tWorker = nullptr;
    delete self;
    gChanged.notify_all();
    return result;
}

int hookPthreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                      void* arg) {
    if (!gOn.load(std::memory_order_acquire))
        return gForward.pthread_create(thread, attr, start, arg);
    // Busy from here, in the starting thread: a time step that came before
    // the new worker's first arming would lose it.
    auto* worker = new Worker;
    worker->start = start;
    worker->arg = arg;
    worker->controlled = fpt_controlled::adoptWorker();
    std::unique_lock<std::mutex> lock(gMutex);
    gWorkers.push_back(worker);
    ++gBusy;
    // Under the lock, so that the worker's record has its handle before the
    // worker can look at it.
    const int error = gForward.pthread_create(&worker->thread, attr, runWorker, worker);
    if (error != 0) {
        gWorkers.pop_back();
        --gBusy;
        delete worker;
        gChanged.notify_all();
        return error;
    }
    *thread = worker->thread;
    fpt_controlled::created(worker->controlled, static_cast<uint64_t>(worker->thread));
    lock.unlock();
    fpt_controlled::point("create");
    return 0;
}

const Import kImports[] = {
        {"clock_gettime", reinterpret_cast<void*>(hookClockGettime)},
        {"timerfd_create", reinterpret_cast<void*>(hookTimerfdCreate)},
        {"timerfd_settime", reinterpret_cast<void*>(hookTimerfdSettime)},
        {"timerfd_gettime", reinterpret_cast<void*>(hookTimerfdGettime)},
        {"epoll_create", reinterpret_cast<void*>(hookEpollCreate)},
        {"epoll_ctl", reinterpret_cast<void*>(hookEpollCtl)},
        {"epoll_wait", reinterpret_cast<void*>(hookEpollWait)},
        {"read", reinterpret_cast<void*>(hookRead)},
        {"__read_chk", reinterpret_cast<void*>(hookReadChk)},
        {"close", reinterpret_cast<void*>(hookClose)},
        {"eventfd", reinterpret_cast<void*>(hookEventfd)},
        {"pthread_create", reinterpret_cast<void*>(hookPthreadCreate)},
};

// --- Moving time ---------------------------------------------------------

// How often a waiting step looks at the calls in flight, each of which has a
// watchdog of its own.
constexpr auto kSettlePoll = std::chrono::milliseconds(100);

// A thread's name, as the abort messages give it.
struct ThreadName {
    explicit ThreadName(pthread_t thread) { pthread_getname_np(thread, text, sizeof(text)); }
    char text[32] = "?";
};

[[noreturn]] void failHungWorkerLocked() {
    for (const Worker* worker : gWorkers) {
        if (!worker->busy) continue;
        fail("worker %s (thread %d) has not come back to its wait within %lld s of real time: a "
             "callback that does not return, or a lock held against it",
             ThreadName(worker->thread).text, static_cast<int>(worker->tid),
             static_cast<long long>(kHungAfter.count()));
    }
    fail("%d workers stay busy", gBusy);
}

// Waits until no worker is busy and no other thread is inside a call of the
// library; aborts, naming it, if a worker stays busy or one call lasts for
// kHungAfter of real time.
void settleLocked(std::unique_lock<std::mutex>& lock) {
    auto idleAt = std::chrono::steady_clock::now();
    while (gBusy > 0 || gCalls != nullptr) {
        gChanged.wait_for(lock, kSettlePoll);
        const auto now = std::chrono::steady_clock::now();
        if (gBusy == 0) idleAt = now;
        if (gBusy > 0 && now - idleAt >= kHungAfter) failHungWorkerLocked();
        for (const LibraryCall* call = gCalls; call != nullptr; call = call->next) {
            if (now - call->since < kHungAfter) continue;
            fail("thread %s (%d) has not returned from a call of the library within %lld s of "
                 "real time: time cannot move while it is inside (a lock held against it, or a "
                 "callback it waits for that does not return)",
                 ThreadName(call->thread).text, static_cast<int>(call->tid),
                 static_cast<long long>(kHungAfter.count()));
        }
    }
}

// The armed timer descriptor that expires first, `which` of them (alarm
// clocks only, or all), and how far ahead; ties go to the one made first.
struct Next {
    int fd = -1;
    int64_t inNs = 0;
};

enum Which { kAny, kAlarmsOnly };

Next nextExpiryLocked(Which which) {
    Next next;
    uint64_t made = 0;
    for (auto& [fd, descriptor] : gDescriptors) {
        if (descriptor.kind != kTimerFd || !descriptor.armed) continue;
        if (descriptor.expiryNs >= neverNs()) continue;
        if (which == kAlarmsOnly && !isAlarm(descriptor.clock)) continue;
        const int64_t in = std::max<int64_t>(descriptor.expiryNs - nowNs(descriptor.clock), 0);
        if (next.fd < 0 || in < next.inNs || (in == next.inNs && descriptor.made < made)) {
            next = {fd, in};
            made = descriptor.made;
        }
    }
    return next;
}

// A moving call's firing of `fd`, watched for a livelock.
void fireWatchedLocked(LivelockWatch* watch, int fd) {
    Descriptor& timer = gDescriptors[fd];
    watch->firing(fd, timer.clock, gNowNs[kBoot].load(), nowNs(timer.clock), timer.lastArming);
    fireLocked(fd, timer);
}

void moveLocked(int64_t ns, bool asleep) {
    for (int base = 0; base < kBases; ++base) {
        if (asleep && base == kMonotonic) continue;
        gNowNs[base].store(std::min(addNs(gNowNs[base].load(), ns), neverNs() - 1));
    }
}

// Steps through the expiries within `ns` ahead, firing each at its moment and
// settling after each; then moves the rest of the way.
void stepLocked(std::unique_lock<std::mutex>& lock, int64_t ns, Which which, bool asleep) {
    settleLocked(lock);
    LivelockWatch watch;
    for (;;) {
        const Next next = nextExpiryLocked(which);
        if (next.fd < 0 || next.inNs > ns) break;
        moveLocked(next.inNs, asleep);
        ns -= next.inNs;
        fireWatchedLocked(&watch, next.fd);
        // Under a controlled session every expiry of this instant fires at
        // once, and the scheduler interleaves their workers.
        for (Next same = nextExpiryLocked(which);
             fpt_controlled::active() && same.fd >= 0 && same.inNs == 0;
             same = nextExpiryLocked(which)) {
            fireWatchedLocked(&watch, same.fd);
        }
        settleLocked(lock);
    }
    moveLocked(ns, asleep);
}

int64_t msToNs(uint64_t ms) {
    // Beyond about 292 years of nanoseconds: held there.
    constexpr uint64_t kMaxMs = INT64_MAX / kNsPerMs;
    return static_cast<int64_t>(std::min(ms, kMaxMs)) * kNsPerMs;
}

}  // namespace

// Variadic and printf-like, so that the compiler checks each message's
// arguments against its format.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void fail(const char* format, ...) {
    char message[512];
    va_list args;
    va_start(args, format);
    // Cut at the buffer's end if longer; the process ends either way.
    static_cast<void>(vsnprintf(message, sizeof(message), format, args));
    va_end(args);
    static_cast<void>(fprintf(stderr, "VirtualTime: %s\n", message));
    static_cast<void>(fflush(stderr));
    abort();
}

const Import* imports(size_t* count) {
    *count = sizeof(kImports) / sizeof(kImports[0]);
    return kImports;
}

void* firstDefinition(const char* name) {
    void* symbol = dlsym(RTLD_DEFAULT, name);
    if (symbol == nullptr) fail("cannot find %s in the process", name);
    return symbol;
}

void resolveForwarding() {
    if (gForward.read != nullptr) return;
#define FPT_RESOLVE(name) \
    gForward.name = reinterpret_cast<decltype(gForward.name)>(firstDefinition(#name))
    FPT_RESOLVE(clock_gettime);
    FPT_RESOLVE(timerfd_create);
    FPT_RESOLVE(timerfd_settime);
    FPT_RESOLVE(timerfd_gettime);
    FPT_RESOLVE(epoll_create);
    FPT_RESOLVE(epoll_ctl);
    FPT_RESOLVE(epoll_wait);
    FPT_RESOLVE(close);
    FPT_RESOLVE(eventfd);
    FPT_RESOLVE(pthread_create);
    FPT_RESOLVE(read);  // last: the mark that all are resolved
#undef FPT_RESOLVE
}

void begin() {
    std::lock_guard<std::mutex> lock(gMutex);
    gDescriptors.clear();
    gMade = 0;
    gNowNs[kBoot] = kFirstBootMs * kNsPerMs;
    gNowNs[kMonotonic] = kFirstMonotonicMs * kNsPerMs;
    gNowNs[kReal] = kFirstRealMs * kNsPerMs;
    gOn.store(true, std::memory_order_release);
}

void end() {
    std::lock_guard<std::mutex> lock(gMutex);
    gOn.store(false, std::memory_order_release);
    gDescriptors.clear();
}

size_t openTimers() {
    std::lock_guard<std::mutex> lock(gMutex);
    size_t count = 0;
    for (const auto& [fd, descriptor] : gDescriptors) count += descriptor.kind == kEpollFd ? 1 : 0;
    return count;
}

bool waitForWorkersToEnd(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_for(lock, limit, [] { return gWorkers.empty(); });
}

bool onWorker() { return tWorker != nullptr; }

void enterLibraryCall() {
    LibraryCall& call = tCall;
    call.thread = pthread_self();
    call.tid = static_cast<pid_t>(syscall(SYS_gettid));
    call.since = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(gMutex);
    call.next = gCalls;
    gCalls = &call;
}

void leaveLibraryCall() {
    std::lock_guard<std::mutex> lock(gMutex);
    for (LibraryCall** link = &gCalls; *link != nullptr; link = &(*link)->next) {
        if (*link != &tCall) continue;
        *link = tCall.next;
        break;
    }
    gChanged.notify_all();
}

void advance(uint64_t ms) {
    std::unique_lock<std::mutex> lock(gMutex);
    stepLocked(lock, msToNs(ms), kAny, false);
    settleLocked(lock);
}

void suspend(uint64_t ms) {
    std::unique_lock<std::mutex> lock(gMutex);
    // Asleep, only an alarm wakes the device, each at its moment.
    stepLocked(lock, msToNs(ms), kAlarmsOnly, true);
    // Awake again: what expired meanwhile on the boot and real clocks without
    // waking it fires now, in the order the descriptors were made.
    settleLocked(lock);
    LivelockWatch watch;
    for (Next next = nextExpiryLocked(kAny); next.fd >= 0 && next.inNs == 0;
         next = nextExpiryLocked(kAny)) {
        fireWatchedLocked(&watch, next.fd);
        settleLocked(lock);
    }
}

bool advanceToNextExpiry() {
    std::unique_lock<std::mutex> lock(gMutex);
    settleLocked(lock);
    const Next next = nextExpiryLocked(kAny);
    if (next.fd < 0) return false;
    stepLocked(lock, next.inNs, kAny, false);
    settleLocked(lock);
    return true;
}

uint64_t clockMs(clockid_t clock) {
    const int base = baseOf(clock);
    return base < 0 ? 0 : static_cast<uint64_t>(gNowNs[base].load() / kNsPerMs);
}

}  // namespace fpt_virtual
