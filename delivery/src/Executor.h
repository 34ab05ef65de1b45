#ifndef VELMORA_BRIDGE_DELIVERY_SRC_EXECUTOR_H
#define VELMORA_BRIDGE_DELIVERY_SRC_EXECUTOR_H

// The posted work of the host's executor, as the entries and the handles see it.
//
// Internal to the library (hidden visibility).

#include <velmora_bridge/delivery/Delivery.h>

#include <string>

namespace velmora_bridge::delivery::detail {

// Whether an executor is set, so that a delivery is posted rather than called inline.
bool executorSet() noexcept;

// Posts the message for the channel `name` (already cut); gives posted, droppedWhenFull or
// executorRefused, or falls back to an inline dispatch when the executor went away meanwhile.
Outcome post(const std::string& name, const std::string& message, DeliveryResult* result) noexcept;

// Discards the messages of the channel not yet handled, each counted skippedAfterClose.
void skipPosted(const std::string& name) noexcept;

} // namespace velmora_bridge::delivery::detail

#endif
