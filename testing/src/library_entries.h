// The library's public entry points as its callers reach them: a wrapper of
// each reports the call entered and left to the sync-event stream and
// forwards to the library's definition, each first refusing a forked child
// (fork_check.h). Calls only the stream and the fork check.
#ifndef FINGERPRINT_TIMER_TESTING_LIBRARY_ENTRIES_H
#define FINGERPRINT_TIMER_TESTING_LIBRARY_ENTRIES_H

#include "binding.h"

namespace fpt_virtual {

// The binding of every caller's slots of the entry points (PLT, GOT, the
// vtables of classes they derive, and the library's own vtables) to the
// wrappers, for the VirtualTime's life. VirtualTime's thread.
Binding libraryEntries();

}  // namespace fpt_virtual

#endif
