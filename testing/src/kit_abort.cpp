// The kit's abort: the one place its messages are printed.
#include "kit_abort.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "call_sites.h"
#include "fingerprint_timer.h"
#include "report_names.h"

namespace fpt_virtual {

namespace {
std::atomic<FailPreface> gPreface{nullptr};
std::atomic<FailAppendix> gAppendix{nullptr};
}  // namespace

void setFailPreface(FailPreface preface) { gPreface.store(preface); }
void setFailAppendix(FailAppendix appendix) { gAppendix.store(appendix); }

// Variadic and printf-like, so that the compiler checks each message's
// arguments against its format.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void fail(const char* format, ...) {
    char message[4096];
    va_list args;
    va_start(args, format);
    // Cut at the buffer's end if longer; the process ends either way.
    static_cast<void>(vsnprintf(message, sizeof(message), format, args));
    va_end(args);
    if (const FailPreface preface = gPreface.load(); preface != nullptr) preface();
    static_cast<void>(fprintf(stderr, "VirtualTime: %s\n", message));
    static_cast<void>(fflush(stderr));
    if (const FailAppendix appendix = gAppendix.load(); appendix != nullptr) appendix();
    abort();
}

namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::AlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::Timer;

// The mode is set at construction and read without a lock, as the
// library's own dump does; a member pointer named through a subclass
// reaches it.
struct Mode : Timer {
    static bool single(const Timer* timer) { return timer->*(&Mode::mSingleMode); }
};

}  // namespace

ThreadName::ThreadName(pthread_t thread) {
    static_cast<void>(snprintf(text, sizeof(text), "%s", fpt_names::threadName(thread).c_str()));
}

TimerName::TimerName(const void* timer) : mTimer(timer) {
    const auto* t = static_cast<const Timer*>(timer);
    // Told apart as dump tells them; a subclass of a variant is named by it.
    mVariant = dynamic_cast<const AlarmTimer*>(t) != nullptr      ? "AlarmTimer"
               : dynamic_cast<const NonAlarmTimer*>(t) != nullptr ? "NonAlarmTimer"
                                                                  : "Timer";
    mSingle = Mode::single(t);
}

const char* TimerName::text() const {
    if (mTimer == nullptr) return mText;
    static_cast<void>(snprintf(mText, sizeof(mText), "%s (%s, %s mode)",
                               fpt_names::timerLabel(mTimer).c_str(), mVariant,
                               mSingle ? "single" : "list"));
    return mText;
}

namespace {
thread_local CallInside tCallInside;
std::atomic<const char*> gNotVirtualHint{nullptr};
}  // namespace

void setNotVirtualHint(const char* hint) { gNotVirtualHint.store(hint); }

CallInside* callInside() { return &tCallInside; }

CallName::CallName(const CallInside& call) {
    const std::string site =
            call.site != nullptr
                    ? ", called at " + fpt_sites::serviceSite(fpt_sites::single(call.site), 1)
                    : std::string();
    if (call.timer == nullptr) {
        static_cast<void>(snprintf(text, sizeof(text), "%s%s", call.what, site.c_str()));
    } else if (call.whole) {
        static_cast<void>(snprintf(text, sizeof(text), "%s on %s%s", call.what,
                                   TimerName(call.timer).text(), site.c_str()));
    } else {
        static_cast<void>(snprintf(text, sizeof(text), "%s %s%s", call.what,
                                   fpt_names::timerLabel(call.timer).c_str(), site.c_str()));
    }
}

void failNotVirtual(const char* call, const char* kind, int fd) {
    const char* hint = gNotVirtualHint.load();
    fail("%s on %s %d, which was not made on virtual time: a timer built before the VirtualTime "
         "is used under it, or one whose own code made it (in %s)%s",
         call, kind, fd, CallName(tCallInside).text, hint != nullptr ? hint : "");
}

}  // namespace fpt_virtual
