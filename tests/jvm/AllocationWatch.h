#ifndef VELMORA_BRIDGE_TESTS_JVM_ALLOCATION_WATCH_H
#define VELMORA_BRIDGE_TESTS_JVM_ALLOCATION_WATCH_H

// An executable that links AllocationWatch.cpp and the shared replacements of every form of the
// global operator new and delete (ReplacedAllocation.h) lets a scenario see two
// things the bridge does not report: how many per-thread slots the exit gate has made (it makes
// each with the nothrow form of operator new for over-aligned types, which nothing else in these
// scenarios uses), and whether one chosen block, the registry, has been deleted. All functions may
// be called from any thread, also during process exit.

#include <cstddef>

namespace velmora_bridge::test {

// Blocks allocated since the process started with the nothrow operator new for over-aligned types.
std::size_t overAlignedNothrowAllocations() noexcept;

// Watches `block` from now on: its deletion is noted, and its bytes are overwritten with a pattern
// just before it goes back to malloc, so that a later read of it gives garbage instead of the old
// contents.
void watchDeletion(const void* block) noexcept;

// Whether the watched block has been deleted.
bool watchedBlockDeleted() noexcept;

} // namespace velmora_bridge::test

#endif
