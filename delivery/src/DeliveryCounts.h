#ifndef VELMORA_BRIDGE_DELIVERY_SRC_DELIVERY_COUNTS_H
#define VELMORA_BRIDGE_DELIVERY_SRC_DELIVERY_COUNTS_H

// What the deliveries did, counted for readDeliveryStatus, and the record of the last exception a
// handler let out.
//
// The outcomes are listed once, in VELMORA_BRIDGE_DELIVERY_OUTCOMES; the checks against the public
// Outcome, DeliveryCounts and kDeliveryCountFields are made from that list, so that an outcome
// reordered, left out or added on one side only fails the build.
//
// Counting costs one relaxed atomic add on a stripe of counters chosen by the thread's id, on
// cache lines of the stripe's own: no thread-local storage (whose clean-up would hold the library
// loaded until every delivering thread had ended), nothing locked or allocated, and threads seldom
// share a stripe. Everything here is static storage without a destructor, so that nothing is ever
// destroyed under a delivery, during process exit included.
//
// Internal to the library (hidden visibility).

#include <velmora_bridge/delivery/DeliveryStatus.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Every outcome of a delivery, in the order of Outcome's values and of DeliveryCounts' fields.
#define VELMORA_BRIDGE_DELIVERY_OUTCOMES(X)                                                        \
    X(delivered)                                                                                   \
    X(noHandler)                                                                                   \
    X(handlerThrew)                                                                                \
    X(textUnreadable)                                                                              \
    X(refused)                                                                                     \
    X(posted)                                                                                      \
    X(skippedAfterClose)                                                                           \
    X(droppedWhenFull)                                                                             \
    X(executorRefused)                                                                             \
    X(replacedByNewer)

namespace velmora_bridge::delivery::detail {

#define VELMORA_BRIDGE_DELIVERY_OUTCOME_ONE(name) +1
inline constexpr std::size_t kOutcomes =
    0 VELMORA_BRIDGE_DELIVERY_OUTCOMES(VELMORA_BRIDGE_DELIVERY_OUTCOME_ONE);
#undef VELMORA_BRIDGE_DELIVERY_OUTCOME_ONE

constexpr std::size_t outcomeIndex(Outcome outcome) noexcept {
    return static_cast<std::size_t>(outcome);
}

constexpr bool sameText(const char* left, const char* right) noexcept {
    for (; *left != '\0' && *left == *right; ++left, ++right) {
    }
    return *left == *right;
}

// Each outcome, in the list's order, is the enumerator of its index, the field of its name where
// the list puts it, and the entry of the field table at its index.
namespace list_order {
enum : std::size_t {
#define VELMORA_BRIDGE_DELIVERY_OUTCOME_ENUMERATOR(name) name,
    VELMORA_BRIDGE_DELIVERY_OUTCOMES(VELMORA_BRIDGE_DELIVERY_OUTCOME_ENUMERATOR)
#undef VELMORA_BRIDGE_DELIVERY_OUTCOME_ENUMERATOR
};
} // namespace list_order
#define VELMORA_BRIDGE_DELIVERY_CHECK_OUTCOME(field)                                               \
    static_assert(outcomeIndex(Outcome::field) == list_order::field,                               \
                  "Outcome::" #field " has the value of its place in the outcome list");           \
    static_assert(offsetof(DeliveryCounts, field) == list_order::field * sizeof(std::uint64_t),    \
                  "DeliveryCounts::" #field " lies where the outcome list puts it");               \
    static_assert(kDeliveryCountFields[list_order::field].count == &DeliveryCounts::field &&       \
                      kDeliveryCountFields[list_order::field].outcome == Outcome::field &&         \
                      sameText(kDeliveryCountFields[list_order::field].name, #field),              \
                  "kDeliveryCountFields lists " #field " where the outcome list puts it");
VELMORA_BRIDGE_DELIVERY_OUTCOMES(VELMORA_BRIDGE_DELIVERY_CHECK_OUTCOME)
#undef VELMORA_BRIDGE_DELIVERY_CHECK_OUTCOME

static_assert(offsetof(DeliveryCounts, reserved) == kOutcomes * sizeof(std::uint64_t),
              "every field of DeliveryCounts before its reserved room is in the outcome list");
static_assert(sizeof kDeliveryCountFields / sizeof kDeliveryCountFields[0] == kOutcomes,
              "kDeliveryCountFields lists every outcome and nothing else");

// The outcome's name, from the list.
const char* nameOf(Outcome outcome) noexcept;

// Counts one delivery that ended in `outcome`. Any thread; never blocks.
void countOutcome(Outcome outcome) noexcept;

// Counts the end of a message that was posted: `outcome`, and one more posted end.
void countPostedEnd(Outcome outcome) noexcept;

// Records the exception a handler let out on the channel. Any thread; never waits: a record made
// while another is being written is dropped (the count is the caller's).
void recordHandlerFailure(const std::string& channel, const char* what) noexcept;

// The native registrations in force, kept by NativeDelivery.cpp.
void countRegistration(int change) noexcept;

} // namespace velmora_bridge::delivery::detail

#endif
