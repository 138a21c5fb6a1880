// The virtual clocks: boot, monotonic and real time, which move only when
// the stepping moves them, read by any thread without a lock. Includes and
// calls nothing of the kit's.
#ifndef FINGERPRINT_TIMER_TESTING_VIRTUAL_CLOCKS_H
#define FINGERPRINT_TIMER_TESTING_VIRTUAL_CLOCKS_H

#include <stdint.h>
#include <time.h>

namespace fpt_virtual {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// Nanosecond times are held at INT64_MAX (about 292 years) rather than
// wrapping: the library arms huge timeouts for the latest time a time_t holds.
int64_t addNs(int64_t a, int64_t b);
int64_t toNs(const struct timespec& ts);
struct timespec toTimespec(int64_t ns);
// Milliseconds as nanoseconds, held likewise.
int64_t msToNs(uint64_t ms);

// An expiry at or past the latest time a time_t holds never comes: the
// library arms huge timeouts there, and the clocks stop short of it.
int64_t neverNs();

// Whether `clock` reads a virtual clock (the CPU-time clocks stay real), and
// whether it is one of the alarm clocks.
bool isVirtual(clockid_t clock);
bool isAlarm(clockid_t clock);

// `clock`'s virtual reading now; 0 for a clock that is not virtual. Any
// thread.
int64_t nowNs(clockid_t clock);
// Reads `clock` into `ts` if it is virtual and virtual time is on; false
// leaves the reading to the real clock. Any thread; one load while off.
bool readClock(clockid_t clock, struct timespec* ts);

// Whether virtual time is on: tested first by every hook. Any thread.
bool timeIsVirtual();

// `virtualUntil`, a deadline the library read from `clock`, as one on the
// real clock of the same id: as much time left from now as the virtual clock
// has (none if past), for a real wait that the kernel ends. Unchanged where
// `clock` is not virtual or virtual time is off. Any thread.
void realDeadline(clockid_t clock, const struct timespec& virtualUntil, struct timespec* realUntil);

// Sets the clocks to their first readings (a device up for days, boot time
// days ahead of monotonic time, none on a whole second) and turns virtual
// time on; turns it off. Moves every clock by `ns`, the monotonic clock
// standing still if `asleep`; held short of neverNs(). The stepping's, under
// the kernel's lock.
void startClocks();
void stopClocks();
void moveClocks(int64_t ns, bool asleep);

}  // namespace fpt_virtual

#endif
