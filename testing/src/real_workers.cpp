// The library's pthread_create and epoll_wait are bound to the kit's hooks
// when the test program starts, before any timer can, and stay bound: a
// worker is known from its creation, not from its name or its state in /proc.
#include "real_workers.h"

#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "library_binding.h"
#include "virtual_kernel.h"

namespace fpt_virtual {

namespace {

enum State { kStarting, kWaiting, kAwake };

struct RealWorker {
    void* (*start)(void*);
    void* arg;
    pid_t tid;  // 0 until the worker runs
    State state;
};

std::mutex gRealMutex;
std::condition_variable gRealChanged;  // any change below
std::vector<RealWorker*> gReal;        // the live ones; guarded by gRealMutex
thread_local RealWorker* tReal = nullptr;

void setState(RealWorker* worker, State state) {
    std::lock_guard<std::mutex> lock(gRealMutex);
    worker->state = state;
    gRealChanged.notify_all();
}

void* runRealWorker(void* arg) {
    auto* self = static_cast<RealWorker*>(arg);
    {
        std::lock_guard<std::mutex> lock(gRealMutex);
        self->tid = static_cast<pid_t>(syscall(SYS_gettid));
        gRealChanged.notify_all();
    }
    tReal = self;
    void* result = self->start(self->arg);
    tReal = nullptr;
    std::lock_guard<std::mutex> lock(gRealMutex);
    gReal.erase(std::find(gReal.begin(), gReal.end(), self));
    // malloc, not new: the suite counts the library's heap blocks by size.
    free(self);
    gRealChanged.notify_all();
    return result;
}

// Bound once, at load: the two calls only, for the life of the process.
struct BindAtLoad {
    BindAtLoad() {
        resolveForwarding();
        size_t count = 0;
        const Import* all = imports(&count);
        std::vector<Import> two;
        for (size_t i = 0; i < count; ++i) {
            const char* name = all[i].name;
            if (strcmp(name, "pthread_create") == 0 || strcmp(name, "epoll_wait") == 0) {
                two.push_back(all[i]);
            }
        }
        const char* why = nullptr;
        // Not loaded: the VirtualTime says so when it is made.
        if (bindLibraryImports(two.data(), two.size(), &why) >= 0) keepLibraryImports();
    }
};
const BindAtLoad gBindAtLoad;

}  // namespace

int createRealWorker(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                     void* arg, CreateCall forward) {
    auto* worker = static_cast<RealWorker*>(malloc(sizeof(RealWorker)));
    if (worker == nullptr) return forward(thread, attr, start, arg);
    *worker = {start, arg, 0, kStarting};
    std::lock_guard<std::mutex> lock(gRealMutex);
    gReal.push_back(worker);
    const int error = forward(thread, attr, runRealWorker, worker);
    if (error != 0) {
        gReal.pop_back();
        free(worker);
    }
    return error;
}

int waitOnRealTime(int epfd, struct epoll_event* events, int maxEvents, int timeout,
                   WaitCall forward) {
    RealWorker* self = tReal;
    if (self == nullptr || timeout >= 0) return forward(epfd, events, maxEvents, timeout);
    setState(self, kWaiting);
    const int result = forward(epfd, events, maxEvents, timeout);
    setState(self, kAwake);
    return result;
}

int realWorkerRunning() {
    const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealWorkerEndMs);
    std::unique_lock<std::mutex> lock(gRealMutex);
    for (;;) {
        if (gReal.empty()) return 0;
        const RealWorker* found = nullptr;
        for (const RealWorker* worker : gReal) {
            if (worker->state != kAwake && worker->tid != 0) found = worker;
        }
        if (found != nullptr) return found->tid;
        if (gRealChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            // Neither ending nor waiting again: in a callback, or not yet run.
            return gReal.front()->tid != 0 ? gReal.front()->tid : -1;
        }
    }
}

}  // namespace fpt_virtual
