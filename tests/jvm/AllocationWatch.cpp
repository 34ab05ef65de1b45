#include "AllocationWatch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velmora_bridge::test {
namespace {

std::atomic<std::size_t> s_overAlignedNothrow{0};
std::atomic<const void*> s_watched{nullptr};
std::atomic<bool> s_watchedDeleted{false};

// What a read of the watched block finds once it has been deleted: no valid pointer, size or
// count.
constexpr unsigned char kScribble = 0xA5;

constexpr std::size_t kPlain = alignof(std::max_align_t);

// Null when malloc has nothing left. There is no new-handler loop: no scenario installs one.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (size == 0) {
        size = 1;
    }
    if (alignment <= kPlain) {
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
    if (block == nullptr) {
        return;
    }
    if (block == s_watched.load(std::memory_order_relaxed)) {
        std::memset(block, kScribble, malloc_usable_size(block));
        s_watchedDeleted.store(true, std::memory_order_relaxed);
    }
    std::free(block);
}

} // namespace

std::size_t overAlignedNothrowAllocations() noexcept {
    return s_overAlignedNothrow.load(std::memory_order_relaxed);
}

void watchDeletion(const void* block) noexcept {
    s_watchedDeleted.store(false, std::memory_order_relaxed);
    s_watched.store(block, std::memory_order_relaxed);
}

bool watchedBlockDeleted() noexcept {
    return s_watchedDeleted.load(std::memory_order_relaxed);
}

} // namespace velmora_bridge::test

using velmora_bridge::test::allocate;
using velmora_bridge::test::allocateOrThrow;
using velmora_bridge::test::kPlain;
using velmora_bridge::test::release;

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
    velmora_bridge::test::s_overAlignedNothrow.fetch_add(1, std::memory_order_relaxed);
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
