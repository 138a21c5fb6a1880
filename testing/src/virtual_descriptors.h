// The virtual descriptors: timer descriptors, event-wait descriptors and
// wake-up eventfds, each backed by a real descriptor that is never armed (so
// that numbers and refusals are the kernel's own), with their readiness; and
// the threads made on virtual time (workers), busy from their creation until
// they wait with nothing readable. One lock, the kernel's, guards it all.
// Calls the clocks, the kit's abort, and reports waits and thread lives to
// the sync-event stream.
#ifndef FINGERPRINT_TIMER_TESTING_VIRTUAL_DESCRIPTORS_H
#define FINGERPRINT_TIMER_TESTING_VIRTUAL_DESCRIPTORS_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <mutex>

#include "kit_scope.h"

#include "kit_abort.h"

struct itimerspec;

namespace fpt_virtual {

// --- The descriptor calls, each after its stand-in's real call -----------
// Any thread; each takes the kernel's lock, and only the waits block. A
// descriptor that virtual time does not know aborts the test, naming the
// call.

// A stand-in timer descriptor `fd` was made for `clock`.
void madeTimer(int fd, clockid_t clock, int flags);
// timerfd_settime and timerfd_gettime on virtual time: 0, or -1 with errno.
int setTimer(int fd, int flags, const struct itimerspec* value, struct itimerspec* old);
int getTimer(int fd, struct itimerspec* value);
// A stand-in event-wait descriptor was made; epoll_ctl on it, checked before
// and applied after the real registration.
void madeEventWait(int fd);
void checkRegistration(int epfd, int fd);
int registration(int epfd, int op, int fd, const struct epoll_event* event);
// epoll_wait: a bounded wait returns at once, an unbounded one when
// something registered is readable. Blocks.
int waitEvents(int epfd, struct epoll_event* events, int maxEvents, int timeout);
// A read of a virtual descriptor: false if `fd` is not one (the real read is
// the caller's), else true with the read's result. Blocks on a blocking
// descriptor with nothing readable.
bool readVirtual(int fd, void* buffer, size_t size, ssize_t* result);
// `fd` is about to be closed: forgotten, and taken out of every event-wait
// descriptor it was registered with.
void forget(int fd);
// A stand-in eventfd was made.
void madeEvent(int fd, unsigned int initial, int flags);

// --- Workers -------------------------------------------------------------

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
// Makes a worker of the timer `arg` through `create`, counted busy from
// here, in the creating thread: a time step that came before the new
// worker's first arming would lose it. `create` is called as the library's
// own call (ForwardingLibraryCall). Any thread; pthread_create's result.
int createWorker(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg,
                 Create create);
// Whether the calling thread is a worker started on virtual time. Any thread.
bool onWorker();
// Waits, up to `limit` of real time, until no worker is left; false if one
// still is. Blocks.
bool waitForWorkersToEnd(std::chrono::seconds limit);
// The timer of a worker still there ("?" if none). Any thread.
TimerName aWorkerLeft();
// The timer of the calling worker ("?" if it is none). Any thread.
TimerName ownTimer();

// --- For the stepping ----------------------------------------------------

// Forgets every descriptor. VirtualTime's thread.
void clearDescriptors();
// Timers made on virtual time that still exist: their event-wait
// descriptors are still open.
size_t openTimers();

// The kernel's lock, and waiting for a change under it (a worker busy or
// idle, a descriptor gone, whatever notifyLocked() announces).
std::unique_lock<fpt_sync::KitMutex> lockKernel();
void waitForChangeLocked(std::unique_lock<fpt_sync::KitMutex>& lock,
                         std::chrono::milliseconds most);
void notifyLocked();

// Workers busy now; the kernel's lock held.
int busyWorkersLocked();
// Whether a worker that the calling thread made busy (by creating it, or by
// making what it waits for readable) is busy still; the calling thread is
// not a worker. The kernel's lock held.
bool busyWokenByCallerLocked();
// Aborts naming a worker that stays busy: any, or one the caller woke.
[[noreturn]] void failHungWorkerLocked(bool wokenByCaller = false);
// The timer whose worker waits on the event-wait descriptor that `fd` is
// registered with ("?" if none known). The kernel's lock held.
TimerName timerOfLocked(int fd);

// The armed timer descriptor that expires first, of the alarm clocks only or
// of all, and how far ahead; ties go to the one made first. fd -1 if none.
struct Next {
    int fd = -1;
    int64_t inNs = 0;
    bool atOnce = false;  // armed to be due at its arming (a stop's, an overdue one)
};
enum class Which { kAny, kAlarmsOnly };
Next nextExpiryLocked(Which which);
// A moving call fires `fd`, reported to the sync-event stream first, and
// wakes its worker, unless `late`: then the expiry is counted but the worker
// that waits for it is left waiting until dispatchLocked. Returns the
// descriptor's identity, its number being reused once it is closed.
uint64_t fireLocked(int fd, bool late = false);
// The late dispatch of a firing of `fd` (`identity` as fireLocked gave it):
// its waiting worker is woken if the expiry is still unread. Nothing if the
// descriptor is gone, was read or was armed anew meanwhile.
void dispatchLocked(int fd, uint64_t identity);

}  // namespace fpt_virtual

#endif
