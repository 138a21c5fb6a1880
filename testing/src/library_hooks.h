// The hooks: what the library's references to its imports call while a
// VirtualTime lives. Each turns a call into the virtual kernel's (clocks,
// descriptors, workers) and reports its synchronisation to the sync-event
// stream, naming no observer. Which slots they take is one table, bound
// through the binding owner.
#ifndef FINGERPRINT_TIMER_TESTING_LIBRARY_HOOKS_H
#define FINGERPRINT_TIMER_TESTING_LIBRARY_HOOKS_H

namespace fpt_virtual {

// Points the library's imports at the hooks and its callers' slots at the
// entry wrappers, until restoreVirtualTimeBindings(). 0, or -1 with a reason
// in `why`. VirtualTime's thread, before virtual time starts.
int bindLibraryHooks(const char** why);

// The hook that replaces `import`, one of the library's imports, or null if
// the kit leaves it alone: for a class of the test's own whose calls the kit
// must see. Any thread.
void* hookOf(const char* import);

}  // namespace fpt_virtual

#endif
