// The kit's hooks of the process's own locks: while a VirtualTime lives, the
// test program's and the C++ runtime's mutex and read-write lock calls reach
// the sync-event stream; the kit's own do not, and nothing does afterwards.
#include <pthread.h>

#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fingerprint_timer_testing.h"
#include "service_locks.h"
#include "sync_events.h"

namespace fpt_test {
namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

// Counts the reports about one lock, by what they say.
class Counter : public fpt_sync::Observer {
  public:
    void watch(const void* lock) { mLock = lock; }
    void lockWanted(const fpt_sync::LockEvent& e) override {
        if (e.lock != mLock) return;
        if (e.shape == fpt_sync::Shape::kReadLock) ++readWanted;
        if (e.shape == fpt_sync::Shape::kWriteLock) ++writeWanted;
        switch (e.kind) {
            case fpt_sync::LockKind::kPlain: ++wanted; break;
            case fpt_sync::LockKind::kTry: ++trying; break;
            case fpt_sync::LockKind::kTimed: ++timed; break;
            case fpt_sync::LockKind::kCondRelock: ++relocks; break;
        }
        if (e.origin != fpt_sync::Origin::kProcess) ++fromTheLibrary;
    }
    void lockDone(const fpt_sync::LockEvent& e, int result) override {
        if (e.lock == mLock) ++*(result == 0 ? &taken : &failed);
    }
    void lockReleased(const fpt_sync::LockEvent& e) override {
        if (e.lock == mLock) ++released;
    }

    std::atomic<int> wanted{0}, trying{0}, timed{0}, relocks{0}, taken{0}, failed{0};
    std::atomic<int> released{0}, readWanted{0}, writeWanted{0}, fromTheLibrary{0};

  private:
    std::atomic<const void*> mLock{nullptr};
};

Counter gCounter;

class ProcessLocksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* counter :
             {&gCounter.wanted, &gCounter.trying, &gCounter.timed, &gCounter.relocks,
              &gCounter.taken, &gCounter.failed, &gCounter.released, &gCounter.readWanted,
              &gCounter.writeWanted, &gCounter.fromTheLibrary}) {
            *counter = 0;
        }
        fpt_sync::attach(&gCounter);
    }
    void TearDown() override {
        fpt_sync::detach(&gCounter);
        gCounter.watch(nullptr);
    }
};

// What the stream heard of one lock.
struct Heard {
    int wanted, trying, timed, taken, failed, released, readWanted, writeWanted;
};

Heard heard() {
    return {gCounter.wanted, gCounter.trying,   gCounter.timed,      gCounter.taken,
            gCounter.failed, gCounter.released, gCounter.readWanted, gCounter.writeWanted};
}

void expectHeard(const Heard& expected) {
    const Heard got = heard();
    EXPECT_EQ(expected.wanted, got.wanted);
    EXPECT_EQ(expected.trying, got.trying);
    EXPECT_EQ(expected.timed, got.timed);
    EXPECT_EQ(expected.taken, got.taken);
    EXPECT_EQ(expected.failed, got.failed);
    EXPECT_EQ(expected.released, got.released);
    EXPECT_EQ(expected.readWanted, got.readWanted);
    EXPECT_EQ(expected.writeWanted, got.writeWanted);
    EXPECT_EQ(0, gCounter.fromTheLibrary.load());
}

// Each lock kind's calls, made while a VirtualTime lives, heard as what they
// are: a plain lock, a try, a timed lock (with its deadline), a read or a
// write lock; each a call of the process's, and the outcome of each.
struct Case {
    const char* name;
    std::function<void()> calls;  // on the lock it watches
    Heard expected;
};

class ProcessLockKinds : public ProcessLocksTest, public ::testing::WithParamInterface<int> {};

fpt_service::TimedMutex gTimed;
fpt_service::RecursiveMutex gRecursive;
fpt_service::SharedMutex gShared;
fpt_service::Mutex gPlain;

const Case kCases[] = {
        {"TimedMutex",
         [] {
             gCounter.watch(gTimed.id());
             gTimed.lock();
             gTimed.unlock();
             ASSERT_TRUE(gTimed.try_lock_for(std::chrono::milliseconds(0)));
             gTimed.unlock();
             ASSERT_TRUE(gTimed.try_lock_for(std::chrono::milliseconds(1)));
             gTimed.unlock();
         },
         {1, 0, 2, 3, 0, 3, 0, 0}},
        {"RecursiveMutexEachTime",
         [] {
             gCounter.watch(gRecursive.id());
             gRecursive.lock();
             gRecursive.lock();
             gRecursive.unlock();
             gRecursive.unlock();
         },
         {2, 0, 0, 2, 0, 2, 0, 0}},
        {"ReadWriteLockWithItsMode",
         [] {
             gCounter.watch(gShared.id());
             gShared.lock_shared();
             ASSERT_TRUE(gShared.try_lock_shared());
             EXPECT_FALSE(gShared.try_lock());
             gShared.unlock_shared();
             gShared.unlock_shared();
             gShared.lock();
             gShared.unlock();
         },
         // rdlock, tryrdlock, trywrlock (busy), wrlock.
         {2, 2, 0, 3, 1, 3, 2, 2}},
        {"AnotherThreadsLocks",
         [] {
             gCounter.watch(gPlain.id());
             std::thread other([] {
                 gPlain.lock();
                 gPlain.unlock();
             });
             other.join();
         },
         {1, 0, 0, 1, 0, 1, 0, 0}},
};

TEST_P(ProcessLockKinds, AreReportedAsWhatTheyAreWhileVirtualTimeLives) {
    const Case& kind = kCases[GetParam()];
    {
        VirtualTime time;
        kind.calls();
    }
    expectHeard(kind.expected);
    // Put back with the VirtualTime.
    kind.calls();
    expectHeard(kind.expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProcessLockKinds,
                         ::testing::Range(0, static_cast<int>(sizeof(kCases) / sizeof(kCases[0]))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(kCases[info.param].name);
                         });

// An error-checking mutex locked again by its holder fails with EDEADLK, as
// on a device, and the stream hears the failure and its type.
TEST_F(ProcessLocksTest, AnErrorCheckingMutexLockedAgainFailsWithEdeadlk) {
    fpt_service::ErrorCheckMutex mutex;
    gCounter.watch(mutex.id());
    VirtualTime time;
    ASSERT_EQ(0, mutex.lock());
    EXPECT_EQ(EDEADLK, mutex.lock());
    EXPECT_EQ(0, mutex.unlock());
    EXPECT_EQ(2, gCounter.wanted.load());
    EXPECT_EQ(1, gCounter.failed.load());
}

// A module whose releases pass through no slot (this program defines
// pthread_mutex_unlock itself, for its fault injection) keeps its lock calls
// as well: the kit would see it take locks it never lets go.
TEST_F(ProcessLocksTest, AModuleThatDefinesItsOwnUnlockIsLeftAlone) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    gCounter.watch(&mutex);
    VirtualTime time;
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    EXPECT_EQ(gCounter.wanted, 0);
    EXPECT_EQ(gCounter.taken, 0);
}

}  // namespace
}  // namespace fpt_test
