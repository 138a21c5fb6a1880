/*
 * Looks at a timer and its threads through the kernel: a pipe takes the dump, /proc gives a
 * thread's name, and fcntl gives a descriptor's flags.
 */
#include "service_view.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>

namespace fpt_test {

std::string DumpCapture::of(aidl::vendor::oakra::hardware::biometrics::fingerprint::Timer* timer) {
    int fds[2];
    // The dump is written before anything is read, so a full non-blocking pipe fails the write
    // instead of hanging the test.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return "";
    timer->dump(fds[1]);
    // With the write end closed, read returns 0 after the last byte.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    std::lock_guard<std::mutex> lock(mMutex);
    mText = text;
    return text;
}

std::string DumpCapture::text() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mText;
}

std::string threadComm(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::string pointerText(const void* pointer) {
    char text[32];
    snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

bool closesOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace fpt_test
