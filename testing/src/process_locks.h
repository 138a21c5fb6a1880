// The hooks of the process's own locks: while a VirtualTime lives, every
// other module's pthread mutex and read-write lock calls (so std::mutex,
// std::recursive_mutex, std::timed_mutex, std::shared_mutex) reach the kit,
// which reports them to the sync-event stream and forwards them to what the
// module's reference would bind to. Calls the binding owner and the stream.
#ifndef FINGERPRINT_TIMER_TESTING_PROCESS_LOCKS_H
#define FINGERPRINT_TIMER_TESTING_PROCESS_LOCKS_H

namespace fpt_virtual {

// Points every other module's lock calls at the hooks, until
// restoreVirtualTimeBindings(). 0, or -1 with a reason in `why`.
// VirtualTime's thread, before virtual time starts.
int bindProcessLocks(const char** why);

// The kit's own locks, which the program's slots send through the hooks as
// well (the kit is linked into the program): a lock named here is forwarded
// unreported, so that no observer sees the kit's own orders nor is called
// back from its own lock. At most kKitLocks of them. At the program's load
// (a static object's constructor), one at a time.
constexpr int kKitLocks = 8;
void kitsOwnLock(const void* lock);
struct KitsOwnLock {
    explicit KitsOwnLock(const void* lock) { kitsOwnLock(lock); }
};

// Where the lock call now reported on this thread was made (the return
// address into its caller), noted by the hooks: for an observer's account of
// it. The library's hooks note theirs too. Any thread.
void noteLockCaller(const void* caller);
const void* lockCaller();

// While one lives on a thread, that thread's lock calls are forwarded
// unreported: for an observer that takes locks of the runtime's (an unwinder
// for a backtrace, say) while it handles a report. Nests.
class Unreported {
  public:
    Unreported();
    ~Unreported();
    Unreported(const Unreported&) = delete;
    Unreported& operator=(const Unreported&) = delete;
};

}  // namespace fpt_virtual

#endif
