// The one owner of the kit's bindings: every feature that stands between the
// library and its callers asks here, "these symbols, in these modules, to
// these functions", and the VirtualTime's bindings are put back here when it
// goes. Also the calls the kit forwards to, found once. Calls only the
// loader and the kit's abort.
#ifndef FINGERPRINT_TIMER_TESTING_BINDING_H
#define FINGERPRINT_TIMER_TESTING_BINDING_H

#include <pthread.h>
#include <stddef.h>
#include <sys/epoll.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

struct itimerspec;

namespace fpt_virtual {

// A slot to point elsewhere: the name its relocation gives, and what it
// should reach. `original` is filled in for the library's own definitions.
struct Slot {
    const char* symbol;  // e.g. "clock_gettime", or a mangled entry point
    void* replacement;
    void* original = nullptr;  // the library's definition, or null if none
    // kEveryOtherModule: bound in a module only if it also has a slot for
    // this symbol (a lock only with its release), or null.
    const char* onlyWith = nullptr;
};

enum class Modules {
    // The library's own references to what it imports (its PLT and GOT).
    kTheLibrarysImports,
    // Every other loaded module's references to the library's definitions
    // (PLT, GOT, absolute data slots such as a derived class's vtable), and
    // the first `vtableSlots` entries of the library's vtables named in
    // `vtables` that hold one of the originals.
    kCallersOfTheLibrary,
    // Every other loaded module's references to the named libc calls (the
    // test program, the C++ runtime, the libraries loaded): their PLT and GOT
    // slots. Not the C library itself, the loader, or a sanitizer's runtime,
    // whose own calls must stay theirs.
    kEveryOtherModule,
};

enum class Lifetime {
    kVirtualTime,  // put back by restoreVirtualTimeBindings()
    kProcess,      // never put back: bound at load, before any other binding
};

struct Binding {
    Modules modules;
    Lifetime lifetime;
    Slot* slots;
    size_t count;
    const char* const* vtables = nullptr;
    size_t vtableCount = 0;
    size_t vtableSlots = 0;
};

// Binds as asked. Returns the number of slots rebound, or -1 with a reason in
// `why` (the library not loaded, its relocations unreadable, a page that
// cannot be made writable), having put back what it bound. One thread at a
// time (VirtualTime's, or the program's load); calls in progress meanwhile go
// on through the old value, later ones the new.
int bind(const Binding& binding, const char** why);

// Puts back every slot bound for the VirtualTime, the latest first, so that a
// slot bound twice ends with its first value. VirtualTime's thread.
void restoreVirtualTimeBindings();

// A handle on the loaded libfingerprint_timer.so, for dlsym of its own
// definitions (dlclose it after), or null if it is not loaded.
void* openLibrary();

// The first definition of `name` in the process, as the library's own
// references would bind (a test's interposed calls or a sanitizer's
// interceptors come first); aborts if there is none.
void* firstDefinition(const char* name);
// The same, or null where the C library has no such call (an older one).
void* definitionIfAny(const char* name);

// The calls the kit makes where the library's references would have gone:
// each the firstDefinition of its name, found by resolveRealCalls().
struct RealCalls {
    int (*clock_gettime)(clockid_t, struct timespec*);
    int (*timerfd_create)(int, int);
    int (*timerfd_settime)(int, int, const struct itimerspec*, struct itimerspec*);
    int (*timerfd_gettime)(int, struct itimerspec*);
    int (*epoll_create)(int);
    int (*epoll_ctl)(int, int, int, struct epoll_event*);
    int (*epoll_wait)(int, struct epoll_event*, int, int);
    ssize_t (*read)(int, void*, size_t);
    int (*close)(int);
    int (*eventfd)(unsigned int, int);
    int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    int (*pthread_mutex_lock)(pthread_mutex_t*);
    int (*pthread_mutex_trylock)(pthread_mutex_t*);
    int (*pthread_mutex_timedlock)(pthread_mutex_t*, const struct timespec*);
    // The timed locks on a named clock (glibc 2.30, bionic API level 30) and
    // on the monotonic clock (bionic API level 28): null where the C library
    // has none.
    int (*pthread_mutex_clocklock)(pthread_mutex_t*, clockid_t, const struct timespec*);
    int (*pthread_mutex_timedlock_monotonic_np)(pthread_mutex_t*, const struct timespec*);
    int (*pthread_mutex_unlock)(pthread_mutex_t*);
    int (*pthread_mutex_init)(pthread_mutex_t*, const pthread_mutexattr_t*);
    int (*pthread_mutex_destroy)(pthread_mutex_t*);
    int (*pthread_join)(pthread_t, void**);
    int (*pthread_detach)(pthread_t);
    int (*usleep)(useconds_t);
    // The rest of the process's thread calls, taken while it is explored.
    int (*pthread_cond_wait)(pthread_cond_t*, pthread_mutex_t*);
    int (*pthread_cond_timedwait)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    // Null where the C library has none.
    int (*pthread_cond_clockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                                  const struct timespec*);
    int (*pthread_cond_signal)(pthread_cond_t*);
    int (*pthread_cond_broadcast)(pthread_cond_t*);
    int (*sched_yield)();
    int (*nanosleep)(const struct timespec*, struct timespec*);
    int (*clock_nanosleep)(clockid_t, int, const struct timespec*, struct timespec*);
    unsigned int (*sleep)(unsigned int);
};

// Written once, by resolveRealCalls, before the first binding; read anywhere.
extern RealCalls gReal;

// Finds every RealCalls entry; later calls do nothing. VirtualTime's thread.
void resolveRealCalls();

}  // namespace fpt_virtual

#endif
