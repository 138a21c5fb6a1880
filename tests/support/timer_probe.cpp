/*
 * Reads timers from outside their own code, through timerfd_gettime and /proc/self, and records
 * callbacks as they run. Hit and Tagged are passed as a callback's data pointer: the static
 * callback casts it back and updates the atomics or the shared CallLog, which the test thread then
 * polls or copies. ResourceBaseline compares counts taken before and after a test.
 */
#include "timer_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace fpt_test {

namespace {

// Names starting with a dot are skipped, which drops "." and "..". A directory that cannot be
// opened counts as 0.
size_t countEntries(const char* path) {
    size_t n = 0;
    if (DIR* dir = opendir(path)) {
        while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

}  // namespace

int64_t remainingMsOf(int timerFd) {
    struct itimerspec value = {};
    timerfd_gettime(timerFd, &value);
    return static_cast<int64_t>(value.it_value.tv_sec) * 1000 + value.it_value.tv_nsec / 1000000;
}

template <class Variant>
int64_t Probe<Variant>::remainingMs() {
    pthread_mutex_lock(&mLock);
    const int64_t remaining = remainingMsOf(mTimerFd);
    pthread_mutex_unlock(&mLock);
    return remaining;
}
// The body of remainingMs is in this file, so both variants must be instantiated here for the
// tests to link.
template class Probe<NonAlarmTimer>;
template class Probe<AlarmTimer>;

void Hit::callback(void* self) {
    Hit* hit = static_cast<Hit*>(self);
    // The time and thread are stored before calls is raised, so a waiter that sees calls above 0
    // finds both set.
    if (hit->calls.load() == 0) hit->firedMs = hit->clock();
    hit->onCallerThread = pthread_equal(pthread_self(), hit->caller) != 0;
    hit->calls.fetch_add(1);
}

void PrintTo(const LoggedCall& call, std::ostream* out) {
    *out << "{" << call.tag << ", boot " << call.bootMs << ", monotonic " << call.monotonicMs
         << "}";
}

void CallLog::add(int tag) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The clocks are read under the lock, so the order of the entries is also the order of their
    // readings.
    mCalls.push_back({tag, Timer::getBootTimeMs(), Timer::getMonotonicTimeMs()});
}

std::vector<LoggedCall> CallLog::calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

std::vector<LoggedCall> CallLog::take() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<LoggedCall> taken;
    // Swapping under one lock loses no call that arrives between the copy and the emptying.
    taken.swap(mCalls);
    return taken;
}

void Tagged::callback(void* self) {
    auto* tagged = static_cast<Tagged*>(self);
    tagged->log->add(tagged->tag);
}

bool Hit::waitCalled(std::chrono::milliseconds timeout) {
    return eventually([this] { return calls.load() > 0; }, timeout);
}

size_t threadCount() {
    // A sanitizer runtime starts a thread of its own beside the first thread
    // the process makes: have that happen before counting.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    return countEntries("/proc/self/task");
}

size_t openDescriptors() { return countEntries("/proc/self/fd") - 1; }  // less opendir's own

void ResourceBaseline::expectNothingLeft() const {
    EXPECT_EQ(descriptors, openDescriptors()) << "descriptors leaked";
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }, std::chrono::seconds(5)))
            << "threads left running: " << threadCount() << " now, " << threads << " before";
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The copy is numbered 3 or higher, which keeps it off the standard descriptors.
StdinSetAside::StdinSetAside() : mSaved(fcntl(0, F_DUPFD_CLOEXEC, 3)) {
    if (mSaved >= 0) close(0);
}

StdinSetAside::~StdinSetAside() {
    // dup2 closes whatever the test left at 0 (a leak it has reported).
    if (mSaved < 0) return;
    dup2(mSaved, 0);
    close(mSaved);
}

int fdinfoClockId(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    // Reading goes word by word, so the values of other keys are passed over as words that do not
    // match.
    while (info >> key) {
        if (key == "clockid:") {
            int id = -1;
            info >> id;
            return id;
        }
    }
    return -1;
}

}  // namespace fpt_test
