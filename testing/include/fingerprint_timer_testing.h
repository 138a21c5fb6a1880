/*
 * fingerprint_timer_testing: virtual time for tests of code that uses
 * libfingerprint_timer.
 *
 * While a VirtualTime lives, the library's timers run on clocks that only the
 * test moves: a 60 s enrollment timeout is served by advance(60000), at once,
 * and a suspend of the device is one call. Link the static library
 * `fingerprint_timer_testing` (CMake: fingerprint_timer::fingerprint_timer_testing,
 * pkg-config: fingerprint_timer_testing) into the test; the timers keep
 * coming from the one libfingerprint_timer.so the code under test links.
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
 * clock reads, sleeps and timed waits included, stays on real time. The
 * virtual clocks start where a device that has been up for days would stand:
 * boot time days ahead of monotonic time, neither on a whole second. An
 * AlarmTimer needs no CAP_WAKE_ALARM on virtual time. Nothing virtual ever
 * becomes a real kernel timer.
 *
 * How time moves: only through advance(), suspend() and
 * advanceToNextExpiry(), on the thread that calls them. Each first waits
 * until the timers' workers are idle (a start's worker arms on its own
 * thread), and returns only once every callback due by then has returned and
 * every worker waits again. Callbacks run only inside these calls. The
 * library's at-once armings expire at the instant they are made and need no
 * time to pass: a destructor's wake-up reaches its worker at once, and what a
 * stop of the front timeout or an overdue timeout makes due is served by the
 * next of these calls (advance(0) will do), after the callbacks running then.
 * No stop and no destructor waits for virtual time. Resolution is 1 ms, the
 * library's. A huge timeout, armed for the latest time the clock holds, never
 * comes.
 *
 * Order. Timer descriptors due at the same instant fire one at a time, in
 * the order they were made, each once its previous one's callbacks have
 * returned: callbacks of different timers never run side by side while only
 * the thread that moves time and the callbacks drive the timers. Calls from
 * other threads are served, in an order the kit does not promise.
 *
 * Lifetime. Make the VirtualTime before the timers that use it, and destroy
 * the timers first. Each of these aborts the test with a message that begins
 * "VirtualTime:" and says which rule broke: destroying it while a timer made
 * under it still exists; making it while a timer's worker runs on real time;
 * using under it a timer built before it; making a second one. A callback that
 * does not return within 10 s of real time makes the waiting call abort,
 * naming the worker it waits for. Once it is gone the library reads the real
 * clocks again; a new one starts afresh.
 *
 * All calls: the thread that drives the test; not from a callback.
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

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_TESTING_H
