// Where the service made a call, as a report shows it: a few raw return
// addresses taken at an event (cheap: no symbol is looked at then), turned
// into the service's own frames only when a report is printed. The frames
// shown are the first ones outside the library, the kit and the C and C++
// runtimes, each "function (file:line)" where the program has debug
// information and elfutils' libdw is built in, else the function's exported
// name or module+offset. Includes nothing of the kit's.
#ifndef FINGERPRINT_TIMER_TESTING_CALL_SITES_H
#define FINGERPRINT_TIMER_TESTING_CALL_SITES_H

#include <string>

namespace fpt_sites {

constexpr int kFrames = 24;

// Return addresses, the innermost first.
struct Frames {
    void* pc[kFrames];
    int count = 0;
};

// The calling thread's stack, from the frame that returns to `caller` (the
// code that called the kit's hook) outwards; the whole stack if `caller`
// is null or not on it; at most `most` frames (the unwinder's cost is per
// frame). Any thread; takes no lock, looks at no symbol.
Frames capture(const void* caller = nullptr, int most = kFrames);

// Enough frames to reach the service's from inside a hook of the kit.
constexpr int kFewFrames = 12;

// A single return address as a one-frame stack.
Frames single(const void* pc);

// Up to `most` of the service's frames, innermost first, joined by " < ":
// "stopUnderLock (failure_report_test.cpp:57) < lambda (failure_report_test.cpp:80)".
// "an unknown place" if none is the service's. Any thread; symbolises, so
// only for a report.
std::string serviceSite(const Frames& frames, int most = 3);

// The first of the service's frames alone, or "" if none is.
std::string firstServiceFrame(const Frames& frames);

// Whether frames get their file and line (libdw built in and loaded).
// Loads it: for a report, or a test that needs to know. Any thread.
bool linesKnown();

// Loads the unwinder, so that the first capture inside a hook allocates
// nothing. Any thread.
void prepare();

}  // namespace fpt_sites

#endif
