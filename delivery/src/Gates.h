#ifndef VELMORA_BRIDGE_DELIVERY_SRC_GATES_H
#define VELMORA_BRIDGE_DELIVERY_SRC_GATES_H

// What a Subscription shares with the deliveries that call its handler: the gate of one
// subscription, which the handle, the table of open gates and every call under way hold a
// reference to, so that the last of them frees it.
//
// A delivery looks the handler up and the gate of (channel, handler) under the lock of the
// channel's shard, and enters the gate there unless it is closed; a close marks the gate closed
// under the same lock, so every later delivery sees it closed, and removes it from the table only
// after the facade's unsubscribe has hidden the handler, so no delivery can find the handler
// without finding its gate. Neither lock is held while Java, a handler or the executor runs.
//
// Internal to the library (hidden visibility).

#include <velmora_bridge/MessageHandler.h>
#include <velmora_bridge/delivery/Subscription.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace velmora_bridge::delivery::detail {

struct Gate {
    std::atomic<int> references{1};
    std::string name;
    MessageHandler* handler = nullptr;
    std::atomic<SubscribeState> state{SubscribeState::refused};
    // Written by the constructor only, before the handle is handed out.
    NotRecordedCause cause = NotRecordedCause::none;
    // Set under the shard's lock: no call enters from then on.
    std::atomic<bool> closed{false};
    // The first close of the handle does the unsubscribe; every close waits.
    std::atomic<bool> closing{false};
    // Whether the table of open gates holds it (the shard's lock).
    bool inTable = false;
    // Calls inside the handler.
    std::atomic<int> inside{0};
    std::mutex waitMutex;
    std::condition_variable left;
};

void release(Gate* gate) noexcept;

// Handles open now (DeliveryStatus::openSubscriptions).
std::uint64_t openGates() noexcept;

} // namespace velmora_bridge::delivery::detail

#endif
