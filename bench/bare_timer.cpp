// The bare descriptor the floors and the bare loops use.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "bench_common.h"

namespace bench {

// Pairs one non-blocking monotonic timer descriptor with the epoll descriptor that watches it:
// armAfter sets an absolute expiry, and waitAndRead then blocks until it comes and consumes it.
BareTimerFd::BareTimerFd()
    : timerFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK)),
      epollFd(epoll_create(4)) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = timerFd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &event);
}

BareTimerFd::~BareTimerFd() {
    close(timerFd);
    close(epollFd);
}

int64_t BareTimerFd::armAfter(const struct timespec& now, time_t seconds) {
    struct itimerspec value = {};
    value.it_value.tv_sec = now.tv_sec + seconds;
    value.it_value.tv_nsec = now.tv_nsec;
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &value, nullptr);
    // The same absolute expiry as one number, comparable with nowNs(): now at 5 s 300 ns and 1
    // second gives 6000000300.
    return static_cast<int64_t>(value.it_value.tv_sec) * 1000000000 + value.it_value.tv_nsec;
}

bool BareTimerFd::waitAndRead() {
    struct epoll_event events[4];
    int count;
    do {
        count = epoll_wait(epollFd, events, 4, -1);
    } while (count < 1 && errno == EINTR);
    uint64_t expirations;
    // The read clears the expiry; left unread, the level-triggered descriptor would make the next
    // wait return at once.
    return read(timerFd, &expirations, sizeof(expirations)) >= 0;
}

void sleepUntilNs(int64_t ns) {
    const struct timespec at = {static_cast<time_t>(ns / 1000000000),
                                static_cast<long>(ns % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

}  // namespace bench
