#ifndef VELMORA_BRIDGE_TESTS_ALLOCATION_CONTROL_H
#define VELMORA_BRIDGE_TESTS_ALLOCATION_CONTROL_H

#include <cstddef>

// An executable that links AllocationControl.cpp and the shared replacements of operator new and
// delete (ReplacedAllocation.h: every form, for the whole process and every library in it, from
// malloc and back to free, so that the sanitizers' allocators still see every block) counts every
// allocation and deallocation, and can be told to make one chosen allocation fail. All functions
// may be called from any thread.
namespace allocation_control {

// Allocations asked for since the process started, failed ones included.
std::size_t allocationCount() noexcept;

// Non-null blocks given back since the process started.
std::size_t deallocationCount() noexcept;

// Makes the nth allocation from now (n >= 1), on whatever thread it happens, fail: the throwing
// forms throw std::bad_alloc, the nothrow forms return null. Only that one fails; the ones after it
// succeed again. n == 0 cancels a failure that has not happened yet.
void failNthAllocation(std::size_t n) noexcept;

// Whether a failure set up by failNthAllocation is still to come.
bool failurePending() noexcept;

// Counts the allocations and deallocations made since it was constructed.
class AllocationCounter {
public:
    AllocationCounter() noexcept
        : m_allocationsAtStart(allocationCount()), m_deallocationsAtStart(deallocationCount()) {}

    std::size_t allocations() const noexcept { return allocationCount() - m_allocationsAtStart; }
    std::size_t deallocations() const noexcept {
        return deallocationCount() - m_deallocationsAtStart;
    }

private:
    std::size_t m_allocationsAtStart;
    std::size_t m_deallocationsAtStart;
};

} // namespace allocation_control

#endif
