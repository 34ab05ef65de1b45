#include "AllocationControl.h"

#include <ReplacedAllocation.h>

#include <atomic>

namespace allocation_control {

namespace {

std::atomic<std::size_t> s_allocations{0};
std::atomic<std::size_t> s_deallocations{0};
// How many allocations are left up to and including the one that fails; 0 when none is to fail.
std::atomic<std::size_t> s_failCountdown{0};

} // namespace

std::size_t allocationCount() noexcept {
    return s_allocations.load(std::memory_order_relaxed);
}

std::size_t deallocationCount() noexcept {
    return s_deallocations.load(std::memory_order_relaxed);
}

void failNthAllocation(std::size_t n) noexcept {
    s_failCountdown.store(n, std::memory_order_relaxed);
}

bool failurePending() noexcept {
    return s_failCountdown.load(std::memory_order_relaxed) != 0;
}

} // namespace allocation_control

namespace velmora_bridge::test_support {

// Counts every allocation, of every form, and says whether it is the one that has to fail.
bool beforeAllocation(AllocationForm /*form*/) noexcept {
    using namespace allocation_control;
    s_allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t left = s_failCountdown.load(std::memory_order_relaxed);
    while (left != 0 &&
           !s_failCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left == 1;
}

void beforeRelease(void* /*block*/) noexcept {
    allocation_control::s_deallocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace velmora_bridge::test_support
