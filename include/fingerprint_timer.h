/*
 * libfingerprint_timer: one-shot timeouts for a fingerprint HAL service.
 *
 * A caller asks for `callback(data)` to run after a number of milliseconds.
 * The timer keeps every such request in a pending list, arms one kernel
 * timer descriptor (timerfd) for the earliest deadline and serves the list
 * from a single worker thread of its own, which it starts on the first start.
 *
 * Pick the clock by the class you build:
 *   AlarmTimer     boot-time clock; its expiry wakes a suspended device.
 *   NonAlarmTimer  monotonic clock; time spent in suspend does not count.
 * and the mode by the constructor's flag:
 *   true   single mode: one pending timeout; every start replaces it.
 *   false  list mode: any number of pending timeouts.
 *
 * Resolution. The descriptor is armed in whole seconds, rounded up: a
 * callback never runs before its deadline and normally runs within about one
 * second after it (2500 ms runs after about 3 s). Exactly: the descriptor has
 * one expiry at a time, armed a whole number of seconds after the moment of
 * arming, and a callback runs at the first expiry at or after its deadline.
 * The worker arms when it starts and after each expiry's callbacks, for the
 * earliest pending deadline: the fewest whole seconds from that moment that
 * reach it, or at once if it has passed. A start arms for its own timeout
 * (timeoutMs rounded up, from the start) in single mode whenever a worker
 * runs, and in list mode only when nothing is pending or that expiry comes
 * before the armed one; a stop of the front timeout makes the descriptor
 * expire at once. So how late a timeout runs depends on the arming that
 * serves it, not on its own start: a 10 s timeout started in list mode 300 ms
 * after a 100 ms one waits behind the expiry armed for that one (1 s after
 * its start); then the worker arms 10 s ahead (the deadline is 9.3 s away),
 * and the callback runs 700 ms after its deadline.
 *
 * Threads. Any thread may start and stop timeouts. Callbacks run on the
 * worker thread with the timer's lock held, one after another; they should
 * return quickly, as they hold up every other caller of the timer. While a
 * callback runs, calls on its timer from other threads wait for it, so once
 * stopTimer returns 0 on another thread the stopped callback is neither
 * running nor going to run.
 *
 * What a callback may do with its own timer, with the same results as from
 * any other thread:
 *   - start timeouts (every form): served after the callback's pass, when the
 *     worker arms for the earliest deadline; in single mode the start replaces
 *     what was pending, including records due in the same pass not yet called;
 *   - stop timeouts: also cancels records due in the same pass not yet called;
 *   - dump();
 *   - destroy the timer (delete it): every pending record, also those due in
 *     the same pass, is released uncalled, and the worker ends as soon as the
 *     callback returns.
 * A callback may use other timers too, and destroy them. Among timers no
 * wait hangs. Where callbacks of timers meet in a ring (A's callback calls or
 * destroys B while B's callback is running and calls A, directly or through
 * other timers), exactly one call of the ring fails: it changes nothing, logs
 * an error, and a start or stopTimer returns -1, dump writes one line saying
 * so. That is the call that closes the ring; where a destructor closes it, as
 * a destructor never fails, a call already waiting in the ring gives up
 * instead, within about 10 ms. The other calls and the destructor wait as
 * usual and go through once the failed call's callback has returned. So a
 * callback's call on another timer may fail with -1, and the callback must
 * handle it. Retrying in the callback does not help: every try fails at once,
 * for as long as the other side waits, which lasts until this callback
 * returns. Hand the retry to another thread. One ring cannot unwind, as it
 * has no call to fail: destructors alone (A's callback destroys B while B's
 * destroys A). It waits for ever, logged.
 *
 * Lock order. Callbacks run with their timer's lock held, so a lock L of the
 * caller's own, taken in a callback of timer A, is a link of a ring of waits
 * that the library cannot see: that callback must never run while another
 * thread holding L calls a start, stopTimer, dump or the destructor of A, or
 * of a timer whose callbacks call or destroy A, directly or through other
 * timers. Each would wait for the other for ever. Release L before calling a
 * timer, or do not take L in callbacks. The testing kit's lock-order check
 * reports such an order in a test run (fingerprint_timer_testing.h).
 *
 * Results. int calls return 0 on success and -1 on failure; the start calls
 * return the deadline in milliseconds on the timer's clock, or -1. Nothing
 * throws. Failures are logged to the platform log under the tag
 * "FingerprintAidlHal:Timer".
 *
 * Log. Under that tag, by priority:
 *   ERROR  every failure, one line or more (what failed, errno's text).
 *   INFO   progress, 14 lines for a timer whose one timeout runs: its
 *          construction (2 lines) and destruction (1), the descriptor's
 *          creation at the first start (2), the worker's start and end (1
 *          each), each start (1 or 2), each wake-up of the worker (2, the
 *          destructor's included), each pending timeout looked at after an
 *          expiry (1), and each arming with nothing pending (1).
 *   DEBUG  a start refused for a null callback ("callback is bad"), and where
 *          a list-mode start placed its timeout.
 * The default minimum priority, INFO on the host's liblog, hides the DEBUG
 * lines. Timers have no name: the lines of construction, destruction and
 * each start print an empty one, and dump prints none (mName; a subclass may
 * set it in its constructor, after the construction line).
 */
#ifndef FINGERPRINT_TIMER_H
#define FINGERPRINT_TIMER_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#define FINGERPRINT_TIMER_EXPORT __attribute__((visibility("default")))
#define FINGERPRINT_TIMER_INTERNAL __attribute__((visibility("hidden")))

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

// What a timeout calls: it gets back the data pointer given at its start.
typedef void (*TimerCallback)(void* data);

// One pending timeout. Records are made, owned and released by their Timer;
// no caller ever holds one.
class FINGERPRINT_TIMER_EXPORT TimeoutData {
  public:
    uint64_t getTimeoutEnd();
    void* getData();
    TimerCallback getCallBack();

    uint64_t timeoutEnd;     // deadline, milliseconds on the owning timer's clock
    void* data;              // the caller's pointer: passed back, never dereferenced
    TimerCallback callback;  // called once with data when the deadline has passed
};

class FINGERPRINT_TIMER_EXPORT Timer {
  public:
    // Builds the timer and its event-wait descriptor; no thread starts yet.
    // singleMode: true for single mode, false for list mode. Never fails
    // visibly: if the event-wait descriptor cannot be made, that is logged and
    // every later arming or wait fails and is logged.
    explicit Timer(bool singleMode);

    // Ends the worker and waits for it, waits for a callback that is running,
    // then closes the descriptors and releases every pending timeout without
    // calling it. Blocks for as long as a running callback takes; it does not
    // wait for pending timeouts, and it does not depend on being able to arm
    // or create a descriptor. From a callback of this timer it releases
    // everything at once, and the worker ends when the callback returns.
    virtual ~Timer();

    // Cancels every pending timeout that carries `data` (whatever its
    // callback). Once it returns 0, none of them runs. Returns 0, also when
    // nothing matched; -1, cancelling nothing, only from a callback of another
    // timer when waiting would close a cycle of timer locks (see Threads).
    // Any thread, a callback of this timer too; blocks while a callback of
    // this timer runs on another thread.
    virtual int stopTimer(void* data);

    // Calls `callback(data)` on the worker once `timeoutMs` milliseconds have
    // passed. Returns the deadline (now + timeoutMs on getTimeMs()'s clock,
    // held at INT64_MAX for huge timeouts) or -1, the new timeout not left
    // pending, when the callback is null, the descriptor cannot be made or
    // armed (an AlarmTimer in a process without CAP_WAKE_ALARM, a full
    // descriptor table), the worker cannot be started, or the start is made
    // from a callback of another timer and waiting for this one would close a
    // cycle of timer locks (see Threads); a later start tries again. In single
    // mode a start drops whatever was pending, uncalled, also when it then
    // fails to arm or to start the worker; one refused for a null callback or
    // for closing a cycle leaves what was pending as it was, as every failed
    // list-mode start does. A timeout of 0 runs at once when the worker arms
    // for it (a start that starts the worker), but a start that must arm the
    // descriptor itself cannot arm 0 and returns -1: while the worker runs,
    // every 0 ms start in single mode, and in list mode one made with nothing
    // pending or with time left on the armed expiry. 1 ms is the shortest
    // timeout that always works. Any thread, a callback of this timer too;
    // blocks while a callback of this timer runs on another thread.
    int64_t startTimer(uint64_t timeoutMs, TimerCallback callback, void* data);
    // The single-mode and list-mode forms of startTimer, callable whatever the
    // timer's mode; same results and threading.
    int64_t startTimerSingle(uint64_t timeoutMs, TimerCallback callback, void* data);
    int64_t startTimerList(uint64_t timeoutMs, TimerCallback callback, void* data);

    // The current time in milliseconds of CLOCK_BOOTTIME (suspend included),
    // CLOCK_MONOTONIC and CLOCK_REALTIME; 0 if the clock cannot be read.
    // Any thread; never blocks.
    static uint64_t getBootTimeMs();
    static uint64_t getMonotonicTimeMs();
    static uint64_t getRealTimeMs();

    // Writes a readable snapshot of the timer to `fd` with write(2), for a
    // HAL's dump(): the variant and its clock, the mode, whether a worker
    // runs, the descriptor's armed expiry, and one line per pending timeout in
    // list order (deadline, ms until due, negative when overdue, data pointer,
    // callback). Nothing goes to the platform log, but for the one ERROR line
    // of the cycle case below. A reader that has gone
    // (a closed pipe or socket) fails the write and dump returns, without
    // SIGPIPE: it is blocked in the calling thread for the writes and the one
    // they raise is taken; one pending before the call stays pending, and the
    // thread's signal mask is restored. From a callback of another timer, when
    // waiting would close a cycle of timer locks (see Threads), it writes one
    // line saying so instead. Any thread, a callback of this timer too; blocks
    // while a callback of this timer runs on another thread, but not while
    // writing.
    void dump(int fd);

  protected:
    // --- What a clock variant supplies -------------------------------------

    // Creates mTimerFd on the variant's clock and registers it with mEpollFd
    // for EPOLLIN (with EPOLLWAKEUP on an alarm clock), the event's data.fd
    // set to mTimerFd: the worker reads the expiry from that descriptor. On
    // failure logs and leaves mTimerFd at -1 (a descriptor epoll refused is
    // closed again). Called with mLock held. A subclass that makes its own
    // descriptor or reads its own clock here and in gettime cannot run under
    // the testing kit, which aborts at its first arming.
    virtual void createTimerFD() = 0;
    // Reads the clock the descriptor runs on; 0 on success, negative on failure.
    virtual int gettime(struct timespec* ts) = 0;
    // The current time in milliseconds on the clock of every deadline.
    virtual uint64_t getTimeMs() = 0;

    // --- Arming the descriptor: callers hold mLock --------------------------

    // Arms the descriptor to expire timeoutMs from now, rounded up to whole
    // seconds (1 and 1000 ms give 1 s, 1001 ms gives 2 s; huge values give the
    // latest time the clock can hold), repeating every intervalSec seconds
    // (0: once). Creates the descriptor first if there is none. -1 for a
    // timeout of 0 or a clock or kernel failure, each logged.
    int setTimer(uint64_t timeoutMs, int intervalSec);
    // Makes the descriptor expire at once, waking the worker. 0 or -1.
    int triggrTimerCurrent();
    // Disarms the descriptor. 0 (also when there is no descriptor yet) or -1.
    int resetTimer();

    // --- The pending list: callers hold mLock -------------------------------
    //
    // mTimeouts is in deadline order, equal deadlines in order of arrival:
    // every start places its record by that rule, and stops and dispatch
    // passes keep the order of what stays. So the records due in one pass are
    // called in deadline order. A subclass that places records itself keeps
    // the rule too, or its records are called in the order it left them.

    // Places a record behind every record whose deadline is not later.
    void InsertTimeout(TimeoutData* timeout);

    // --- The worker ----------------------------------------------------------
    //
    // The worker runs TimerFunc, which calls waitForTimerExpiry but neither
    // setEarliestExpiringTimer nor TimerExpired: it runs their bodies within
    // its own hold of mLock. Nothing in the library calls those two; they are
    // for a subclass, from any thread.

    // The worker thread's entry; `arg` is the Timer. Returns null.
    static void* TimerFunc(void* arg);
    // Arms the descriptor for the earliest pending deadline; one already due
    // is served at once. 0 (also for an empty list) or -1, also when waiting
    // for mLock would close a cycle of timer locks. Takes mLock.
    int setEarliestExpiringTimer();
    // Blocks until the descriptor has expired and consumes the expiry.
    // 0 or -1 on a failed wait. Worker thread only; does not take mLock.
    int waitForTimerExpiry();
    // Removes and calls every record that is due, in list order (deadline
    // order, as the list keeps it), on the calling thread. Returns 0, or -1,
    // calling nothing, when waiting for mLock would close a cycle of timer
    // locks. Takes mLock and holds it through the callbacks.
    int TimerExpired();

    // Ends the worker, if one runs, and joins it; afterwards no callback runs.
    // Each clock variant calls it first in its destructor; a further subclass
    // should call it first in its own destructor, since a worker that is
    // dispatching calls the virtual clock functions. ~Timer calls it too, for
    // a worker still waiting then, which it ends without any virtual call.
    // From a callback of this timer it releases what the pass had still to
    // call and leaves the worker to end after the callback. Caller's thread;
    // blocks.
    void shutdownWorker();

    int32_t mTimerFd;                  // timer descriptor, -1 until first armed; guarded by mLock
    int32_t mEpollFd;                  // event-wait descriptor, set at construction
    pthread_t mThread;                 // latest worker, zero once joined; guarded by mLock
    pthread_mutex_t mLock;             // not recursive
    std::atomic<bool> mThreadRunning;  // a worker is wanted; written under mLock
    std::vector<TimeoutData*> mTimeouts;  // the pending list, owned; guarded by mLock
    bool mSingleMode;                     // set at construction
    std::string mName;                    // empty: the library never sets it (see Log)

  private:
    // Each of these is called with mLock held. The *Locked ones return with
    // it held, and never let go of it in between.

    // Creates the descriptor if there is none; whether there is one now.
    FINGERPRINT_TIMER_INTERNAL bool createTimerFdIfMissingLocked();
    // Arms for the earliest deadline; the body of setEarliestExpiringTimer.
    FINGERPRINT_TIMER_INTERNAL int armEarliestLocked();
    // Removes the records due at `now` from the list, then calls and releases
    // them in list order, mLock held throughout. true: done, mLock still
    // held. false: a callback destroyed the timer; its lock is gone with it,
    // and nothing of it may be touched.
    FINGERPRINT_TIMER_INTERNAL bool dispatchDueUnlessDestroyed(uint64_t now);
    // Makes sure the descriptor exists and is registered, joins an ended
    // worker, then starts a new one marked running. 0 or -1.
    FINGERPRINT_TIMER_INTERNAL int startWorkerLocked();
    // Makes a waiting worker wake up and see that it is to end, through its
    // timer descriptor and without any virtual call. false when it cannot:
    // the caller then wakes it through an eventfd.
    FINGERPRINT_TIMER_INTERNAL bool wakeWorkerLocked();
    // Time left until the descriptor's armed expiry, in milliseconds.
    FINGERPRINT_TIMER_INTERNAL int64_t remainingMsLocked();
};

// Boot-time clock; the descriptor runs on CLOCK_BOOTTIME_ALARM, so its expiry
// wakes a suspended device (the process needs the CAP_WAKE_ALARM capability).
class FINGERPRINT_TIMER_EXPORT AlarmTimer : public Timer {
  public:
    explicit AlarmTimer(bool singleMode);
    ~AlarmTimer() override;

  protected:
    void createTimerFD() override;
    int gettime(struct timespec* ts) override;
    uint64_t getTimeMs() override;
};

// Monotonic clock; its expiry does not wake a suspended device.
class FINGERPRINT_TIMER_EXPORT NonAlarmTimer : public Timer {
  public:
    explicit NonAlarmTimer(bool singleMode);
    ~NonAlarmTimer() override;

  protected:
    void createTimerFD() override;
    int gettime(struct timespec* ts) override;
    uint64_t getTimeMs() override;
};

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_H
