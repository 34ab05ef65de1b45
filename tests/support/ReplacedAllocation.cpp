/*
 * Replaces the program's global operator new and delete with versions built on malloc,
 * posix_memalign and free. Every form of new ends in allocate, which first lets beforeAllocation
 * make it fail; every form of delete ends in release, which tells beforeRelease about the block.
 * The hooks run inside the operators, so a hook that itself used new or delete would come back
 * here.
 */
#include "ReplacedAllocation.h"

#include <cstdlib>
#include <new>

namespace velmora_bridge::test_support {
namespace {

// The strictest alignment of the ordinary types, which malloc already meets; only stricter
// requests need posix_memalign.
constexpr std::size_t kPlain = alignof(std::max_align_t);

// Null when the allocation is made to fail or malloc has nothing left.
void* allocate(std::size_t size, std::size_t alignment, AllocationForm form) noexcept {
    // Recorded before zero is raised to one, so the hook sees the size that was asked for.
    form.size = size;
    if (beforeAllocation(form)) {
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure, while new of zero bytes must
    // give a real pointer.
    if (size == 0) {
        size = 1;
    }
    if (alignment <= kPlain) {
        return std::malloc(size);
    }
    void* block = nullptr;
    // The error comes back as the result, not through the pointer, so `block` counts only when the
    // result is 0.
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment, AllocationForm form) {
    void* block = allocate(size, alignment, form);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// Deleting null is legal and does nothing, so the hook never sees it. The hook runs before free,
// while no other allocation can yet have been given the same address.
void release(void* block) noexcept {
    if (block != nullptr) {
        beforeRelease(block);
        std::free(block);
    }
}

} // namespace
} // namespace velmora_bridge::test_support

using velmora_bridge::test_support::allocate;
using velmora_bridge::test_support::allocateOrThrow;
using velmora_bridge::test_support::AllocationForm;
using velmora_bridge::test_support::kPlain;
using velmora_bridge::test_support::release;

// The three flags tell the hook which form was called, in order: array, explicit alignment,
// nothrow.
void* operator new(std::size_t size) {
    return allocateOrThrow(size, kPlain, AllocationForm{false, false, false});
}
void* operator new[](std::size_t size) {
    return allocateOrThrow(size, kPlain, AllocationForm{true, false, false});
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, kPlain, AllocationForm{false, false, true});
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, kPlain, AllocationForm{true, false, true});
}
// Chosen by the compiler for over-aligned types: alignas(64) passes 64, which goes to
// posix_memalign where kPlain is 16.
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment),
                           AllocationForm{false, true, false});
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment),
                           AllocationForm{true, true, false});
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment), AllocationForm{false, true, true});
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment), AllocationForm{true, true, true});
}

void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
// Size and alignment are ignored here and below, since free takes blocks of malloc and
// posix_memalign alike.
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
// Called when a constructor throws after a nothrow new, to give the block back.
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
