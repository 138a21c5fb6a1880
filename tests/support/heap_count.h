// Timeout records alive on the heap. The test executable replaces the global
// operator new and delete and counts the TimeoutData-sized blocks that the
// library's own code allocates and has not released, so that a record the
// library loses shows in the plain build, not only under the leak checkers.
#ifndef FINGERPRINT_TIMER_TEST_HEAP_COUNT_H
#define FINGERPRINT_TIMER_TEST_HEAP_COUNT_H

#include <stdint.h>

namespace heap {

// False where a sanitizer's runtime owns operator new and delete (its leak
// checker covers what the count would); the count is then always 0.
bool counting();
// Live TimeoutData-sized blocks allocated by the library.
int64_t liveRecords();

}  // namespace heap

#endif
