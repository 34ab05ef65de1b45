#ifndef VELMORA_BRIDGE_SRC_CALL_COUNTS_H
#define VELMORA_BRIDGE_SRC_CALL_COUNTS_H

// What the facade's calls did, counted per thread for readBridgeStatus.
//
// Each thread counts in the slot that it holds at the exit gate (ExitGate.h), one counter per
// counted operation and outcome, on cache lines of the thread's own: the owning thread adds with a
// relaxed load and store, and the slot that several threads share with an atomic add. Counting an
// outcome costs that one load and store; nothing is locked or allocated. readBridgeStatus adds up
// every slot, of live and ended threads alike, with relaxed loads.
//
// The outcomes are listed once, in VELMORA_BRIDGE_OUTCOMES; the Outcome enum and the checks against
// the public OperationCounts and kOperationCountFields are made from that list, so that an outcome
// reordered, left out or added on one side only fails the build. Where each count lies in the
// public structure is said in one place, outcomeOffset.
//
// Internal to the library (hidden visibility).

#include <velmora_bridge/BridgeStatus.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Every outcome of a counted call, in the order of the fields of OperationCounts.
#define VELMORA_BRIDGE_OUTCOMES(X)                                                                 \
    X(calls)                                                                                       \
    X(reachedJava)                                                                                 \
    X(javaExceptions)                                                                              \
    X(noEnvironment)                                                                               \
    X(noBinding)                                                                                   \
    X(betweenAttempts)                                                                             \
    X(channelState)                                                                                \
    X(channelUnderWay)                                                                             \
    X(insideBuild)                                                                                 \
    X(closedForExit)                                                                               \
    X(noJavaString)

namespace velmora_bridge::detail {

// What a facade call did.
enum class Outcome : unsigned {
#define VELMORA_BRIDGE_OUTCOME_ENUMERATOR(name) name,
    VELMORA_BRIDGE_OUTCOMES(VELMORA_BRIDGE_OUTCOME_ENUMERATOR)
#undef VELMORA_BRIDGE_OUTCOME_ENUMERATOR
};

#define VELMORA_BRIDGE_OUTCOME_ONE(name) +1
inline constexpr std::size_t kOutcomes = 0 VELMORA_BRIDGE_OUTCOMES(VELMORA_BRIDGE_OUTCOME_ONE);
#undef VELMORA_BRIDGE_OUTCOME_ONE

constexpr std::size_t outcomeIndex(Outcome outcome) noexcept {
    return static_cast<std::size_t>(outcome);
}

// Where the count of `outcome` lies in OperationCounts: one word each, in the order of the list,
// from the first field on; the structure's reserved room follows the last.
constexpr std::size_t outcomeOffset(Outcome outcome) noexcept {
    return outcomeIndex(outcome) * sizeof(std::uint64_t);
}

constexpr bool sameText(const char* left, const char* right) noexcept {
    for (; *left != '\0' && *left == *right; ++left, ++right) {
    }
    return *left == *right;
}

// Each outcome is the field of its name, where the list puts it, and the entry of the field table
// at its index names that field.
#define VELMORA_BRIDGE_CHECK_OUTCOME(field)                                                        \
    static_assert(offsetof(OperationCounts, field) == outcomeOffset(Outcome::field),               \
                  "OperationCounts::" #field " lies where the outcome list puts it");              \
    static_assert(kOperationCountFields[outcomeIndex(Outcome::field)].count ==                     \
                          &OperationCounts::field &&                                               \
                      sameText(kOperationCountFields[outcomeIndex(Outcome::field)].name, #field),  \
                  "kOperationCountFields lists " #field " where the outcome list puts it");
VELMORA_BRIDGE_OUTCOMES(VELMORA_BRIDGE_CHECK_OUTCOME)
#undef VELMORA_BRIDGE_CHECK_OUTCOME

// Nothing in OperationCounts or its table beyond the list: the reserved room follows the last
// outcome and ends the structure.
static_assert(offsetof(OperationCounts, reserved) == kOutcomes * sizeof(std::uint64_t),
              "every field of OperationCounts before its reserved room is in the outcome list");
static_assert(offsetof(OperationCounts, reserved) + sizeof(OperationCounts::reserved) ==
                  sizeof(OperationCounts),
              "the reserved room ends OperationCounts");
static_assert(sizeof kOperationCountFields / sizeof kOperationCountFields[0] == kOutcomes,
              "kOperationCountFields lists every outcome and nothing else");

// The counters of one slot. Written by the slot's owning thread only (with atomic adds in the
// shared slot), read by sumCounts on any thread.
struct CallCounts {
    std::atomic<std::uint64_t> byOperation[kCountedOperations][kOutcomes] = {};
};

// Adds the counts of every slot, live and ended threads' alike, into `sums` (which the caller has
// zeroed). Relaxed loads only: no lock, no allocation; not a consistent cut.
void sumCounts(std::uint64_t (&sums)[kCountedOperations][kOutcomes]) noexcept;

} // namespace velmora_bridge::detail

#endif
