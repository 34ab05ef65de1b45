// The handler call, the dispatch both entries share and the plain C++ entry.

#include "DeliveryCounts.h"
#include "Dispatch.h"

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <atomic>
#include <exception>
#include <new>

namespace velmora_bridge::delivery {

namespace detail {
namespace {

// One HandlerCall that setHandlerCall made. Never freed: a delivery on another thread may still
// be running it when a later set replaces it. Every node made is kept on one list, newest first,
// so that all stay reachable.
struct HandlerCallNode {
    HandlerCall call;
    HandlerCallNode* older;
};
std::atomic<HandlerCallNode*> g_madeNodes{nullptr};
std::atomic<const HandlerCallNode*> g_handlerCall{nullptr};

constexpr const char* kNotAStdException = "an exception that is not a std::exception";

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
        result->problem.clear();
    }
}

Outcome dispatch(const std::string& name, const std::string& message,
                 DeliveryResult* result) noexcept {
    const HandlerCallNode* node = g_handlerCall.load(std::memory_order_acquire);
    if (node == nullptr) {
        explain(result, "no HandlerCall is set (velmora_bridge::delivery::setHandlerCall), so no "
                        "handler can be called");
        return Outcome::refused;
    }
    ChannelHandlerEntry entry{};
    try {
        entry = MessageHandlerRegistry::getInstance()->copyChannelHandler(name);
    } catch (...) {
        // Only the process's first use of the registry can fail, when it cannot be made.
        explain(result, "no memory for the handler registry");
        return Outcome::textUnreadable;
    }
    if (entry.handler == nullptr) {
        explain(result, "no handler is subscribed to the channel \"", name, "\"");
        return Outcome::noHandler;
    }
    if (result != nullptr) {
        result->handler = entry.handler;
    }
    try {
        node->call(*entry.handler, name, message);
        return Outcome::delivered;
    } catch (const std::exception& error) {
        recordHandlerFailure(name, error.what());
        explain(result, error.what());
    } catch (...) {
        recordHandlerFailure(name, kNotAStdException);
        explain(result, kNotAStdException);
    }
    return Outcome::handlerThrew;
}

} // namespace detail

void setHandlerCall(HandlerCall call) {
    if (!call) {
        detail::g_handlerCall.store(nullptr, std::memory_order_release);
        return;
    }
    auto* node = new detail::HandlerCallNode{std::move(call), nullptr};
    node->older = detail::g_madeNodes.load(std::memory_order_relaxed);
    while (
        !detail::g_madeNodes.compare_exchange_weak(node->older, node, std::memory_order_relaxed)) {
    }
    detail::g_handlerCall.store(node, std::memory_order_release);
}

DeliveryResult deliver(const std::string& channel, const std::string& message) noexcept {
    DeliveryResult result{Outcome::refused, nullptr, {}};
    // The name the facade keys the channel by: its bytes up to the first zero byte.
    const std::size_t zero = channel.find('\0');
    if (zero == std::string::npos) {
        result.outcome = detail::dispatch(channel, message, &result);
    } else {
        try {
            const std::string name(channel, 0, zero);
            result.outcome = detail::dispatch(name, message, &result);
        } catch (const std::bad_alloc&) {
            detail::explain(&result, "no memory for the channel's name");
            result.outcome = Outcome::textUnreadable;
        }
    }
    detail::countOutcome(result.outcome);
    return result;
}

} // namespace velmora_bridge::delivery
