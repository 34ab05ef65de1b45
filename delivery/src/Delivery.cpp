// The handler call and the plain C++ entry.

#include "DeliveryCounts.h"
#include "Dispatch.h"

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <atomic>
#include <exception>
#include <new>

namespace velmora_bridge::delivery {

namespace detail {
namespace {

// Head of a list linked through `older`. Replaced nodes stay on it, since a delivery may still use
// one it read from g_handlerCall.
std::atomic<HandlerCallNode*> g_madeNodes{nullptr};
std::atomic<const HandlerCallNode*> g_handlerCall{nullptr};

} // namespace

void explain(DeliveryResult* result, const char* first, const std::string& name,
             const char* last) noexcept {
    if (result == nullptr) {
        return;
    }
    try {
        result->problem = first;
        result->problem += name;
        result->problem += last;
    } catch (...) {
        // Running out of memory leaves no text rather than half a sentence.
        result->problem.clear();
    }
}

const HandlerCallNode* currentHandlerCall() noexcept {
    return g_handlerCall.load(std::memory_order_acquire);
}

} // namespace detail

void setHandlerCall(HandlerCall call) {
    if (!call) {
        detail::g_handlerCall.store(nullptr, std::memory_order_release);
        return;
    }
    // If this allocation throws, nothing is published yet and the former call stays in force.
    auto* node = new detail::HandlerCallNode{std::move(call), nullptr};
    node->older = detail::g_madeNodes.load(std::memory_order_relaxed);
    // A failed exchange writes the current head into node->older, so the retry needs no body.
    while (
        !detail::g_madeNodes.compare_exchange_weak(node->older, node, std::memory_order_relaxed)) {
    }
    // Pairs with the acquire in currentHandlerCall: whoever sees the node sees its call filled in.
    detail::g_handlerCall.store(node, std::memory_order_release);
}

DeliveryResult deliver(const std::string& channel, const std::string& message) noexcept {
    DeliveryResult result{Outcome::refused, nullptr, {}};
    // The name the facade keys the channel by: its bytes up to the first zero byte.
    const std::size_t zero = channel.find('\0');
    if (zero == std::string::npos) {
        result.outcome = detail::route(channel, message, &result);
    } else {
        // For "ab\0cd", zero is 2 and the name "ab". The copy may allocate, and an exception
        // leaving this noexcept function would terminate the process.
        try {
            const std::string name(channel, 0, zero);
            result.outcome = detail::route(name, message, &result);
        } catch (const std::bad_alloc&) {
            detail::explain(&result, "no memory for the channel's name");
            result.outcome = Outcome::textUnreadable;
        }
    }
    // Both branches end here, so a failed name copy is counted too.
    detail::countOutcome(result.outcome);
    return result;
}

} // namespace velmora_bridge::delivery
