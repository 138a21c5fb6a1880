// The one refusal policy, if a test installed one.
#include "kernel_refusals.h"

#include <atomic>

namespace fpt_virtual {

namespace {

std::atomic<RefusalPolicy> gPolicy{nullptr};

}  // namespace

void setRefusalPolicy(RefusalPolicy policy) { gPolicy.store(policy, std::memory_order_release); }

int refusalOf(Refusable call, int fd) {
    const RefusalPolicy policy = gPolicy.load(std::memory_order_acquire);
    return policy == nullptr ? 0 : policy(call, fd);
}

}  // namespace fpt_virtual
