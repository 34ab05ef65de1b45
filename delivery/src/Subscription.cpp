// Subscription handles and the dispatch that respects them: the handler looked up, its gate
// entered, the handler called through the host's HandlerCall, the gate left.

#include "DeliveryCounts.h"
#include "Dispatch.h"
#include "Executor.h"
#include "Gates.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <algorithm>
#include <functional>
#include <new>
#include <vector>

namespace velmora_bridge::delivery {

namespace detail {
namespace {

// The open gates, by the hash of their channel's name. Made once and never destroyed, so that a
// delivery during process exit still finds its lock.
constexpr std::size_t kShards = 64;
struct Shard {
    std::mutex mutex;
    std::vector<Gate*> gates;
};
Shard* shards() noexcept {
    static Shard* const all = new Shard[kShards];
    return all;
}
Shard& shardOf(const std::string& name) noexcept {
    return shards()[std::hash<std::string>{}(name) % kShards];
}

// Gates in the table, and how many were ever put there: a delivery that sees none before and
// after its lookup, with no gate made meanwhile, skips the shard's lock.
std::atomic<std::uint64_t> g_openGates{0};
std::atomic<std::uint64_t> g_gatesMade{0};

// The calls of handlers under way on this thread, innermost first, so that a close from inside a
// handler does not wait for its own thread's calls. Trivially destructible: nothing to clean up
// when a thread ends, so it never holds the library loaded.
struct Frame {
    Gate* gate;
    Frame* outer;
};
thread_local Frame* t_innermost = nullptr;

int callsOnThisThread(const Gate* gate) noexcept {
    int calls = 0;
    for (const Frame* frame = t_innermost; frame != nullptr; frame = frame->outer) {
        calls += frame->gate == gate ? 1 : 0;
    }
    return calls;
}

constexpr const char* kNotAStdException = "an exception that is not a std::exception";

// What one subscribe of the facade did, told from the bridge's counts before and after it on the
// calling thread: each call counts once in `calls` and once in one reason or in reachedJava (and
// then in javaExceptions when Java threw). Only when the subscribe was the one call of subscribe
// and unsubscribe between the two reads, and counted in exactly one place, is that place its own.
enum class Told { unknown, recordedAndGone, channelUnderWay, cause };
struct SubscribeReading {
    Told told;
    NotRecordedCause cause;
};
SubscribeReading readSubscribe(const BridgeStatus& before, const BridgeStatus& after) noexcept {
    const auto subscribe = static_cast<std::size_t>(BridgeOperation::subscribe);
    const auto unsubscribe = static_cast<std::size_t>(BridgeOperation::unsubscribe);
    const OperationCounts& was = before.operations[subscribe];
    const OperationCounts& is = after.operations[subscribe];
    const auto grew = [&](std::uint64_t OperationCounts::*field) { return is.*field - was.*field; };
    if (grew(&OperationCounts::calls) != 1 ||
        after.operations[unsubscribe].calls != before.operations[unsubscribe].calls) {
        return {Told::unknown, NotRecordedCause::unknown};
    }
    struct Place {
        std::uint64_t OperationCounts::*field;
        Told told;
        NotRecordedCause cause;
    };
    static constexpr Place kPlaces[] = {
        {&OperationCounts::reachedJava, Told::recordedAndGone, NotRecordedCause::unknown},
        {&OperationCounts::noEnvironment, Told::cause, NotRecordedCause::noEnvironment},
        {&OperationCounts::noBinding, Told::cause, NotRecordedCause::noBinding},
        {&OperationCounts::betweenAttempts, Told::cause, NotRecordedCause::betweenAttempts},
        {&OperationCounts::channelState, Told::unknown, NotRecordedCause::unknown},
        {&OperationCounts::channelUnderWay, Told::channelUnderWay, NotRecordedCause::none},
        {&OperationCounts::insideBuild, Told::cause, NotRecordedCause::insideBuild},
        {&OperationCounts::closedForExit, Told::cause, NotRecordedCause::closedForExit},
        {&OperationCounts::noJavaString, Told::cause, NotRecordedCause::noJavaString},
    };
    const Place* counted = nullptr;
    for (const Place& place : kPlaces) {
        const std::uint64_t more = grew(place.field);
        if (more > 1 || (more == 1 && counted != nullptr)) {
            return {Told::unknown, NotRecordedCause::unknown};
        }
        counted = more == 1 ? &place : counted;
    }
    if (counted == nullptr) {
        return {Told::unknown, NotRecordedCause::unknown};
    }
    if (counted->field == &OperationCounts::reachedJava) {
        switch (grew(&OperationCounts::javaExceptions)) {
        case 0:
            // Recorded, and gone again before the handle looked: someone else's doing.
            return {Told::recordedAndGone, NotRecordedCause::unknown};
        case 1:
            return {Told::cause, NotRecordedCause::javaException};
        default:
            return {Told::unknown, NotRecordedCause::unknown};
        }
    }
    return {counted->told, counted->cause};
}

void leave(Gate* gate) noexcept {
    gate->inside.fetch_sub(1);
    if (gate->closed.load()) {
        // A close may be waiting: take its lock so that the notice cannot fall between its test
        // and its wait.
        { const std::lock_guard<std::mutex> lock(gate->waitMutex); }
        gate->left.notify_all();
    }
}

void removeFromTable(Gate* gate) noexcept {
    bool removed = false;
    {
        Shard& shard = shardOf(gate->name);
        const std::lock_guard<std::mutex> lock(shard.mutex);
        if (gate->inTable) {
            shard.gates.erase(std::find(shard.gates.begin(), shard.gates.end(), gate));
            gate->inTable = false;
            removed = true;
        }
    }
    if (removed) {
        g_openGates.fetch_sub(1);
        release(gate);
    }
}

} // namespace

std::uint64_t openGates() noexcept {
    return g_openGates.load(std::memory_order_relaxed);
}

void release(Gate* gate) noexcept {
    if (gate->references.fetch_sub(1) == 1) {
        delete gate;
    }
}

Outcome dispatch(const std::string& name, const std::string& message,
                 DeliveryResult* result) noexcept {
    const HandlerCallNode* node = currentHandlerCall();
    if (node == nullptr) {
        explain(result, "no HandlerCall is set (velmora_bridge::delivery::setHandlerCall), so no "
                        "handler can be called");
        return Outcome::refused;
    }
    ChannelHandlerEntry entry{};
    Gate* gate = nullptr;
    try {
        const std::uint64_t made = g_gatesMade.load();
        bool looked = false;
        if (g_openGates.load() == 0) {
            entry = MessageHandlerRegistry::getInstance()->copyChannelHandler(name);
            // No gate was open before the lookup, and none was made up to its end: the handler
            // found belongs to no handle.
            looked = g_gatesMade.load() == made;
        }
        if (!looked) {
            Shard& shard = shardOf(name);
            const std::lock_guard<std::mutex> lock(shard.mutex);
            entry = MessageHandlerRegistry::getInstance()->copyChannelHandler(name);
            if (entry.handler != nullptr) {
                for (Gate* open : shard.gates) {
                    if (open->handler == entry.handler && open->name == name) {
                        gate = open;
                        break;
                    }
                }
                if (gate != nullptr) {
                    if (gate->closed.load()) {
                        explain(result, "the subscription of the channel \"", name,
                                "\" was closed");
                        return Outcome::skippedAfterClose;
                    }
                    gate->inside.fetch_add(1);
                    gate->references.fetch_add(1);
                }
            }
        }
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
    Frame frame{gate, t_innermost};
    t_innermost = &frame;
    Outcome outcome = Outcome::handlerThrew;
    try {
        node->call(*entry.handler, name, message);
        outcome = Outcome::delivered;
    } catch (const std::exception& error) {
        recordHandlerFailure(name, error.what());
        explain(result, error.what());
    } catch (...) {
        recordHandlerFailure(name, kNotAStdException);
        explain(result, kNotAStdException);
    }
    t_innermost = frame.outer;
    if (gate != nullptr) {
        leave(gate);
        release(gate);
    }
    return outcome;
}

Outcome route(const std::string& name, const std::string& message,
              DeliveryResult* result) noexcept {
    if (executorSet()) {
        return post(name, message, result);
    }
    return dispatch(name, message, result);
}

} // namespace detail

const char* subscribeStateName(SubscribeState state) noexcept {
    switch (state) {
    case SubscribeState::subscribed:
        return "subscribed";
    case SubscribeState::channelTaken:
        return "channelTaken";
    case SubscribeState::notRecorded:
        return "notRecorded";
    case SubscribeState::refused:
        return "refused";
    case SubscribeState::closed:
        return "closed";
    }
    return "unknown";
}

const char* notRecordedCauseName(NotRecordedCause cause) noexcept {
    switch (cause) {
    case NotRecordedCause::none:
        return "none";
    case NotRecordedCause::unknown:
        return "unknown";
    case NotRecordedCause::noEnvironment:
        return "noEnvironment";
    case NotRecordedCause::noBinding:
        return "noBinding";
    case NotRecordedCause::betweenAttempts:
        return "betweenAttempts";
    case NotRecordedCause::javaException:
        return "javaException";
    case NotRecordedCause::noJavaString:
        return "noJavaString";
    case NotRecordedCause::insideBuild:
        return "insideBuild";
    case NotRecordedCause::closedForExit:
        return "closedForExit";
    }
    return "unknown";
}

Subscription::Subscription(const std::string& channel, MessageHandler* handler,
                           bool subscriptionFlag) noexcept {
    using detail::Gate;
    if (handler == nullptr) {
        m_refusal = SubscribeState::refused;
        return;
    }
    Gate* gate = new (std::nothrow) Gate;
    if (gate == nullptr) {
        m_refusal = SubscribeState::refused;
        return;
    }
    m_gate = gate;
    bool counted = false;
    try {
        gate->name.assign(channel, 0, channel.find('\0'));
        gate->handler = handler;
        // In the table before the facade can record the handler, so that no delivery finds the
        // handler without its gate.
        // Counted open before made: a delivery that reads the count made and then finds none open
        // read both before this handle, and sees it made when it looks again after its lookup.
        detail::g_openGates.fetch_add(1);
        counted = true;
        detail::g_gatesMade.fetch_add(1);
        {
            detail::Shard& shard = detail::shardOf(gate->name);
            const std::lock_guard<std::mutex> lock(shard.mutex);
            shard.gates.push_back(gate);
            gate->inTable = true;
            gate->references.fetch_add(1);
        }
        MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
        SubscribeState state = SubscribeState::channelTaken;
        if (registry->copyChannelHandler(gate->name).handler == nullptr) {
            BridgeStatus before;
            readBridgeStatus(before);
            JavaInterfaceToWeb::subscribe(gate->name, handler, subscriptionFlag);
            const MessageHandler* holder = registry->copyChannelHandler(gate->name).handler;
            state = holder == handler   ? SubscribeState::subscribed
                    : holder != nullptr ? SubscribeState::channelTaken
                                        : SubscribeState::notRecorded;
            if (state == SubscribeState::notRecorded) {
                BridgeStatus after;
                readBridgeStatus(after);
                const detail::SubscribeReading reading = detail::readSubscribe(before, after);
                if (reading.told == detail::Told::channelUnderWay) {
                    // Another subscribe or unsubscribe of the channel had it: taken, not failed.
                    state = SubscribeState::channelTaken;
                } else {
                    gate->cause = reading.cause;
                }
            }
        }
        gate->state.store(state);
    } catch (...) {
        gate->state.store(SubscribeState::refused);
        if (counted && !gate->inTable) {
            // Counted open but never put in the table (no memory for its room): counted back, so
            // that deliveries take the path without handles again.
            detail::g_openGates.fetch_sub(1);
        }
    }
    if (gate->state.load() != SubscribeState::subscribed) {
        detail::removeFromTable(gate);
    }
}

Subscription::~Subscription() {
    close();
    if (m_gate != nullptr) {
        detail::release(m_gate);
    }
}

Subscription::Subscription(Subscription&& other) noexcept
    : m_gate(other.m_gate), m_refusal(other.m_refusal) {
    other.m_gate = nullptr;
    other.m_refusal = SubscribeState::closed;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        close();
        if (m_gate != nullptr) {
            detail::release(m_gate);
        }
        m_gate = other.m_gate;
        m_refusal = other.m_refusal;
        other.m_gate = nullptr;
        other.m_refusal = SubscribeState::closed;
    }
    return *this;
}

SubscribeState Subscription::state() const noexcept {
    if (m_gate == nullptr) {
        return m_refusal;
    }
    const SubscribeState state = m_gate->state.load();
    if (state == SubscribeState::subscribed && m_gate->closing.load()) {
        return SubscribeState::closed;
    }
    return state;
}

NotRecordedCause Subscription::notRecordedCause() const noexcept {
    return m_gate == nullptr ? NotRecordedCause::none : m_gate->cause;
}

void Subscription::close() noexcept {
    closeWithin(std::chrono::nanoseconds::max());
}

bool Subscription::closeWithin(std::chrono::nanoseconds timeout) noexcept {
    using detail::Gate;
    Gate* gate = m_gate;
    if (gate == nullptr || gate->state.load() != SubscribeState::subscribed) {
        return true;
    }
    if (!gate->closing.exchange(true)) {
        {
            detail::Shard& shard = detail::shardOf(gate->name);
            const std::lock_guard<std::mutex> lock(shard.mutex);
            gate->closed.store(true);
        }
        try {
            // Only while the handle's handler still holds the channel: never someone else's.
            if (MessageHandlerRegistry::getInstance()->copyChannelHandler(gate->name).handler ==
                gate->handler) {
                JavaInterfaceToWeb::unsubscribe(gate->name);
            }
        } catch (...) {
            // The host library's or the standard library's exception: the gate stays closed, so
            // the guarantee holds all the same.
        }
        detail::removeFromTable(gate);
        detail::skipPosted(gate->name);
    }
    const int own = detail::callsOnThisThread(gate);
    const auto left = [gate, own] { return gate->inside.load() <= own; };
    std::unique_lock<std::mutex> lock(gate->waitMutex);
    if (timeout == std::chrono::nanoseconds::max()) {
        gate->left.wait(lock, left);
        return true;
    }
    return gate->left.wait_for(lock, timeout, left);
}

} // namespace velmora_bridge::delivery
