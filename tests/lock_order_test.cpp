// The kit's lock-order check: orders of locks that can deadlock on a device
// abort at the call that closes them, with each order named, whatever the
// timing; orders that cannot deadlock pass. The service's locks live in a
// module of their own (service_locks), as a HAL's do.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "death_tests.h"
#include "fingerprint_timer.h"
#include "fingerprint_timer_testing.h"
#include "service_locks.h"

namespace fpt_test {
namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::AlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::Timer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

constexpr const char* kCycle = "VirtualTime: lock-order cycle that can deadlock";

// Takes `first`, then `second` while it holds `first`: one order.
template <class First, class Second>
void inOrder(First& first, Second& second) {
    std::lock_guard<First> outer(first);
    std::lock_guard<Second> inner(second);
}

// A fake service: a mutex of its own and timers whose callbacks take it or
// call each other's timers.
template <class Variant>
struct Service {
    fpt_service::Mutex lock;
    std::unique_ptr<Timer> a = std::make_unique<Variant>(true);
    std::unique_ptr<Timer> b = std::make_unique<Variant>(true);

    static void takesTheLock(void* self) {
        auto* service = static_cast<Service*>(self);
        std::lock_guard<fpt_service::Mutex> hold(service->lock);
    }
    static void startsB(void* self) {
        auto* service = static_cast<Service*>(self);
        service->b->startTimer(10, &Service::takesTheLock, service);
    }
    static void startsBWhichStartsA(void* self) {
        auto* service = static_cast<Service*>(self);
        service->b->startTimer(10, &Service::startsA, service);
    }
    static void startsA(void* self) {
        auto* service = static_cast<Service*>(self);
        service->a->startTimer(10, &Service::startsBWhichStartsA, service);
    }
    // The service's own call: under its lock, it stops timer A.
    void stopAUnderTheLock() {
        std::lock_guard<fpt_service::Mutex> hold(lock);
        a->stopTimer(this);
    }
};

// A callback that takes the service's mutex it is given.
void takesTheMutex(void* mutex) {
    std::lock_guard<fpt_service::Mutex> hold(*static_cast<fpt_service::Mutex*>(mutex));
}

template <class Variant>
class LockOrderTest : public ::testing::Test {
  protected:
    void SetUp() override { threadSafeDeathTestsWherePossible(); }
};
using Variants = ::testing::Types<NonAlarmTimer, AlarmTimer>;
TYPED_TEST_SUITE(LockOrderTest, Variants);

// The library arms in whole seconds: a 10 ms timeout runs 1 s after its
// start.

// A's callback takes the service's lock; a thread holding that lock stops A,
// which waits for A's running callback. The stop closes the cycle.
TYPED_TEST(LockOrderTest, StopUnderTheLockACallbackTakesAborts) {
    EXPECT_DEATH(
            {
                VirtualTime time;
                Service<TypeParam> service;
                service.a->startTimer(10, &Service<TypeParam>::takesTheLock, &service);
                time.advance(1000);
                service.stopAUnderTheLock();
            },
            std::string(kCycle) +
                    ".*held the mutex first taken at [^\n]* and waited for the "
                    "lock of the [A-Za-z]+Timer made at [^\n]*"
                    ".*held the lock of the [A-Za-z]+Timer made at .*and waited for the mutex");
}

// A destructor waits for its timer's running callback just as a stop does.
TYPED_TEST(LockOrderTest, DestroyUnderTheLockACallbackTakesAborts) {
    EXPECT_DEATH(
            {
                VirtualTime time;
                Service<TypeParam> service;
                service.a->startTimer(10, &Service<TypeParam>::takesTheLock, &service);
                time.advance(1000);
                std::lock_guard<fpt_service::Mutex> hold(service.lock);
                service.a.reset();
            },
            std::string(kCycle) + ".*held the mutex .*and waited for the lock of the ");
}

// The same two orders the other way round in time: the callback closes it.
TYPED_TEST(LockOrderTest, CallbackTakingTheLockOfAStopperAborts) {
    EXPECT_DEATH(
            {
                VirtualTime time;
                Service<TypeParam> service;
                service.a->startTimer(10, &Service<TypeParam>::takesTheLock, &service);
                service.stopAUnderTheLock();
                service.a->startTimer(10, &Service<TypeParam>::takesTheLock, &service);
                time.advance(1000);
            },
            kCycle);
}

// A's callback starts B, B's callback takes the service's lock, a thread
// holding that lock stops A: three threads, three orders, each taken at a
// different moment.
TYPED_TEST(LockOrderTest, ThreeLockCycleThroughAnotherTimerAborts) {
    EXPECT_DEATH(
            {
                VirtualTime time;
                Service<TypeParam> service;
                service.a->startTimer(10, &Service<TypeParam>::startsB, &service);
                time.advance(2000);
                service.stopAUnderTheLock();
            },
            std::string(kCycle) + ".*\n  1\\. .*\n  2\\. .*call on another timer.*\n  3\\. ");
}

// Consistent orders from several threads, a callback and the service
// included, pass.
TYPED_TEST(LockOrderTest, ConsistentOrdersPass) {
    VirtualTime time;
    Service<TypeParam> service;
    fpt_service::Mutex inner;
    service.a->startTimer(10, &Service<TypeParam>::takesTheLock, &service);
    time.advance(1000);
    service.a->stopTimer(&service);  // not under the lock
    for (int i = 0; i < 2; ++i) {
        std::thread other([&] {
            std::lock_guard<fpt_service::Mutex> outer(service.lock);
            std::lock_guard<fpt_service::Mutex> nested(inner);
        });
        other.join();
        std::lock_guard<fpt_service::Mutex> outer(service.lock);
        std::lock_guard<fpt_service::Mutex> nested(inner);
    }
}

// Callbacks that start each other's timers take the two timer locks in both
// orders; the library fails the call that would close such a cycle.
TYPED_TEST(LockOrderTest, CallbacksCallingEachOthersTimersPass) {
    VirtualTime time;
    Service<TypeParam> service;
    service.a->startTimer(10, &Service<TypeParam>::startsBWhichStartsA, &service);
    time.advance(5000);
    service.a->stopTimer(&service);
    service.b->stopTimer(&service);
}

// A timer made where an ended one was (its lock at the same address) is a new
// timer: the orders of the old one are not its own. The ended timer's
// callback took the service's lock; the new one's stop under that lock
// passes.
TYPED_TEST(LockOrderTest, ATimerMadeWhereAnEndedOneWasHasNoneOfItsOrdersPasses) {
    VirtualTime time;
    fpt_service::Mutex lock;
    alignas(TypeParam) unsigned char place[sizeof(TypeParam)];
    auto* ended = new (place) TypeParam(true);
    ended->startTimer(10, &takesTheMutex, &lock);
    time.advance(1000);
    ended->~TypeParam();
    auto* made = new (place) TypeParam(true);
    {
        std::lock_guard<fpt_service::Mutex> hold(lock);
        made->stopTimer(&lock);
    }
    made->~TypeParam();
}

// ...and takes its own orders, though its stopper took the same one on the
// ended timer before: a stop under the service's lock, then the new timer's
// callback taking that lock, then the stop again, abort.
TYPED_TEST(LockOrderTest, ATimerMadeWhereAnEndedOneWasTakesItsOwnOrdersAborts) {
    EXPECT_DEATH(
            {
                VirtualTime time;
                fpt_service::Mutex lock;
                alignas(TypeParam) unsigned char place[sizeof(TypeParam)];
                auto* ended = new (place) TypeParam(true);
                {
                    std::lock_guard<fpt_service::Mutex> hold(lock);
                    ended->stopTimer(&lock);
                }
                ended->~TypeParam();
                auto* made = new (place) TypeParam(true);
                made->startTimer(10, &takesTheMutex, &lock);
                time.advance(1000);
                std::lock_guard<fpt_service::Mutex> hold(lock);
                made->stopTimer(&lock);
            },
            std::string(kCycle) + ".*held the mutex .*and waited for the lock of the " +
                    ".*held the lock of the .*and waited for the mutex");
}

// The check's edge cases among the service's own locks, each a body run
// under a VirtualTime: the ones that cannot deadlock on a device pass, the
// others abort naming the cycle.
struct OrderCase {
    const char* name;
    void (*body)();
    const char* report;  // null: passes
};

// A recursive mutex taken again by its holder does not wait for itself.
void recursiveMutexTakenAgainByItsHolder() {
    fpt_service::RecursiveMutex recursive;
    fpt_service::Mutex other;
    std::thread second([&] {
        std::lock_guard<fpt_service::RecursiveMutex> outer(recursive);
        std::lock_guard<fpt_service::Mutex> then(other);
    });
    second.join();
    std::lock_guard<fpt_service::RecursiveMutex> outer(recursive);
    std::lock_guard<fpt_service::RecursiveMutex> again(recursive);
    std::lock_guard<fpt_service::Mutex> then(other);
}

// A try-lock does not wait: holding one lock and trying another, against a
// thread taking them the other way, cannot deadlock; nor can a timed lock,
// which gives up.
void tryAndTimedLocksAgainstTheOtherOrder() {
    fpt_service::Mutex first;
    fpt_service::Mutex second;
    fpt_service::TimedMutex timed;
    std::thread other([&] {
        std::lock_guard<fpt_service::TimedMutex> c(timed);
        std::lock_guard<fpt_service::Mutex> a(second);
        std::lock_guard<fpt_service::Mutex> b(first);
    });
    other.join();
    std::lock_guard<fpt_service::Mutex> a(first);
    ASSERT_TRUE(second.try_lock());
    second.unlock();
    ASSERT_TRUE(timed.try_lock_for(std::chrono::milliseconds(0)));
    timed.unlock();
}

// Orders seen only in threads that never lived at once (the first joined
// before the second began) cannot meet.
void ordersOfThreadsThatNeverRanAtOnce() {
    fpt_service::Mutex first;
    fpt_service::Mutex second;
    std::thread before([&] { inOrder(first, second); });
    before.join();
    std::thread after([&] { inOrder(second, first); });
    after.join();
}

// The same two orders in threads that live at once abort, though they were
// taken one after the other.
void ordersOfThreadsAliveAtOnce() {
    fpt_service::Mutex first;
    fpt_service::Mutex second;
    std::thread before([&] { inOrder(first, second); });
    before.join();
    inOrder(second, first);
}

// Readers do not wait for readers: a reader holding the lock while it waits
// for a mutex, against a thread holding the mutex that reads too, passes; a
// writer among them aborts.
template <bool kWrite>
void readerAgainstAMutex() {
    fpt_service::SharedMutex shared;
    fpt_service::Mutex mutex;
    std::thread reader([&] {
        shared.lock_shared();
        mutex.lock();
        mutex.unlock();
        shared.unlock_shared();
    });
    reader.join();
    std::lock_guard<fpt_service::Mutex> hold(mutex);
    if (kWrite) {
        shared.lock();
        shared.unlock();
    } else {
        shared.lock_shared();
        shared.unlock_shared();
    }
}

// A try that succeeds holds the lock in the mode it asked for: a reader's
// try, holding the read-write lock while it waits for a mutex, against a
// thread holding the mutex that reads too, passes; a writer's try aborts.
template <bool kWrite>
void triedHoldAgainstAReader() {
    fpt_service::SharedMutex shared;
    fpt_service::Mutex mutex;
    std::thread tried([&] {
        ASSERT_TRUE(kWrite ? shared.try_lock() : shared.try_lock_shared());
        mutex.lock();
        mutex.unlock();
        if (kWrite) {
            shared.unlock();
        } else {
            shared.unlock_shared();
        }
    });
    tried.join();
    std::lock_guard<fpt_service::Mutex> hold(mutex);
    shared.lock_shared();
    shared.unlock_shared();
}

// One thread never deadlocks with itself: a thread taking two locks in both
// orders passes. Another thread alive beside it that takes one of those
// orders too closes the cycle with the first thread's other order.
template <bool kAnotherTakesOne>
void oneThreadsInversion() {
    fpt_service::Mutex first;
    fpt_service::Mutex second;
    std::thread both([&] {
        inOrder(first, second);
        inOrder(second, first);
    });
    both.join();
    if (kAnotherTakesOne) inOrder(first, second);
}

// A lock still held after an inner release orders what its holder takes
// next: a recursive mutex taken twice, or a read-write lock read twice by
// one thread, then let go once, against a thread taking the two the other
// way.
template <bool kReader>
void heldPastTheInnerRelease() {
    fpt_service::RecursiveMutex recursive;
    fpt_service::SharedMutex shared;
    fpt_service::Mutex other;
    std::thread second([&] {
        std::lock_guard<fpt_service::Mutex> first(other);
        if (kReader) {
            shared.lock();
            shared.unlock();
        } else {
            std::lock_guard<fpt_service::RecursiveMutex> then(recursive);
        }
    });
    second.join();
    if (kReader) {
        shared.lock_shared();
        shared.lock_shared();
        shared.unlock_shared();
    } else {
        recursive.lock();
        recursive.lock();
        recursive.unlock();
    }
    other.lock();
    other.unlock();
    if (kReader) {
        shared.unlock_shared();
    } else {
        recursive.unlock();
    }
}

// A lock made where an ended one was (pthread_mutex_destroy, then the same
// address) is a new lock: the orders of the old one are not its own, and
// the ones it takes are, though its holder took the same ones on the old
// lock before. Here a thread took the ended lock, then the other; the new
// lock is taken under the other.
void aLockMadeWhereAnEndedOneWasHasNoneOfItsOrders() {
    alignas(fpt_service::TimedMutex) unsigned char place[sizeof(fpt_service::TimedMutex)];
    fpt_service::Mutex other;
    auto* ended = new (place) fpt_service::TimedMutex;
    std::thread before([&] { inOrder(*ended, other); });
    before.join();
    ended->~TimedMutex();
    auto* made = new (place) fpt_service::TimedMutex;
    inOrder(other, *made);
    made->~TimedMutex();
}

// Here this thread took the ended lock, then the other, and takes the new
// lock, then the other, again; a thread alive beside it takes them the
// other way.
void aLockMadeWhereAnEndedOneWasTakesItsOwnOrders() {
    alignas(fpt_service::TimedMutex) unsigned char place[sizeof(fpt_service::TimedMutex)];
    fpt_service::Mutex other;
    auto* ended = new (place) fpt_service::TimedMutex;
    inOrder(*ended, other);
    ended->~TimedMutex();
    auto* made = new (place) fpt_service::TimedMutex;
    inOrder(*made, other);
    std::thread after([&] { inOrder(other, *made); });
    after.join();
    made->~TimedMutex();
}

const OrderCase kOrderCases[] = {
        {"RecursiveMutexTakenAgainByItsHolderPasses", recursiveMutexTakenAgainByItsHolder, nullptr},
        {"TryAndTimedLocksAgainstTheOtherOrderPass", tryAndTimedLocksAgainstTheOtherOrder, nullptr},
        {"OrdersOfThreadsThatNeverRanAtOncePass", ordersOfThreadsThatNeverRanAtOnce, nullptr},
        {"OrdersOfThreadsAliveAtOnceAbort", ordersOfThreadsAliveAtOnce,
         ".*thread \".*\" held the mutex first taken at [^\n]* and waited for the mutex first "
         "taken at "},
        {"ReadersAgainstAMutexPass", readerAgainstAMutex<false>, nullptr},
        {"AWriterAgainstAMutexAborts", readerAgainstAMutex<true>,
         ".*the read-write lock first taken at [^\n]* for writing"},
        {"ATriedReaderAgainstAReaderPasses", triedHoldAgainstAReader<false>, nullptr},
        {"ATriedWriterAgainstAReaderAborts", triedHoldAgainstAReader<true>,
         ".*held the read-write lock first taken at [^\n]* for writing and waited for the mutex"},
        {"OneThreadsOwnInversionPasses", oneThreadsInversion<false>, nullptr},
        {"AnotherThreadTakingOneOfAThreadsInversionAborts", oneThreadsInversion<true>,
         ".*\n  1\\. thread .* held the mutex .*\n  2\\. thread .* held the mutex "},
        {"ARecursiveMutexHeldPastItsInnerReleaseAborts", heldPastTheInnerRelease<false>,
         ".*held the mutex .*and waited for the mutex .*held the mutex .*and waited for the mutex"},
        {"AReadLockHeldPastItsInnerReleaseAborts", heldPastTheInnerRelease<true>,
         ".*held the read-write lock first taken at [^\n]* for reading and waited for the mutex"},
        {"ALockMadeWhereAnEndedOneWasHasNoneOfItsOrdersPasses",
         aLockMadeWhereAnEndedOneWasHasNoneOfItsOrders, nullptr},
        // Both locks named by where they were first taken: the new lock by
        // its own first take, not left unknown.
        {"ALockMadeWhereAnEndedOneWasTakesItsOwnOrdersAborts",
         aLockMadeWhereAnEndedOneWasTakesItsOwnOrders,
         ".*held the mutex first taken at [^\n]* and waited for .*"
         "held the mutex first taken at [^\n]* and waited for "},
};

class LockOrder : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { threadSafeDeathTestsWherePossible(); }
};

TEST_P(LockOrder, OfTheServicesOwnLocks) {
    const OrderCase& order = kOrderCases[GetParam()];
    if (order.report == nullptr) {
        VirtualTime time;
        order.body();
        return;
    }
    EXPECT_DEATH(
            {
                VirtualTime time;
                order.body();
            },
            std::string(kCycle) + order.report);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockOrder,
                         ::testing::Range(0, static_cast<int>(sizeof(kOrderCases) /
                                                              sizeof(kOrderCases[0]))),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(kOrderCases[info.param].name);
                         });

}  // namespace
}  // namespace fpt_test
