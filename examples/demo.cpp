// A few timeouts on both clocks and in both modes, each event printed as it
// happens next to the library's own log lines (on stderr, DEBUG included).
// Exits 1 if a callback was lost, early, repeated or ran after its stop.
#include <android/log.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fingerprint_timer.h"

using namespace aidl::vendor::oakra::hardware::biometrics::fingerprint;
using std::chrono::milliseconds;

namespace {

const uint64_t gStartMono = Timer::getMonotonicTimeMs();

double sinceStart() { return (Timer::getMonotonicTimeMs() - gStartMono) / 1000.0; }

// One timeout of the demo, its expectation and what happened to it.
struct Event {
    const char* name;
    const char* timerName;
    uint64_t (*clock)();
    bool shouldFire;
    // Started from this event's own callback, on the same timer, once it runs.
    Event* then = nullptr;
    Timer* thenOn = nullptr;
    std::atomic<int64_t> deadline{-1};
    std::atomic<int> calls{0};
    std::atomic<int64_t> firedMs{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> ranAfterStop{false};

    static void fired(void* self) {
        auto* event = static_cast<Event*>(self);
        const int64_t now = static_cast<int64_t>(event->clock());
        if (event->stopped) event->ranAfterStop = true;
        event->firedMs = now;
        event->calls.fetch_add(1);
        printf("[+%6.3fs] FIRED   %-12s on %-22s %+.3fs from its deadline\n", sinceStart(),
               event->name, event->timerName, (now - event->deadline) / 1000.0);
        if (event->then != nullptr) {
            // A callback may start its own timer again: the next step of a
            // sequence, from inside the step before it.
            event->then->deadline = event->thenOn->startTimer(1000, &fired, event->then);
            printf("[+%6.3fs] START   %-12s on %-22s from inside the callback of %s\n",
                   sinceStart(), event->then->name, event->timerName, event->name);
        }
    }
};

struct Demo {
    std::vector<std::unique_ptr<Event>> events;

    Event& start(Timer& timer, const char* timerName, uint64_t (*clock)(), const char* name,
                 uint64_t timeoutMs, bool shouldFire) {
        Event& event = add(timerName, clock, name, shouldFire);
        event.deadline = timer.startTimer(timeoutMs, &Event::fired, &event);
        printf("[+%6.3fs] START   %-12s on %-22s timeout %5llu ms, deadline in %.3fs\n",
               sinceStart(), name, timerName, static_cast<unsigned long long>(timeoutMs),
               (event.deadline - static_cast<int64_t>(clock())) / 1000.0);
        return event;
    }

    // An event that `before`'s callback starts on `timer`, 1000 ms after it runs.
    Event& after(Event& before, Timer& timer, const char* name) {
        Event& event = add(before.timerName, before.clock, name, true);
        before.then = &event;
        before.thenOn = &timer;
        return event;
    }

    Event& add(const char* timerName, uint64_t (*clock)(), const char* name, bool shouldFire) {
        events.emplace_back(new Event{name, timerName, clock, shouldFire});
        return *events.back();
    }

    void stop(Timer& timer, Event& event) {
        timer.stopTimer(&event);
        event.stopped = true;
        printf("[+%6.3fs] STOP    %-12s on %s\n", sinceStart(), event.name, event.timerName);
    }

    bool allExpectedFired() const {
        for (const auto& event : events) {
            if (event->shouldFire && event->calls.load() == 0) return false;
        }
        return true;
    }

    // The summary table; false if any timeout broke its promise.
    bool report() const {
        bool ok = true;
        printf("\n%-12s %-22s %-8s %-6s %s\n", "timeout", "timer", "expected", "calls", "result");
        for (const auto& event : events) {
            const int calls = event->calls.load();
            const char* verdict = "ok";
            if (event->ranAfterStop) {
                verdict = "FAIL: ran after its stop";
            } else if (calls > 1) {
                verdict = "FAIL: ran more than once";
            } else if (event->shouldFire && calls == 0) {
                verdict = "FAIL: lost";
            } else if (!event->shouldFire && calls != 0) {
                verdict = "FAIL: ran though cancelled";
            } else if (calls == 1 && event->firedMs.load() < event->deadline) {
                verdict = "FAIL: early";
            }
            if (verdict[0] == 'F') ok = false;
            char late[32] = "-";
            if (calls == 1)
                snprintf(late, sizeof(late), "%+.3fs", (event->firedMs - event->deadline) / 1000.0);
            printf("%-12s %-22s %-8s %-6d %s (%s)\n", event->name, event->timerName,
                   event->shouldFire ? "call" : "none", calls, verdict, late);
        }
        printf("\n%s\n",
               ok ? "All timeouts kept their promise." : "Some timeouts broke their promise.");
        return ok;
    }
};

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    printf("Timeouts fire in whole seconds, rounded up from when the timer is armed:\n"
           "expect each within about a second after its deadline, never before it.\n\n");

    Demo demo;
    auto mono = &Timer::getMonotonicTimeMs;
    auto boot = &Timer::getBootTimeMs;
    NonAlarmTimer single(true), list(false);
    AlarmTimer alarmList(false), alarmSingle(true);

    // Single mode: a start replaces what was pending, uncalled.
    demo.start(single, "NonAlarmTimer single", mono, "replaced", 4000, false);
    demo.start(single, "NonAlarmTimer single", mono, "replacement", 2000, true);

    // List mode: two equal deadlines run in one pass, in order; a stop cancels.
    demo.start(list, "NonAlarmTimer list", mono, "equal-1", 3000, true);
    demo.start(list, "NonAlarmTimer list", mono, "equal-2", 3000, true);
    Event& cancelled = demo.start(list, "NonAlarmTimer list", mono, "cancelled", 3500, false);
    demo.stop(list, cancelled);

    // Alarm clock, list mode: a start shorter than the armed expiry re-arms it.
    demo.start(alarmList, "AlarmTimer list", boot, "long", 5000, true);
    std::this_thread::sleep_for(milliseconds(300));
    demo.start(alarmList, "AlarmTimer list", boot, "shorter", 1500, true);

    // A callback that starts its own timer: the second step runs a second
    // after the first.
    Event& step1 = demo.start(alarmSingle, "AlarmTimer single", boot, "step-1", 1000, true);
    demo.after(step1, alarmSingle, "step-2");

    // What a HAL's dump() would show of the alarm list timer now.
    printf("\n");
    alarmList.dump(STDOUT_FILENO);
    printf("\n");

    // Wait for what must run, then past the cancelled deadlines, so that a
    // callback that should never come would be seen.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(9);
    while (!demo.allExpectedFired() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    while (sinceStart() < 5.5 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    return demo.report() ? 0 : 1;
}
