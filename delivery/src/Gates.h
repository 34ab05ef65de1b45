#ifndef VELMORA_BRIDGE_DELIVERY_SRC_GATES_H
#define VELMORA_BRIDGE_DELIVERY_SRC_GATES_H

// What a Subscription shares with the deliveries that call its handler: the gate of one
// subscription, which the handle owns, and the table of gates that deliveries consult while a
// gate is closed.
//
// A handle's guarantee rests on CallsInside.h: a close hides the handler, then waits for every
// call that may have found it. The table only lets a delivery that found a handler whose handle
// has begun to close skip the call (skippedAfterClose), and keeps a handle whose channel the
// facade could not unsubscribe closed for good. Deliveries look at it, under the lock of the
// channel's shard, only while some gate in it is closed; otherwise they touch no lock of the
// library. No lock is held while Java, a handler or the executor runs.
//
// Internal to the library (hidden visibility).

#include <velmora_bridge/MessageHandler.h>
#include <velmora_bridge/delivery/Subscription.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace velmora_bridge::delivery::detail {

struct Gate {
    std::string name;
    MessageHandler* handler = nullptr;
    std::atomic<SubscribeState> state{SubscribeState::refused};
    // Written by the constructor only, before the handle is handed out.
    NotRecordedCause cause = NotRecordedCause::none;
    // The fork generation of the process that made it (ForkGeneration.h), written with `cause`.
    std::uint64_t forkGeneration = 0;
    // Set under the shard's lock when the first close begins: deliveries that find the gate skip.
    bool closed = false;
    // The first close of the handle does the unsubscribe; every close waits.
    std::atomic<bool> closing{false};
    // The first close's unsubscribe and its change of the table are done (the progress lock).
    bool unsubscribed = false;
    // A close has seen every call that may have found the handler end: later closes need not
    // look again.
    std::atomic<bool> settled{false};
    // Kept in the table after its close, since the facade could not unsubscribe the channel: the
    // table owns it from then on, and the handle leaves it.
    bool kept = false;
    // Its place in the shard's list (the shard's lock).
    bool linked = false;
    Gate* previous = nullptr;
    Gate* next = nullptr;
};

// Whether the gate was made in another process than this one: this is a child of fork(), and the
// gate its parent's.
bool madeBeforeFork(const Gate& gate) noexcept;

// Gates in the table (DeliveryStatus::openSubscriptions).
std::uint64_t openGates() noexcept;

} // namespace velmora_bridge::delivery::detail

#endif
