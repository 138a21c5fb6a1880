#include "timer_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/timerfd.h>

#include <fstream>
#include <string>

namespace fpt_test {

template <class Variant>
int64_t Probe<Variant>::remainingMs() {
    struct itimerspec value = {};
    pthread_mutex_lock(&mLock);
    timerfd_gettime(mTimerFd, &value);
    pthread_mutex_unlock(&mLock);
    return static_cast<int64_t>(value.it_value.tv_sec) * 1000 + value.it_value.tv_nsec / 1000000;
}
template class Probe<NonAlarmTimer>;
template class Probe<AlarmTimer>;

void Hit::callback(void* self) {
    Hit* hit = static_cast<Hit*>(self);
    if (hit->calls.load() == 0) hit->firedMs = hit->clock();
    hit->onCallerThread = pthread_equal(pthread_self(), hit->caller) != 0;
    hit->calls.fetch_add(1);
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
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int fdinfoClockId(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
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
