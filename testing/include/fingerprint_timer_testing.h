/*
 * fingerprint_timer_testing: virtual time for tests of code that uses
 * libfingerprint_timer.
 *
 * While a VirtualTime lives, the library's timers run on clocks that only the
 * test moves: a 60 s enrollment timeout is served by advance(60000), at once,
 * and a suspend of the device is one call. Link the static library
 * `fingerprint_timer_testing` (CMake: fingerprint_timer::fingerprint_timer_testing,
 * pkg-config: fingerprint_timer_testing) into the test; the timers keep
 * coming from the one libfingerprint_timer.so the code under test links, and
 * either way links that library too, also into a test that calls nothing of
 * it itself.
 *
 *   VirtualTime time;                        // first, before any timer
 *   NonAlarmTimer timer(true);
 *   timer.startTimer(2500, onTimeout, &session);
 *   time.advance(2999);                      // not yet: armed in whole seconds
 *   time.advance(1);                         // onTimeout(&session) has returned
 *
 * What is virtual. Every clock the library's own code reads
 * (Timer::getBootTimeMs, getMonotonicTimeMs, getRealTimeMs, each variant's
 * getTimeMs and gettime) and every timer descriptor, event-wait descriptor
 * and wake-up descriptor it makes. The rest of the process, the test's own
 * clock reads, sleeps and timed waits included, stays on real time, but for
 * the body of an explore() (fingerprint_timer_exploring.h, "Time."): there
 * every thread it runs reads the same virtual clocks and its sleeps and
 * timed waits last their virtual time, since the scheduler moves time for
 * them; here nothing would, as the test's threads run unscheduled. The
 * virtual clocks start where a device that has been up for days would stand:
 * boot time days ahead of monotonic time, neither on a whole second. An
 * AlarmTimer needs no CAP_WAKE_ALARM on virtual time. Nothing virtual ever
 * becomes a real kernel timer. A Timer subclass of the test's own that makes
 * its descriptor or reads its clock in its own code (its createTimerFD,
 * gettime) makes those calls from the test, on the real kernel: the kit
 * aborts at its first arming.
 *
 * How time moves: only through advance(), suspend() and
 * advanceToNextExpiry(), on the thread that calls them. Each first waits
 * until the timers' workers are idle (a start's worker arms on its own
 * thread) and no other thread is inside a call of the library, and returns
 * only once every callback due by then has returned and every worker waits
 * again. Callbacks run only inside these calls. The library's at-once
 * armings expire at the instant they are made and need no
 * time to pass: a destructor's wake-up reaches its worker at once, and what a
 * stop of the front timeout or an overdue timeout makes due is served by the
 * next of these calls (advance(0) will do), after the callbacks running then.
 * No stop and no destructor waits for virtual time. Resolution is 1 ms, the
 * library's. A huge timeout, armed for the latest time the clock holds, never
 * comes.
 *
 * Order. When several timer descriptors are due at the same virtual instant,
 * they fire one at a time, ordered by when each descriptor was made, which is
 * at its timer's first start (not at the timer's construction, and not at the
 * latest start): of two timers due together, the one whose first start came
 * earlier fires first, however they were started since. Each fires only once
 * the callbacks of the one before have returned, so callbacks of different
 * timers never run side by side (explore(), fingerprint_timer_exploring.h,
 * runs them side by side, one interleaving per seed). That hides what happens where they meet on
 * a device: callbacks that take locks of the test's own in different orders
 * cannot deadlock here, and a callback's call on another timer never fails
 * for closing a cycle of timer locks (see fingerprint_timer.h). The lock
 * order check below finds such orders all the same.
 *
 * Lock order. While a VirtualTime lives, the kit records, per thread, which
 * locks it holds when it waits for another, and aborts with "VirtualTime:
 * lock-order cycle that can deadlock on a device ..." at the wait that
 * closes a cycle, naming each order: the thread, the lock it held, the lock
 * it waited for, the public call of the library it was waiting in, and the
 * service's frames there (see Names in reports). It aborts whatever the timing: the
 * orders need not meet, only be taken. The locks are the timers' (a dispatch
 * holds its timer's; a stop or a destructor waits for it, so for a running
 * callback; a callback's call on another timer counts as a wait for that
 * timer's lock even when it was free), every pthread mutex and read-write
 * lock that another module calls through the dynamic linker (std::mutex and
 * std::recursive_mutex; std::timed_mutex and std::shared_mutex where the C++
 * library makes them of those calls, as libstdc++ does, where libc++ makes
 * them of a mutex and condition variables, whose waits the kit does not
 * follow), and the end of a thread being joined, where the kit sees the
 * join. A cycle counts when:
 *   - its orders were taken by as many distinct threads, all alive at one
 *     moment. The check assumes that threads alive at once may interleave in
 *     any way: it does not read orders off condition variables, flags or
 *     other handshakes, so two orders kept apart only by such a handshake
 *     are reported. A thread that ended before another began (joined, or
 *     ended by itself) never meets it, and one thread never deadlocks with
 *     itself. A thread counts from its creation where the kit sees it made
 *     (a timer's worker; under explore(), every thread of the body), else
 *     from its first lock call under the VirtualTime (the VirtualTime's own
 *     thread from its construction);
 *   - not all of it is callbacks' calls on other timers' locks, which the
 *     library fails with -1 rather than wait;
 *   - no lock in it is held for reading by one thread and wanted for reading
 *     by the next (readers do not wait for readers).
 * Try-locks and timed locks are not waits (they give up); a recursive mutex
 * taken again by its holder waits for nothing. Under explore(), a condition
 * wait's taking back of its mutex is a wait like a lock (holding L, it waits
 * for M). A lock is known by its
 * address until it is destroyed (pthread_mutex_destroy, which libstdc++'s
 * std::mutex never calls): a new lock made at the address of one that ended
 * unseen inherits its orders. The kit cannot see spin loops on atomics, raw
 * futexes, locks taken inside the C library or the kernel, lock calls of
 * modules loaded after the VirtualTime, nor those of a module that defines
 * pthread_mutex_unlock or pthread_rwlock_unlock itself (it leaves that
 * module's lock calls alone, or it would see locks taken and never let go).
 *
 * ThreadSanitizer. A callback's call on another timer tries the timer's lock
 * first, and ThreadSanitizer adds no lock-order edge for a try-lock that
 * succeeds, so it does not see that wait unless it was contended: the cycles
 * through another timer and a service's lock above are the kit's to find.
 * When the try fails, the library waits in lockFromCallback and
 * ThreadSanitizer sees it; callbacks calling each other's timers then show as
 * a "lock-order-inversion (potential deadlock)" that the library breaks with
 * -1. The suppression "deadlock:lockFromCallback" quiets those, but it
 * matches any stack of a report, so it also hides every contended cycle that
 * has one such wait in it: prefer no suppression and the kit's check; where a
 * service's TSan run is noisy with those meetings, that entry is the
 * narrowest ThreadSanitizer offers.
 *
 * Other threads. A call of the library from any thread (a start, stop, dump,
 * construction or destruction of a timer, from its entry until it returns,
 * waiting for a timer's lock included) happens at one virtual instant: while
 * a thread other than a timer's worker is inside one, the clocks do not
 * move, for advance(), suspend() and advanceToNextExpiry() wait at their next
 * step until no such call is in flight. Such a call is then served exactly
 * as if the test's own thread had made it at that instant: the deadline a
 * start returns, the whole seconds it is armed for and the moment its
 * callback runs are those above, to the millisecond. Which instant that is,
 * the kit does not choose: it is wherever the moving call stands when the
 * other thread gets there, so a test that needs a call at a given time makes
 * it from its own thread or waits for the clock first.
 *
 * Settled on return. A call of the library made on virtual time from a
 * thread that is not a timer's worker returns only once what it woke has
 * settled: the worker a first start creates has armed and waits again, and
 * so does any worker the call made busy. So what a test observes right after
 * a call (a dump, the descriptor's time left, the worker's state) is the
 * same on every run: after a first start of 2500 ms the dump shows the
 * descriptor expiring in 3000 ms, never disarmed. Workers the call did not
 * wake, such as one running a callback of a moving call on another thread,
 * are not waited for. No callback runs inside such a call (they run only
 * inside the moving calls), so a lock of the test's own held around it
 * cannot hold it up. A worker the call woke that stays busy for 10 s of real
 * time aborts the call, naming the worker and its timer.
 *
 * Lifetime. Make the VirtualTime before the timers that use it, and destroy
 * the timers first. Each of these aborts the test with a message that begins
 * "VirtualTime:" and says which rule broke: destroying it while a timer made
 * under it still exists; making it while a timer's worker runs on real time
 * (every time, by the constructor itself, whether or not that timer is used
 * again: each worker is known from its creation, so one created but not yet
 * running is refused as soon as it starts; one that has left its wait, which
 * may be ending because its timer was destroyed from its own callback, is
 * given 2 s to end or to wait again); using under it a timer built before
 * it; making a second one; using it in a process forked from the one that
 * made it. Death tests therefore need the thread-safe style
 * (--gtest_death_test_style=threadsafe, or
 * GTEST_FLAG_SET(death_test_style, "threadsafe") in the test), in which the
 * child makes its own VirtualTime; the default style forks a child that has
 * none of the workers. Once it is gone the library reads the real clocks
 * again; a new one starts afresh.
 *
 * Hangs. Each abort below comes after 10 s of real time, from the waiting
 * call, with a "VirtualTime:" message: a callback that does not return
 * (naming its worker); a call of another thread that does not return (naming
 * the thread and the call); a livelock, where descriptors keep firing at one
 * virtual instant and the clocks do not move, one again and again or several
 * in turn (naming the descriptor, its clock, its last arming and the virtual
 * time). The last comes from an expiry armed in the virtual past, which
 * fires at once, again and again: a timer subclass arming from a clock the
 * kit does not move is the usual cause.
 *
 * Names in reports. Every report of the kit (the messages above, a
 * lock-order cycle, and under explore() deadlocks, livelocks, hangs and the
 * trace) names things the same way, and the same on every run:
 *   - a thread by the name the test gave it (nameThreadInReports(), below,
 *     else pthread_setname_np), else a
 *     stable one: a timer's worker "worker of <its timer>", the
 *     VirtualTime's thread "the test's thread", under explore() the body
 *     "body" and its threads t0, t1, ... in order of creation, any other
 *     "thread #1", "thread #2", ... in the order reports first name them;
 *   - a lock, condition variable or timer by the name nameInReports() gave
 *     it (below), else a timer by where it was made ("the NonAlarmTimer
 *     made at Service::Service() (service_test.cpp:40)", its lock "the lock
 *     of" it), a mutex or read-write lock by where the service first took
 *     it under this VirtualTime ("the mutex first taken at
 *     Service::stopUnderLock() (service_test.cpp:57)"), a condition
 *     variable by where it was first waited on;
 *   - a wait by the public call it was made in ("in stopTimer() on
 *     heartbeat", the call the service made, not one the library makes
 *     inside it) and the service's first frames, "function (file:line)",
 *     outside the library, the kit and the C and C++ runtimes.
 * A timer in a message also gives its variant and mode, "heartbeat
 * (NonAlarmTimer, single mode)"; a subclass of a variant goes by the
 * variant's name. File and line need the test built with debug information
 * (-g; -O0 or -Og puts each frame on its own line, as inlining folds a
 * helper into its caller) and the kit built where elfutils' libdw header
 * was found (it loads libdw.so.1 at the first report); the program need
 * not export its symbols (the kit reads the symbol table). Without libdw
 * a frame is its exported name (link with -rdynamic for the program's
 * own) or module+offset. Only return addresses are kept as things happen;
 * names are made when a report is printed.
 *
 * Quiet. The library logs at INFO as it goes: each construction and
 * destruction of a timer, each start, each expiry and each timeout it looks
 * at then, and a worker's start and end (14 lines for a timer whose one
 * timeout runs; fingerprint_timer.h, Log, has the list). On the host's liblog
 * ANDROID_LOG_TAGS has no effect; call
 * __android_log_set_minimum_priority(ANDROID_LOG_WARN) once (from
 * <android/log.h>) to keep only warnings and errors.
 *
 * Callers. The constructor, the destructor and the calls that move time:
 * the thread that drives the test, not from a callback; each blocks as its
 * comment says. The clock reads: any thread, callbacks too.
 */
#ifndef FINGERPRINT_TIMER_TESTING_H
#define FINGERPRINT_TIMER_TESTING_H

#include <stdint.h>

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

class VirtualTime {
  public:
    // Takes the library's clocks and descriptors onto virtual time. Aborts if
    // another VirtualTime lives, if a timer's worker runs on real time, or if
    // libfingerprint_timer is not loaded.
    VirtualTime();
    // Gives the library back its real clocks. Waits for workers that are
    // ending; aborts if a timer made under it still exists.
    ~VirtualTime();

    // Awake time moves `ms` ahead: boot, monotonic and real time alike. The
    // armed expiries on the way fire in time order, each when the clocks read
    // exactly its moment, and what their callbacks start is served at its own
    // expiry within the same call. Blocks until every callback due has
    // returned.
    void advance(uint64_t ms);

    // The device sleeps `ms`: boot time and real time move ahead, monotonic
    // time stands still. An AlarmTimer's expiry on the way wakes the device at
    // its moment (its callbacks see that boot time and the unchanged
    // monotonic time), then the sleep goes on. A NonAlarmTimer's timeouts are
    // as far from due afterwards as before. Blocks like advance().
    void suspend(uint64_t ms);

    // Awake time moves to the earliest armed expiry and what is due then runs.
    // false, and nothing moves, when no descriptor is armed.
    bool advanceToNextExpiry();

    // The virtual clocks in milliseconds, read as the library reads them:
    // CLOCK_BOOTTIME (what an AlarmTimer's deadlines are on) and
    // CLOCK_MONOTONIC (a NonAlarmTimer's). Any thread, callbacks too.
    uint64_t bootTimeMs();
    uint64_t monotonicTimeMs();

    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;
};

// Names `object` in every report of the kit: a pthread mutex, read-write
// lock or condition variable, a std::mutex, std::recursive_mutex,
// std::shared_mutex or std::condition_variable (by its address, which is
// its native handle's), or a Timer (its lock is then "the lock of <name>",
// its worker "worker of <name>"). The name holds for whatever lives at that
// address until another is given there or, for a timer, until another timer
// is made there; the kit keeps a copy. Any thread, before or under a
// VirtualTime; takes a lock of the kit's briefly.
void nameInReports(const void* object, const char* name);

// Names the calling thread in every report, beyond pthread_setname_np's 15
// characters, for as long as the VirtualTime lives (call it under one: a
// thread of an explored body, each seed). Any thread; takes a lock of the
// kit's briefly.
void nameThreadInReports(const char* name);

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

// For a test that interposes pthread_create itself and tells the library's
// calls from its own by return address: the kit stands in front of the
// library's pthread_create for the whole process (it follows every worker
// from its creation), so such a call reaches the interposer from the kit.
// Nonzero while the calling thread is inside that forward. Any thread.
extern "C" int fpt_forwarding_library_call(void);

#endif  // FINGERPRINT_TIMER_TESTING_H
