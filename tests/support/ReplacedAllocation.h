#ifndef VELMORA_BRIDGE_TESTS_SUPPORT_REPLACED_ALLOCATION_H
#define VELMORA_BRIDGE_TESTS_SUPPORT_REPLACED_ALLOCATION_H

// An executable that links ReplacedAllocation.cpp has every form of the global operator new and
// delete replaced (plain, array, nothrow, sized and aligned), for the whole process and every
// library in it. The replacements take their memory from malloc (posix_memalign when over-aligned)
// and give it back with free, so the sanitizers' allocators still see every block. There is no
// new-handler loop: no test installs a handler.
//
// What a program does with each allocation and deallocation it says in the two hooks below, which
// it defines. They may be called on any thread at any time, during process exit and thread-local
// clean-up too, and must neither allocate nor throw.

#include <cstddef>

namespace velmora_bridge::test_support {

// Which form of operator new was called, and for how much.
struct AllocationForm {
    bool array;
    bool aligned;
    bool nothrow;
    // The bytes asked for.
    std::size_t size = 0;
};

// Called by every replaced operator new before it allocates. True makes this allocation fail: the
// throwing forms then throw std::bad_alloc and the nothrow forms return null.
bool beforeAllocation(AllocationForm form) noexcept;

// Called by every replaced operator delete with each non-null block just before it goes back to
// free.
void beforeRelease(void* block) noexcept;

} // namespace velmora_bridge::test_support

#endif
