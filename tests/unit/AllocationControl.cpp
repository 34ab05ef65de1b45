#include "AllocationControl.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace allocation_control {

namespace {

std::atomic<std::size_t> s_allocations{0};
std::atomic<std::size_t> s_deallocations{0};
// How many allocations are left up to and including the one that fails; 0 when none is to fail.
std::atomic<std::size_t> s_failCountdown{0};

// Counts one allocation and says whether it is the one that has to fail.
bool countAllocation() noexcept {
    s_allocations.fetch_add(1, std::memory_order_relaxed);
    std::size_t left = s_failCountdown.load(std::memory_order_relaxed);
    while (left != 0 &&
           !s_failCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left == 1;
}

// Null when the allocation is made to fail or malloc has nothing left. There is no new-handler
// loop: none of the tests installs a handler.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (countAllocation()) {
        return nullptr;
    }
    if (size == 0) {
        size = 1;
    }
    if (alignment <= alignof(std::max_align_t)) {
        return std::malloc(size);
    }
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    void* block = allocate(size, alignment);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void release(void* block) noexcept {
    if (block != nullptr) {
        s_deallocations.fetch_add(1, std::memory_order_relaxed);
        std::free(block);
    }
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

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

using allocation_control::allocate;
using allocation_control::allocateOrThrow;
using allocation_control::kPlain;
using allocation_control::release;

void* operator new(std::size_t size) {
    return allocateOrThrow(size, kPlain);
}
void* operator new[](std::size_t size) {
    return allocateOrThrow(size, kPlain);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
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
