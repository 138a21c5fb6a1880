// Each public entry point of the library gets a wrapper that reports the
// call and forwards to the library's definition, found by the binding.
#include "library_entries.h"

#include <stdint.h>
#include <stdio.h>

#include "calls_in_flight.h"
#include "fork_check.h"
#include "report_names.h"
#include "virtual_stepping.h"

namespace fpt_virtual {

namespace {

#define FPT_NS "_ZN4aidl6vendor5oakra8hardware10biometrics11fingerprint"
#if defined(__LP64__)
#define FPT_U64 "m"  // uint64_t is unsigned long
#else
#define FPT_U64 "y"  // unsigned long long
#endif
#define FPT_START(name) FPT_NS "5Timer" name "E" FPT_U64 "PFvPvES6_"

// The ARM C++ ABI has constructors and complete-object and base-object
// destructors return `this`; the others return nothing.
#if defined(__arm__)
using Made = void*;
#else
using Made = void;
#endif

enum Index {
    kStart,
    kStartSingle,
    kStartList,
    kStop,
    kDump,
    kTimerBase,
    kAlarmBase = kTimerBase + 5,
    kNonAlarmBase = kAlarmBase + 5,
    kCount = kNonAlarmBase + 5,
};
// Each class's five: complete and base constructors, deleting, complete and
// base destructors, at kTimerBase, kAlarmBase, kNonAlarmBase.
enum Special { kC1, kC2, kD0, kD1, kD2 };

Slot gEntries[kCount];  // written by libraryEntries, before virtual time starts

template <class F>
F original(int index) {
    return reinterpret_cast<F>(gEntries[index].original);
}

thread_local int tDepth = 0;  // the calling thread's calls in progress

// A call of the library for its scope, counted in flight; the outermost one
// is what a hang and a report name, with where the service made it (`site`,
// the wrapper's return address). Refused at once in a forked child.
class InFlight {
  public:
    InFlight(const char* what, const void* timer, bool whole, const void* site) {
        notForked(what);
        mOutermost = tDepth++ == 0;
        if (mOutermost) *callInside() = {what, timer, whole, site, true};
        callEnters();
    }
    bool outermost() const { return mOutermost; }
    ~InFlight() {
        callLeaves();
        if (--tDepth == 0) callInside()->inside = false;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    bool mOutermost = false;
};

using Callback = void (*)(void*);

// What each entry is called in messages: the public calls, then each class's
// five special members.
const char* gWhat[kCount];
// Each constructor's class, as a timer made by it is named.
const char* gVariant[kCount];

template <int N>
int64_t start(void* self, uint64_t ms, Callback callback, void* data) {
    InFlight call(gWhat[N], self, true, __builtin_return_address(0));
    return original<int64_t (*)(void*, uint64_t, Callback, void*)>(N)(self, ms, callback, data);
}

int stop(void* self, void* data) {
    InFlight call(gWhat[kStop], self, true, __builtin_return_address(0));
    return original<int (*)(void*, void*)>(kStop)(self, data);
}

void dump(void* self, int fd) {
    InFlight call(gWhat[kDump], self, true, __builtin_return_address(0));
    original<void (*)(void*, int)>(kDump)(self, fd);
}

template <int N>
Made construct(void* self, bool single) {
    InFlight call(gWhat[N], self, false, __builtin_return_address(0));
    // Only where the service made it: a base's constructor runs inside.
    if (call.outermost()) fpt_names::timerMade(self, gVariant[N], __builtin_return_address(0));
    return original<Made (*)(void*, bool)>(N)(self, single);
}

template <int N>
Made destroy(void* self) {
    InFlight call(gWhat[N], self, false, __builtin_return_address(0));
    return original<Made (*)(void*)>(N)(self);
}

template <int N>
void deleting(void* self) {
    InFlight call(gWhat[N], self, false, __builtin_return_address(0));
    original<void (*)(void*)>(N)(self);
}

template <int Base>
void addClass(const char* mangledClass, size_t length, const char* name) {
    static char names[5][160];
    static char whats[5][48];
    const char* suffixes[5] = {"C1Eb", "C2Eb", "D0Ev", "D1Ev", "D2Ev"};
    for (int i = 0; i < 5; ++i) {
        static_cast<void>(snprintf(names[i], sizeof(names[i]), "%s%.*s%s", FPT_NS,
                                   static_cast<int>(length), mangledClass, suffixes[i]));
        gEntries[Base + i].symbol = names[i];
        static_cast<void>(snprintf(whats[i], sizeof(whats[i]), "the %s of %s",
                                   i < kD0 ? "constructor" : "destructor", name));
        gWhat[Base + i] = whats[i];
        gVariant[Base + i] = name;
    }
    gEntries[Base + kC1].replacement = reinterpret_cast<void*>(construct<Base + kC1>);
    gEntries[Base + kC2].replacement = reinterpret_cast<void*>(construct<Base + kC2>);
    gEntries[Base + kD0].replacement = reinterpret_cast<void*>(deleting<Base + kD0>);
    gEntries[Base + kD1].replacement = reinterpret_cast<void*>(destroy<Base + kD1>);
    gEntries[Base + kD2].replacement = reinterpret_cast<void*>(destroy<Base + kD2>);
}

}  // namespace

Binding libraryEntries() {
    gEntries[kStart] = {FPT_START("10startTimer"), reinterpret_cast<void*>(start<kStart>), nullptr};
    gEntries[kStartSingle] = {FPT_START("16startTimerSingle"),
                              reinterpret_cast<void*>(start<kStartSingle>), nullptr};
    gEntries[kStartList] = {FPT_START("14startTimerList"),
                            reinterpret_cast<void*>(start<kStartList>), nullptr};
    gEntries[kStop] = {FPT_NS "5Timer9stopTimerEPv", reinterpret_cast<void*>(stop), nullptr};
    gEntries[kDump] = {FPT_NS "5Timer4dumpEi", reinterpret_cast<void*>(dump), nullptr};
    // Lengths without the terminator: the mangled class names.
    static constexpr char kTimer[] = "5Timer";
    static constexpr char kAlarm[] = "10AlarmTimer";
    static constexpr char kNonAlarm[] = "13NonAlarmTimer";
    addClass<kTimerBase>(kTimer, sizeof(kTimer) - 1, "Timer");
    addClass<kAlarmBase>(kAlarm, sizeof(kAlarm) - 1, "AlarmTimer");
    addClass<kNonAlarmBase>(kNonAlarm, sizeof(kNonAlarm) - 1, "NonAlarmTimer");
    gWhat[kStart] = "startTimer()";
    gWhat[kStartSingle] = "startTimerSingle()";
    gWhat[kStartList] = "startTimerList()";
    gWhat[kStop] = "stopTimer()";
    gWhat[kDump] = "dump()";
    static const char* const kVtables[] = {
            "_ZTVN4aidl6vendor5oakra8hardware10biometrics11fingerprint5TimerE",
            "_ZTVN4aidl6vendor5oakra8hardware10biometrics11fingerprint10AlarmTimerE",
            "_ZTVN4aidl6vendor5oakra8hardware10biometrics11fingerprint13NonAlarmTimerE",
    };
    // The destructors and stopTimer are the first three virtual slots.
    constexpr size_t kPublicVirtualSlots = 3;
    return {Modules::kCallersOfTheLibrary,
            Lifetime::kVirtualTime,
            gEntries,
            kCount,
            kVtables,
            sizeof(kVtables) / sizeof(kVtables[0]),
            kPublicVirtualSlots};
}

}  // namespace fpt_virtual
