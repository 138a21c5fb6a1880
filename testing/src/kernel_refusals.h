// Refusals of the library's calls on the virtual kernel, on a test's choice:
// one policy, installed by the kit's own explorer, that the hooks ask before
// each refusable call while virtual time is on. Internal to the kit (its
// explorer and its own tests); a service's tests have no use for it. Calls
// nothing but the installed policy.
#ifndef FINGERPRINT_TIMER_TESTING_KERNEL_REFUSALS_H
#define FINGERPRINT_TIMER_TESTING_KERNEL_REFUSALS_H

namespace fpt_virtual {

// The calls a policy may refuse, as the library makes them.
enum class Refusable {
    kTimerfdCreate,
    kTimerfdSettime,
    kTimerfdGettime,
    kEpollCtl,
    kEpollWait,
    kEventfd,
    kRead,
    kPthreadCreate,
};

// Asked on the thread making the call, before the call reaches the kernel:
// the errno to refuse it with, or 0 to let it through. `fd` is the descriptor
// the call is on (the event-wait descriptor for epoll_ctl and epoll_wait), -1
// for the creations. It must not block or call the library.
using RefusalPolicy = int (*)(Refusable call, int fd);

// Installs `policy`; null removes it. Between controlled runs, from the
// test's thread.
void setRefusalPolicy(RefusalPolicy policy);

// The policy's answer, 0 when none is installed (one load). Any thread.
int refusalOf(Refusable call, int fd);

}  // namespace fpt_virtual

#endif
