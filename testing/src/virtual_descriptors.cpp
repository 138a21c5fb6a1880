// The virtual descriptors and the workers that wait for them.
//
// Idle detection. A worker (a thread the library creates while virtual time
// is on) is busy from the pthread_create that makes it, in the creating
// thread, until it waits in epoll_wait with nothing readable; the thread that
// makes one of its descriptors readable counts it busy again in the same step,
// under the same lock. So "no worker busy" means every callback due has
// returned and every worker is back in its wait: only then does time move.
#include "virtual_descriptors.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "kit_abort.h"
#include "real_workers.h"
#include "sync_events.h"
#include "virtual_clocks.h"

namespace fpt_virtual {

namespace {

enum Kind { kTimerFd, kEventFd, kEpollFd };

struct Registration {
    int fd;
    uint32_t events;
    epoll_data_t data;
};

// A descriptor's latest arming, as timerfd_settime was given it.
struct Arming {
    int64_t atNs = 0;     // its clock's virtual time then
    int64_t givenNs = 0;  // the value given
    bool absolute = false;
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
    void* arg = nullptr;  // its timer
    TimerName timer;      // taken by its creator, inside a call on the timer
    bool busy = true;
    int waitingOn = -1;  // the descriptor it waits for, in epoll_wait or read
    int waitedOn = -1;   // the latest one it waited for
    // The thread outside any worker that made it busy, by that thread's
    // mark; null when a worker did, or once it is idle.
    const void* wokenBy = nullptr;
};

fpt_sync::KitMutex gMutex;
fpt_sync::KitCondition gChanged;         // any change below
std::map<int, Descriptor> gDescriptors;  // guarded by gMutex
std::vector<Worker*> gWorkers;           // guarded by gMutex
int gBusy = 0;                           // workers busy; guarded by gMutex
uint64_t gMade = 0;                      // guarded by gMutex
thread_local Worker* tWorker = nullptr;  // the calling thread's record
thread_local const char tMark = 0;       // a thread's identity as a waker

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
    worker->wokenBy = idle || tWorker != nullptr ? nullptr : &tMark;
    gBusy += idle ? -1 : 1;
    gChanged.notifyAll();
    if (!idle) fpt_sync::eventReady(worker);
}

// `fd` has become readable: its idle waiters are busy from now on.
void wakeWaitersLocked(int fd) {
    for (Worker* worker : gWorkers) {
        if (waitsFor(*worker, fd)) setIdleLocked(worker, false);
    }
    gChanged.notifyAll();
}

// The calling thread waits for `ready` under `lock`, counted idle meanwhile
// if it is a worker. Returns when ready() holds.
template <class Ready>
void waitIdle(std::unique_lock<fpt_sync::KitMutex>& lock, int fd, Ready ready) {
    Worker* self = tWorker;
    while (!ready()) {
        if (self != nullptr) self->waitingOn = self->waitedOn = fd;
        setIdleLocked(self, true);
        // A worker that an observer runs waits for its turn there.
        if (self == nullptr || !fpt_sync::waitsForEvent(lock)) gChanged.wait(lock);
    }
    if (self != nullptr) self->waitingOn = -1;
    setIdleLocked(self, false);
}

void fireTimerLocked(int fd, Descriptor& timer, bool late = false) {
    ++timer.expirations;
    if (timer.intervalNs > 0) {
        timer.expiryNs = addNs(timer.expiryNs, timer.intervalNs);
    } else {
        timer.armed = false;
    }
    if (!late) wakeWaitersLocked(fd);
}

void* runWorker(void* arg) {
    Worker* self = static_cast<Worker*>(arg);
    tWorker = self;
    {
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        self->tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    fpt_sync::threadStarts(self);
    void* result = self->start(self->arg);
    fpt_sync::threadEnds();
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    setIdleLocked(self, true);
    gWorkers.erase(std::find(gWorkers.begin(), gWorkers.end(), self));
    tWorker = nullptr;
    delete self;
    gChanged.notifyAll();
    return result;
}

}  // namespace

void madeTimer(int fd, clockid_t clock, int flags) {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    Descriptor& timer = addLocked(fd, kTimerFd);
    timer.clock = clock;
    timer.nonBlocking = (flags & TFD_NONBLOCK) != 0;
    timer.made = ++gMade;
}

int setTimer(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
    if (value->it_value.tv_nsec < 0 || value->it_value.tv_nsec >= kNsPerSecond ||
        value->it_interval.tv_nsec < 0 || value->it_interval.tv_nsec >= kNsPerSecond) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    Descriptor* timer = find(fd);
    if (timer == nullptr || timer->kind != kTimerFd) {
        failNotVirtual("timerfd_settime", "descriptor", fd);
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
        fireTimerLocked(fd, *timer);
    } else if (timer->expiryNs <= now) {
        // Already reached (a stop of the front record, an overdue record):
        // due now, and fired by the next step, after the callbacks that are
        // running, in the order the descriptors were made. Fired here, it
        // would let this timer's callbacks run beside the caller's.
        timer->expiryNs = now;
    }
    return 0;
}

int getTimer(int fd, struct itimerspec* value) {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    const Descriptor* timer = find(fd);
    if (timer == nullptr || timer->kind != kTimerFd) {
        failNotVirtual("timerfd_gettime", "descriptor", fd);
    }
    const int64_t left =
            timer->armed ? std::max<int64_t>(timer->expiryNs - nowNs(timer->clock), 0) : 0;
    value->it_value = toTimespec(left);
    value->it_interval = toTimespec(timer->intervalNs);
    return 0;
}

void madeEventWait(int fd) {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    addLocked(fd, kEpollFd);
}

void checkRegistration(int epfd, int fd) {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    const Descriptor* epoll = find(epfd);
    if (epoll == nullptr || epoll->kind != kEpollFd) {
        failNotVirtual("epoll_ctl", "event-wait descriptor", epfd);
    }
    if (fd >= 0 && find(fd) == nullptr) failNotVirtual("epoll_ctl", "descriptor", fd);
}

int registration(int epfd, int op, int fd, const struct epoll_event* event) {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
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

int waitEvents(int epfd, struct epoll_event* events, int maxEvents, int timeout) {
    std::unique_lock<fpt_sync::KitMutex> lock(gMutex);
    if (const Descriptor* epoll = find(epfd); epoll == nullptr || epoll->kind != kEpollFd) {
        failNotVirtual("epoll_wait", "event-wait descriptor", epfd);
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

bool readVirtual(int fd, void* buffer, size_t size, ssize_t* result) {
    std::unique_lock<fpt_sync::KitMutex> lock(gMutex);
    Descriptor* descriptor = find(fd);
    if (descriptor == nullptr) return false;
    *result = -1;
    if (descriptor->kind == kEpollFd || size < sizeof(uint64_t)) {
        errno = EINVAL;
        return true;
    }
    if (!readable(*descriptor)) {
        if (descriptor->nonBlocking) {
            errno = EAGAIN;
            return true;
        }
        waitIdle(lock, fd, [&]() {
            descriptor = find(fd);
            return descriptor == nullptr || readable(*descriptor);
        });
        if (descriptor == nullptr) {
            errno = EBADF;
            return true;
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
    *result = sizeof(value);
    return true;
}

void forget(int fd) {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    if (gDescriptors.erase(fd) == 0) return;
    for (auto& [number, descriptor] : gDescriptors) {
        auto& registered = descriptor.registered;
        registered.erase(std::remove_if(registered.begin(), registered.end(),
                                        [fd](const Registration& registration) {
                                            return registration.fd == fd;
                                        }),
                         registered.end());
    }
    gChanged.notifyAll();
}

void madeEvent(int fd, unsigned int initial, int flags) {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    Descriptor& event = addLocked(fd, kEventFd);
    event.counter = initial;
    event.nonBlocking = (flags & EFD_NONBLOCK) != 0;
    event.semaphore = (flags & EFD_SEMAPHORE) != 0;
}

int createWorker(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg,
                 Create create) {
    auto* worker = new Worker;
    worker->start = start;
    worker->arg = arg;
    worker->timer = TimerName(arg);
    worker->wokenBy = tWorker == nullptr ? &tMark : nullptr;
    fpt_sync::threadCreating(worker, fpt_sync::Born::kWorker);
    std::unique_lock<fpt_sync::KitMutex> lock(gMutex);
    gWorkers.push_back(worker);
    ++gBusy;
    // Under the lock, so that the worker's record has its handle before the
    // worker can look at it.
    int error = 0;
    {
        const ForwardingLibraryCall forwarding;
        error = create(&worker->thread, attr, runWorker, worker);
    }
    if (error != 0) {
        gWorkers.pop_back();
        --gBusy;
        delete worker;
        gChanged.notifyAll();
        return error;
    }
    *thread = worker->thread;
    lock.unlock();
    fpt_sync::threadCreated(worker, *thread);
    return 0;
}

bool onWorker() { return tWorker != nullptr; }

TimerName ownTimer() { return tWorker != nullptr ? tWorker->timer : TimerName(); }

bool waitForWorkersToEnd(std::chrono::seconds limit) {
    std::unique_lock<fpt_sync::KitMutex> lock(gMutex);
    return gChanged.waitFor(lock, limit, [] { return gWorkers.empty(); });
}

void clearDescriptors() {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    gDescriptors.clear();
    gMade = 0;
}

size_t openTimers() {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    size_t count = 0;
    for (const auto& [fd, descriptor] : gDescriptors) count += descriptor.kind == kEpollFd ? 1 : 0;
    return count;
}

std::unique_lock<fpt_sync::KitMutex> lockKernel() {
    return std::unique_lock<fpt_sync::KitMutex>(gMutex);
}

void waitForChangeLocked(std::unique_lock<fpt_sync::KitMutex>& lock,
                         std::chrono::milliseconds most) {
    gChanged.waitFor(lock, most);
}

void notifyLocked() { gChanged.notifyAll(); }

int busyWorkersLocked() { return gBusy; }

bool busyWokenByCallerLocked() {
    for (const Worker* worker : gWorkers) {
        if (worker->busy && worker->wokenBy == &tMark) return true;
    }
    return false;
}

void failHungWorkerLocked(bool wokenByCaller) {
    for (const Worker* worker : gWorkers) {
        if (!worker->busy || (wokenByCaller && worker->wokenBy != &tMark)) continue;
        fail("thread \"%s\" (%d), the worker of %s, has not come back to its wait within %lld s "
             "of real time: a callback that does not return, or a lock held against it",
             ThreadName(worker->thread).text, static_cast<int>(worker->tid), worker->timer.text(),
             static_cast<long long>(kHungAfter.count()));
    }
    fail("%d workers stay busy", gBusy);
}

TimerName timerOfLocked(int fd) {
    for (const auto& [number, descriptor] : gDescriptors) {
        if (descriptor.kind != kEpollFd) continue;
        for (const Registration& registration : descriptor.registered) {
            if (registration.fd != fd) continue;
            for (const Worker* worker : gWorkers) {
                if (worker->waitedOn == number) return worker->timer;
            }
        }
    }
    return TimerName();
}

TimerName aWorkerLeft() {
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    return gWorkers.empty() ? TimerName() : gWorkers.front()->timer;
}

Next nextExpiryLocked(Which which) {
    Next next;
    uint64_t made = 0;
    for (auto& [fd, descriptor] : gDescriptors) {
        if (descriptor.kind != kTimerFd || !descriptor.armed) continue;
        if (descriptor.expiryNs >= neverNs()) continue;
        if (which == Which::kAlarmsOnly && !isAlarm(descriptor.clock)) continue;
        const int64_t in = std::max<int64_t>(descriptor.expiryNs - nowNs(descriptor.clock), 0);
        if (next.fd < 0 || in < next.inNs || (in == next.inNs && descriptor.made < made)) {
            next = {fd, in, descriptor.expiryNs <= descriptor.lastArming.atNs};
            made = descriptor.made;
        }
    }
    return next;
}

uint64_t fireLocked(int fd, bool late) {
    Descriptor& timer = gDescriptors[fd];
    const Arming& last = timer.lastArming;
    fpt_sync::fired({fd, timer.clock, nowNs(CLOCK_BOOTTIME), nowNs(timer.clock), last.atNs,
                     last.givenNs, last.absolute});
    fireTimerLocked(fd, timer, late);
    return timer.made;
}

void dispatchLocked(int fd, uint64_t identity) {
    const Descriptor* timer = find(fd);
    if (timer == nullptr || timer->made != identity || !readable(*timer)) return;
    wakeWaitersLocked(fd);
}

}  // namespace fpt_virtual
