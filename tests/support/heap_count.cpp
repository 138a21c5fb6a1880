#include "heap_count.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#include "fault_injection.h"
#include "fingerprint_timer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FPT_HEAP_COUNT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
        __has_feature(memory_sanitizer)
#define FPT_HEAP_COUNT 0
#endif
#endif
#ifndef FPT_HEAP_COUNT
#define FPT_HEAP_COUNT 1
#endif

namespace heap {
namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::TimeoutData;

std::atomic<int64_t> gLive{0};

}  // namespace

bool counting() { return FPT_HEAP_COUNT != 0; }
int64_t liveRecords() { return gLive.load(); }

}  // namespace heap

#if FPT_HEAP_COUNT
// Every block carries a header that says whether it was counted, so that the
// unsized delete (what a compiler without sized deallocation emits) uncounts
// it too. 16 bytes keep the block aligned for any fundamental type. The other
// forms of new and delete (nothrow, arrays) call these.
namespace {

constexpr size_t kHeader = 16;
constexpr uint32_t kCounted = 0x7ec0bd5u;

void* allocate(size_t size, const void* caller) {
    char* block = static_cast<char*>(malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    const bool counted = size == sizeof(heap::TimeoutData) && fault::calledFromLibrary(caller);
    *reinterpret_cast<uint32_t*>(block) = counted ? kCounted : 0;
    if (counted) heap::gLive.fetch_add(1);
    return block + kHeader;
}

void release(void* pointer) {
    if (pointer == nullptr) return;
    char* block = static_cast<char*>(pointer) - kHeader;
    if (*reinterpret_cast<uint32_t*>(block) == kCounted) heap::gLive.fetch_sub(1);
    free(block);
}

}  // namespace

void* operator new(size_t size) {
    void* pointer = allocate(size, __builtin_return_address(0));
    if (pointer == nullptr) abort();  // built without exceptions: nothing to throw
    return pointer;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, __builtin_return_address(0));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, __builtin_return_address(0));
}
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
#endif
