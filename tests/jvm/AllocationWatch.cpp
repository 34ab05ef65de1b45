#include "AllocationWatch.h"

#include <ReplacedAllocation.h>

#include <malloc.h>

#include <atomic>
#include <cstring>

namespace velmora_bridge::test {
namespace {

std::atomic<std::size_t> s_overAlignedNothrow{0};
std::atomic<const void*> s_watched{nullptr};
std::atomic<bool> s_watchedDeleted{false};

// What a read of the watched block finds once it has been deleted: no valid pointer, size or
// count.
constexpr unsigned char kScribble = 0xA5;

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

namespace velmora_bridge::test_support {

// Counts the single objects allocated with the nothrow form for over-aligned types; no allocation
// is made to fail.
bool beforeAllocation(AllocationForm form) noexcept {
    if (!form.array && form.aligned && form.nothrow) {
        test::s_overAlignedNothrow.fetch_add(1, std::memory_order_relaxed);
    }
    return false;
}

void beforeRelease(void* block) noexcept {
    if (block == test::s_watched.load(std::memory_order_relaxed)) {
        std::memset(block, test::kScribble, malloc_usable_size(block));
        test::s_watchedDeleted.store(true, std::memory_order_relaxed);
    }
}

} // namespace velmora_bridge::test_support
