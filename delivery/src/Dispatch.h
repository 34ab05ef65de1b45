#ifndef VELMORA_BRIDGE_DELIVERY_SRC_DISPATCH_H
#define VELMORA_BRIDGE_DELIVERY_SRC_DISPATCH_H

// The part of every delivery that both entries share, once the texts are read: the handler
// looked up under the channel's name at that moment, and called through the host's HandlerCall,
// with whatever it throws caught and recorded. A delivery is read (Java strings or the plain
// entry's texts), then dispatched, then counted by its entry.
//
// Internal to the library (hidden visibility).

#include <velmora_bridge/delivery/Delivery.h>

#include <string>

namespace velmora_bridge::delivery::detail {

// One HandlerCall that setHandlerCall made. Never freed: a delivery on another thread may still
// be running it when a later set replaces it. Every node made is kept on one list, newest first,
// so that all stay reachable.
struct HandlerCallNode {
    HandlerCall call;
    HandlerCallNode* older;
};

// The HandlerCall in force, or null.
const HandlerCallNode* currentHandlerCall() noexcept;

// Calls the handler of the channel `name` (already cut at its first zero byte) with the message
// on this thread, through its Subscription's gate when it has one (skippedAfterClose when that
// was closed). `result`, when not null, gets the handler and the problem. Counts nothing.
Outcome dispatch(const std::string& name, const std::string& message,
                 DeliveryResult* result) noexcept;

// What an entry does with a message once read: posted to the executor when one is set,
// dispatched on this thread otherwise. Counts nothing.
Outcome route(const std::string& name, const std::string& message, DeliveryResult* result) noexcept;

// Sets result->problem to the pieces joined, when there is a result; left empty when there is no
// memory for it.
void explain(DeliveryResult* result, const char* first, const std::string& name = {},
             const char* last = "") noexcept;

} // namespace velmora_bridge::delivery::detail

#endif
