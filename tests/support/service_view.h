// What a HAL service sees of a timer from outside: its dump, its worker's
// name, the flags of its descriptors.
#ifndef FINGERPRINT_TIMER_TEST_SERVICE_VIEW_H
#define FINGERPRINT_TIMER_TEST_SERVICE_VIEW_H

#include <sys/types.h>

#include <mutex>
#include <string>

#include "fingerprint_timer.h"

namespace fpt_test {

// The text a timer's dump() writes, through a pipe. Any thread may take one
// (a callback too) while another reads the latest.
class DumpCapture {
  public:
    std::string of(aidl::vendor::oakra::hardware::biometrics::fingerprint::Timer* timer);
    std::string text();

  private:
    std::mutex mMutex;
    std::string mText;  // guarded by mMutex
};

// The name of a thread of this process (its /proc comm), or "" if none.
std::string threadComm(pid_t tid);
// How "%p" prints a pointer.
std::string pointerText(const void* pointer);
// Whether a descriptor is open with FD_CLOEXEC set.
bool closesOnExec(int fd);

}  // namespace fpt_test

#endif
