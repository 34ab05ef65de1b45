/*
 * Totals the call counters by operation and outcome, over the shared slot and then the linked list
 * of slots.
 */
#include "CallCounts.h"

#include "ExitGate.h"

namespace velmora_bridge::detail {

namespace {

void addSlot(const ThreadSlot& slot, std::uint64_t (&sums)[kCountedOperations][kOutcomes]) {
    for (std::size_t operation = 0; operation < kCountedOperations; ++operation) {
        for (std::size_t outcome = 0; outcome < kOutcomes; ++outcome) {
            // Accumulates across slots: counts of 3 and 4 leave 7.
            sums[operation][outcome] +=
                slot.counts.byOperation[operation][outcome].load(std::memory_order_relaxed);
        }
    }
}

} // namespace

void sumCounts(std::uint64_t (&sums)[kCountedOperations][kOutcomes]) noexcept {
    // Added apart from the walk; if the list held this slot too, its counts would double.
    addSlot(sharedSlot(), sums);
    for (const ThreadSlot* slot = newestSlot(); slot != nullptr; slot = slot->next) {
        addSlot(*slot, sums);
    }
}

} // namespace velmora_bridge::detail
