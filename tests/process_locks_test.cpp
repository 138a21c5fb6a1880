// The kit's hooks of the process's own locks: while a VirtualTime lives, the
// test program's and the C++ runtime's mutex and read-write lock calls reach
// the sync-event stream; the kit's own do not, and nothing does afterwards.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fingerprint_timer_testing.h"
#include "service_locks.h"
#include "sync_events.h"

namespace fpt_test {
namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

// Counts the reports about one lock.
class Counter : public fpt_sync::Observer {
  public:
    void watch(const void* lock) { mLock = lock; }
    void mutexWanted(const void* m) override { count(m, &wanted); }
    void mutexTaken(const void* m) override { count(m, &taken); }
    void mutexTrying(const void* m) override { count(m, &trying); }
    void mutexTried(const void* m, bool t) override { count(m, t ? &triedTaken : &triedFree); }
    void mutexReleased(const void* m) override { count(m, &released); }
    void rwlockWanted(const void* l, bool exclusive) override {
        count(l, exclusive ? &writeWanted : &readWanted);
    }
    void rwlockTaken(const void* l, bool /*exclusive*/) override { count(l, &taken); }
    void rwlockTried(const void* l, bool /*exclusive*/, bool t) override {
        count(l, t ? &triedTaken : &triedFree);
    }
    void rwlockReleased(const void* l) override { count(l, &released); }

    std::atomic<int> wanted{0}, taken{0}, trying{0}, triedTaken{0}, triedFree{0}, released{0};
    std::atomic<int> readWanted{0}, writeWanted{0};

  private:
    void count(const void* lock, std::atomic<int>* counter) {
        if (lock == mLock) ++*counter;
    }
    std::atomic<const void*> mLock{nullptr};
};

Counter gCounter;

class ProcessLocksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* counter : {&gCounter.wanted, &gCounter.taken, &gCounter.trying,
                              &gCounter.triedTaken, &gCounter.triedFree, &gCounter.released,
                              &gCounter.readWanted, &gCounter.writeWanted}) {
            *counter = 0;
        }
        fpt_sync::attach(&gCounter);
    }
    void TearDown() override {
        fpt_sync::detach(&gCounter);
        gCounter.watch(nullptr);
    }
};

TEST_F(ProcessLocksTest, MutexCallsOfTheProgramAreReportedWhileVirtualTimeLives) {
    fpt_service::TimedMutex mutex;
    gCounter.watch(mutex.id());
    {
        VirtualTime time;
        mutex.lock();
        mutex.unlock();
        ASSERT_TRUE(mutex.try_lock_for(std::chrono::milliseconds(0)));
        mutex.unlock();
        ASSERT_TRUE(mutex.try_lock_for(std::chrono::milliseconds(1)));
        mutex.unlock();
    }
    EXPECT_EQ(gCounter.wanted, 1);
    EXPECT_EQ(gCounter.trying, 2);
    EXPECT_EQ(gCounter.triedTaken, 2);
    EXPECT_EQ(gCounter.taken, 1);
    EXPECT_EQ(gCounter.released, 3);
    // Put back with the VirtualTime.
    mutex.lock();
    mutex.unlock();
    EXPECT_EQ(gCounter.wanted, 1);
    EXPECT_EQ(gCounter.released, 3);
}

TEST_F(ProcessLocksTest, RecursiveMutexCallsAreReportedEachTime) {
    fpt_service::RecursiveMutex mutex;
    gCounter.watch(mutex.id());
    VirtualTime time;
    mutex.lock();
    mutex.lock();
    mutex.unlock();
    mutex.unlock();
    EXPECT_EQ(gCounter.wanted, 2);
    EXPECT_EQ(gCounter.released, 2);
}

TEST_F(ProcessLocksTest, ReadWriteLockCallsAreReportedWithTheirMode) {
    fpt_service::SharedMutex lock;
    gCounter.watch(lock.id());
    VirtualTime time;
    lock.lock_shared();
    ASSERT_TRUE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    lock.unlock_shared();
    lock.lock();
    lock.unlock();
    EXPECT_EQ(gCounter.readWanted, 1);
    EXPECT_EQ(gCounter.writeWanted, 1);
    EXPECT_EQ(gCounter.triedTaken, 1);
    EXPECT_EQ(gCounter.triedFree, 1);
    EXPECT_EQ(gCounter.released, 3);
}

TEST_F(ProcessLocksTest, LocksOfAnotherThreadAreReported) {
    fpt_service::Mutex mutex;
    gCounter.watch(mutex.id());
    VirtualTime time;
    std::thread other([&] {
        mutex.lock();
        mutex.unlock();
    });
    other.join();
    EXPECT_EQ(gCounter.wanted, 1);
    EXPECT_EQ(gCounter.taken, 1);
    EXPECT_EQ(gCounter.released, 1);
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
