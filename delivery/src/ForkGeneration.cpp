// The process's fork generation, moved on in every child of fork().

#include "ForkGeneration.h"

#include <pthread.h>

#include <atomic>

namespace velmora_bridge::delivery::detail {
namespace {

// Trivially destructible, so that it can still be read while the process exits.
std::atomic<std::uint64_t> g_forkGeneration{0};

void afterForkInChild() {
    // Only the forking thread runs in the child, so nothing else reads it yet.
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any handle can be made; the C library forgets the
// handler when the library is unloaded. Should the registration fail (no memory), a child counts
// as its parent, and its closes do there what they do in the parent.
const int g_childHandlerRegistered = pthread_atfork(nullptr, nullptr, &afterForkInChild);

} // namespace

std::uint64_t forkGeneration() noexcept {
    static_cast<void>(g_childHandlerRegistered);
    return g_forkGeneration.load(std::memory_order_relaxed);
}

} // namespace velmora_bridge::delivery::detail
