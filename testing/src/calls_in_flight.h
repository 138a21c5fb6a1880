// The library's public calls from threads other than its workers, counted
// from entry to return, so that time moves only while none is in flight.
#ifndef FINGERPRINT_TIMER_TESTING_CALLS_IN_FLIGHT_H
#define FINGERPRINT_TIMER_TESTING_CALLS_IN_FLIGHT_H

namespace fpt_virtual {

// Points every caller of the library's entry points at a counting wrapper:
// the slots through which the other loaded modules call them (PLT, GOT, and
// the vtables of classes they derive) and the library's own vtables. Undone
// with the imports, by restoreLibraryImports. 0, or -1 with a reason in `why`.
// VirtualTime's thread, before virtual time starts.
int wrapLibraryEntries(const char** why);

}  // namespace fpt_virtual

#endif
