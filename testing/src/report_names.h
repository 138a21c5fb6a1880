// How every report of the kit names what it speaks of, in the service's
// words, the same in every report and on every replay:
// - an object the test named (nameInReports) by that name;
// - a timer otherwise by where it was made ("the NonAlarmTimer made at
//   Service::Service() (service_test.cpp:40)"), its lock as "the lock of"
//   the timer;
// - a mutex, read-write lock or condition variable otherwise by where the
//   service first used it under this VirtualTime;
// - a thread by the name the test gave it (nameThreadInReports, else
//   pthread_setname_np), else by a
//   stable name: the one the exploration gives it (the body, t0, t1 ... in
//   order of creation), "worker of <its timer>" for a timer's worker, "the
//   test's thread" for the VirtualTime's, else "thread #n" in the order the
//   reports first name them.
// At events only raw addresses and records are kept; names are made when a
// report is printed. Also an observer of the sync-event stream's threads.
#ifndef FINGERPRINT_TIMER_TESTING_REPORT_NAMES_H
#define FINGERPRINT_TIMER_TESTING_REPORT_NAMES_H

#include <pthread.h>

#include <string>

#include "sync_events.h"

namespace fpt_names {

// Starts afresh for a new VirtualTime: first uses, timers and thread
// records are forgotten (names the test gave objects are kept). The
// calling thread is the test's. VirtualTime's thread, before attaching.
void fresh();
fpt_sync::Observer* threadNames();

// The test's name for `object` (nameInReports). Any thread.
void give(const void* object, const char* name);

// A timer was made by code that returns to `site` (a few frames kept, for
// a timer made inside std::make_unique) as a `variant` ("NonAlarmTimer").
// Drops a name given to an earlier object at its address. Any thread,
// inside the constructor's outermost call; a backtrace, and the names' lock
// briefly.
void timerMade(const void* timer, const char* variant, const void* site);

// `object` was first used here, in code that returns to `caller`: keeps the
// stack if it is the object's first use under this VirtualTime. Any thread;
// a backtrace the first time, else one look-up under the names' lock.
void firstUse(const void* object, const void* caller);

// `object` was destroyed: one made at its address later is used afresh.
// Any thread.
void ended(const void* object);

// The timer whose lock `mutex` would be (only meaningful for a timer's lock).
const void* timerOfLock(const void* mutex);

enum class Object { kMutex, kRwlock, kCond, kTimerLock };

// Labels, made for a report. Any thread; symbolise.
std::string timerLabel(const void* timer);
std::string objectLabel(const void* object, Object kind);

// The calling thread's stable name where nothing else names it (the body of
// an exploration). Any thread.
void adopt(const char* stable);
// The calling thread is ending where the stream does not say so (the
// body's): its name is kept for the reports after it. Any thread.
void leaving();
// A thread's name; `thread` is alive, or one the stream announced. Any
// thread.
std::string threadName(pthread_t thread);
// The name of a thread announced as `key` (before or after it started).
std::string threadNameOfKey(fpt_sync::ThreadKey key);

// The calling thread's record, which names it for as long as this
// VirtualTime lives even once its handle or key is reused by a later
// thread: for a listener that keeps its own record of the thread. Any
// thread; the names' lock briefly.
using ThreadRecordRef = const void*;
ThreadRecordRef ownRecord();
std::string threadNameOf(ThreadRecordRef record);
// The test's name for the calling thread (nameThreadInReports), for this
// VirtualTime's life. Any thread.
void giveThread(const char* name);

}  // namespace fpt_names

#endif
