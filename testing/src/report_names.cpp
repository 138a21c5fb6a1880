// The names' records: the names the test gave, where each timer was made,
// each object's first use, and each announced thread's stable name. One
// lock for all of them; nothing here is symbolised before a report.
#include "report_names.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "call_sites.h"
#include "fingerprint_timer.h"
#include "fingerprint_timer_testing.h"
#include "kit_abort.h"

namespace fpt_names {

namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::Timer;

// A timer's lock, as its class lays it out.
struct TimerFields : Timer {
    static size_t lockOffset() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
        return offsetof(TimerFields, mLock);
#pragma GCC diagnostic pop
    }
};

// The library names its workers so; a name the test gave is any other.
constexpr char kWorkerName[] = "fp_timer";

struct TimerRecord {
    const char* variant;
    fpt_sites::Frames made;  // from the constructor's caller outwards
    uint64_t order;          // of making, under this VirtualTime
};

struct ThreadRecord {
    std::string given;      // the test's, through nameThreadInReports
    std::string stable;     // the kit's name for it
    std::string inherited;  // the name it had from its creator: not the test's
    std::string atEnd;      // its own name when it ended
    bool ended = false;
    bool started = false;
    pthread_t handle = pthread_t();  // once started
    const void* timer = nullptr;     // a worker's
};

// Everything below guarded by gMutex. The maps are never destroyed: a
// thread may still end while the process exits.
fpt_sync::KitMutex gMutex;
auto& gGiven = *new std::map<const void*, std::string>;
auto& gTimers = *new std::map<const void*, TimerRecord>;
uint64_t gTimersMade = 0;
// A timer's label where no name was given, made at a report: a member's
// site is its class's, so timers made at one site are told apart by order.
auto& gTimerLabels = *new std::map<const void*, std::string>;
auto& gFirstUse = *new std::map<const void*, fpt_sites::Frames>;
auto& gRecords = *new std::vector<std::unique_ptr<ThreadRecord>>;
auto& gByKey = *new std::map<fpt_sync::ThreadKey, ThreadRecord*>;
auto& gByHandle = *new std::map<uint64_t, ThreadRecord*>;
auto& gUnnamed = *new std::map<const void*, int>;  // objects with no first use, numbered
// Objects whose first use has none of the service's frames (no unwinder, a
// stripped program), numbered as the reports first name them.
auto& gUnplaced = *new std::map<const void*, int>;
int gSpawned = 0;     // t0, t1, ... so far
int gUnknown = 0;     // threads named "thread #n" so far
char gComm[32] = "";  // the process's name, which every thread inherits at first

uint64_t handleOf(pthread_t thread) { return static_cast<uint64_t>(thread); }

std::string ownName(pthread_t thread) {
    char name[32] = "";
    if (pthread_getname_np(thread, name, sizeof(name)) != 0) return std::string();
    return name;
}

ThreadRecord* addLocked() {
    gRecords.push_back(std::make_unique<ThreadRecord>());
    return gRecords.back().get();
}

class ThreadNames : public fpt_sync::Observer {
  public:
    unsigned interests() const override { return kThreads; }

    // On the creator: a worker is made inside a start of its timer.
    void threadCreating(fpt_sync::ThreadKey child, fpt_sync::Born born) override {
        const std::string inherited = ownName(pthread_self());
        const void* timer =
                born == fpt_sync::Born::kWorker ? fpt_virtual::callInside()->timer : nullptr;
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        ThreadRecord* record = addLocked();
        record->inherited = inherited;
        record->timer = timer;
        if (born == fpt_sync::Born::kSpawned) record->stable = "t" + std::to_string(gSpawned++);
        gByKey[child] = record;
    }

    void threadStarts(fpt_sync::ThreadKey self) override {
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        auto it = gByKey.find(self);
        if (it == gByKey.end()) return;
        it->second->started = true;
        it->second->handle = pthread_self();
        gByHandle[handleOf(pthread_self())] = it->second;
    }

    void threadEnds() override {
        const std::string name = ownName(pthread_self());
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        auto it = gByHandle.find(handleOf(pthread_self()));
        if (it == gByHandle.end()) return;
        it->second->atEnd = name;
        it->second->ended = true;
    }
};

ThreadNames gThreadNames;

const char* objectNoun(Object kind) {
    switch (kind) {
        case Object::kMutex: return "mutex";
        case Object::kRwlock: return "read-write lock";
        case Object::kCond: return "condition variable";
        case Object::kTimerLock: return "timer lock";
    }
    return "object";
}

// The name the test gave the thread, if the record's current name is one.
std::string nameOf(const ThreadRecord* record, pthread_t thread, bool alive) {
    if (record != nullptr && !record->given.empty()) return record->given;
    std::string current = record != nullptr && record->ended ? record->atEnd
                          : alive                            ? ownName(thread)
                                                             : std::string();
    const bool given = !current.empty() && current != gComm && current != kWorkerName &&
                       (record == nullptr || current != record->inherited);
    if (given) return current;
    if (record == nullptr) return std::string();
    if (record->timer != nullptr) return "worker of " + timerLabel(record->timer);
    return record->stable;
}

}  // namespace

void fresh() {
    const fpt_sync::KitScope inside;
    fpt_sites::prepare();
    const std::string comm = ownName(pthread_self());
    // Read once: a process keeps its name.
    static const bool kCommRead = [] {
        FILE* file = fopen("/proc/self/comm", "re");
        if (file == nullptr) return false;
        if (fgets(gComm, sizeof(gComm), file) != nullptr) gComm[strcspn(gComm, "\n")] = '\0';
        static_cast<void>(fclose(file));
        return true;
    }();
    static_cast<void>(kCommRead);
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    gTimers.clear();
    gTimerLabels.clear();
    gTimersMade = 0;
    gFirstUse.clear();
    gUnnamed.clear();
    gUnplaced.clear();
    gByKey.clear();
    gByHandle.clear();
    gRecords.clear();
    gSpawned = 0;
    gUnknown = 0;
    ThreadRecord* record = addLocked();
    record->stable = "the test's thread";
    record->inherited = comm;
    record->started = true;
    record->handle = pthread_self();
    gByHandle[handleOf(pthread_self())] = record;
}

fpt_sync::Observer* threadNames() { return &gThreadNames; }

void timerMade(const void* timer, const char* variant, const void* site) {
    const fpt_sync::KitScope inside;
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    const fpt_sites::Frames made = fpt_sites::capture(site, fpt_sites::kFewFrames);
    gTimers[timer] = {variant, made, ++gTimersMade};
    gTimerLabels.erase(timer);
    gGiven.erase(timer);
}

void firstUse(const void* object, const void* caller) {
    const fpt_sync::KitScope inside;
    {
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        if (gFirstUse.count(object) != 0) return;
    }
    const fpt_sites::Frames frames = fpt_sites::capture(caller, fpt_sites::kFewFrames);
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    gFirstUse.emplace(object, frames);
}

void ended(const void* object) {
    const fpt_sync::KitScope inside;
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    gFirstUse.erase(object);
}

const void* timerOfLock(const void* mutex) {
    return static_cast<const char*>(mutex) - TimerFields::lockOffset();
}

std::string timerLabel(const void* timer) {
    const fpt_sync::KitScope inside;
    std::map<const void*, TimerRecord> timers;
    {
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        auto given = gGiven.find(timer);
        if (given != gGiven.end()) return given->second;
        auto label = gTimerLabels.find(timer);
        if (label != gTimerLabels.end()) return label->second;
        if (gTimers.count(timer) == 0) return "a timer made before the VirtualTime";
        // Those with a name given are told apart by it.
        for (const auto& [other, record] : gTimers) {
            if (other == timer || gGiven.count(other) == 0) timers.emplace(other, record);
        }
    }
    auto site = [](const TimerRecord& record) {
        return std::string("the ") + record.variant + " made at " +
               fpt_sites::serviceSite(record.made, 1);
    };
    const TimerRecord& mine = timers[timer];
    const std::string base = site(mine);
    int before = 0;
    for (const auto& [other, record] : timers) {
        if (other != timer && record.order < mine.order && site(record) == base) ++before;
    }
    std::string label =
            before == 0 ? base : base + " (#" + std::to_string(before + 1) + " made there)";
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    gTimerLabels[timer] = label;
    return label;
}

std::string objectLabel(const void* object, Object kind) {
    if (kind == Object::kTimerLock) return "the lock of " + timerLabel(timerOfLock(object));
    const fpt_sync::KitScope inside;
    fpt_sites::Frames frames;
    int number = 0;
    {
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        auto given = gGiven.find(object);
        if (given != gGiven.end()) return given->second;
        auto used = gFirstUse.find(object);
        if (used != gFirstUse.end()) {
            frames = used->second;
        } else {
            auto it = gUnnamed.find(object);
            if (it == gUnnamed.end()) {
                it = gUnnamed.emplace(object, static_cast<int>(gUnnamed.size()) + 1).first;
            }
            number = it->second;
        }
    }
    if (number > 0) {
        return std::string("the ") + objectNoun(kind) + " #" + std::to_string(number) +
               " (first used before the VirtualTime)";
    }
    const char* verb = kind == Object::kCond ? "waited on" : "taken";
    if (fpt_sites::firstServiceFrame(frames).empty()) {
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        auto it = gUnplaced.find(object);
        if (it == gUnplaced.end()) {
            it = gUnplaced.emplace(object, static_cast<int>(gUnplaced.size()) + 1).first;
        }
        return std::string("the ") + objectNoun(kind) + " first " + verb +
               " at an unknown place (#" + std::to_string(it->second) + ")";
    }
    return std::string("the ") + objectNoun(kind) + " first " + verb + " at " +
           fpt_sites::serviceSite(frames, 1);
}

void give(const void* object, const char* name) {
    const fpt_sync::KitScope inside;
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    gGiven[object] = name != nullptr ? name : "";
}

void adopt(const char* stable) {
    const fpt_sync::KitScope inside;
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    ThreadRecord* record = addLocked();
    record->stable = stable;
    record->inherited = gComm;
    record->started = true;
    record->handle = pthread_self();
    gByHandle[handleOf(pthread_self())] = record;
}

void leaving() { gThreadNames.threadEnds(); }

namespace {

// The calling thread's record, made if the kit has none.
ThreadRecord* ownRecordLocked() {
    auto it = gByHandle.find(handleOf(pthread_self()));
    if (it != gByHandle.end()) return it->second;
    ThreadRecord* record = addLocked();
    record->stable = "thread #" + std::to_string(++gUnknown);
    record->inherited = gComm;
    record->started = true;
    record->handle = pthread_self();
    gByHandle[handleOf(pthread_self())] = record;
    return record;
}

}  // namespace

ThreadRecordRef ownRecord() {
    const fpt_sync::KitScope inside;
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    return ownRecordLocked();
}

void giveThread(const char* name) {
    const fpt_sync::KitScope inside;
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    ownRecordLocked()->given = name != nullptr ? name : "";
}

std::string threadNameOf(ThreadRecordRef ref) {
    const fpt_sync::KitScope inside;
    ThreadRecord copy;
    {
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        // Records of an earlier VirtualTime are gone.
        bool known = false;
        for (const auto& record : gRecords) known = known || record.get() == ref;
        if (!known) return "a thread of an earlier VirtualTime";
        copy = *static_cast<const ThreadRecord*>(ref);
    }
    return nameOf(&copy, copy.handle, copy.started);
}

std::string threadName(pthread_t thread) {
    const fpt_sync::KitScope inside;
    ThreadRecord copy;
    bool known = false;
    {
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        auto it = gByHandle.find(handleOf(thread));
        if (it != gByHandle.end()) {
            copy = *it->second;
            known = true;
        }
    }
    std::string name = nameOf(known ? &copy : nullptr, thread, true);
    if (!name.empty()) return name;
    std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
    ThreadRecord* record = addLocked();
    record->stable = "thread #" + std::to_string(++gUnknown);
    record->inherited = gComm;
    record->started = true;
    record->handle = thread;
    gByHandle[handleOf(thread)] = record;
    return record->stable;
}

std::string threadNameOfKey(fpt_sync::ThreadKey key) {
    const fpt_sync::KitScope inside;
    ThreadRecord copy;
    {
        std::lock_guard<fpt_sync::KitMutex> lock(gMutex);
        auto it = gByKey.find(key);
        if (it == gByKey.end()) return "a thread not yet started";
        copy = *it->second;
    }
    if (!copy.started) {
        copy.ended = true;  // no name of its own yet: its stable one
        copy.atEnd.clear();
    }
    return nameOf(&copy, copy.handle, copy.started);
}

}  // namespace fpt_names

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

void nameInReports(const void* object, const char* name) { fpt_names::give(object, name); }

void nameThreadInReports(const char* name) { fpt_names::giveThread(name); }

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
