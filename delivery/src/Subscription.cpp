// Subscription handles and the dispatch that respects them: the handler looked up, with the
// thread's call slot marked while any handle is open, called through the host's HandlerCall; a
// close that hides the handler and waits for the calls that may have found it.

#include "CallsInside.h"
#include "DeliveryCounts.h"
#include "Dispatch.h"
#include "Executor.h"
#include "ForkGeneration.h"
#include "Gates.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>

namespace velmora_bridge::delivery {

namespace detail {
namespace {

// The gates, by the hash of their channel's name, each shard a list through the gates themselves
// (so that putting a gate in never allocates). Made once in static storage, without allocating,
// and never destroyed, so that a delivery during process exit still finds its lock.
constexpr std::size_t kShards = 64;
struct Shard {
    std::mutex mutex;
    Gate* first = nullptr;
};
Shard* shards() noexcept {
    alignas(Shard) static unsigned char storage[sizeof(Shard) * kShards];
    static Shard* const all = new (storage) Shard[kShards];
    return all;
}
Shard& shardOf(const std::string& name) noexcept {
    return shards()[std::hash<std::string>{}(name) % kShards];
}

// Gates in the table, and how many were ever put there: a delivery that sees none before and
// after its lookup, with none made meanwhile, needs no call slot. Gates in the table that are
// closed: while there are none, no delivery looks at the table.
std::atomic<std::uint64_t> g_openGates{0};
std::atomic<std::uint64_t> g_gatesMade{0};
std::atomic<std::uint64_t> g_closedGates{0};

// Where the other closes of a handle wait for its first close's unsubscribe.
std::mutex& progressMutex() noexcept {
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex* const mutex = new (storage) std::mutex;
    return *mutex;
}
std::condition_variable& progressed() noexcept {
    alignas(std::condition_variable) static unsigned char storage[sizeof(std::condition_variable)];
    static std::condition_variable* const condition = new (storage) std::condition_variable;
    return *condition;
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

// The shard's lock held.
void link(Shard& shard, Gate* gate) noexcept {
    gate->previous = nullptr;
    gate->next = shard.first;
    if (shard.first != nullptr) {
        shard.first->previous = gate;
    }
    shard.first = gate;
    gate->linked = true;
}

void unlink(Shard& shard, Gate* gate) noexcept {
    (gate->previous != nullptr ? gate->previous->next : shard.first) = gate->next;
    if (gate->next != nullptr) {
        gate->next->previous = gate->previous;
    }
    gate->linked = false;
}

void removeFromTable(Gate* gate) noexcept {
    bool removed = false;
    {
        Shard& shard = shardOf(gate->name);
        const std::lock_guard<std::mutex> lock(shard.mutex);
        if (gate->linked) {
            unlink(shard, gate);
            removed = true;
            if (gate->closed) {
                g_closedGates.fetch_sub(1);
            }
        }
    }
    if (removed) {
        g_openGates.fetch_sub(1);
    }
}

// Whether a delivery that found `handler` for the channel skips it: a gate of that channel and
// handler has begun to close, and none of them is open.
bool closedFor(const std::string& name, const MessageHandler* handler) noexcept {
    bool closed = false;
    bool open = false;
    Shard& shard = shardOf(name);
    const std::lock_guard<std::mutex> lock(shard.mutex);
    for (const Gate* gate = shard.first; gate != nullptr; gate = gate->next) {
        if (gate->handler == handler && gate->name == name) {
            (gate->closed ? closed : open) = true;
        }
    }
    return closed && !open;
}

// The handler's call through the HandlerCall, with what it throws caught and recorded.
Outcome callHandler(const HandlerCallNode& node, MessageHandler* handler, const std::string& name,
                    const std::string& message, DeliveryResult* result) noexcept {
    if (handler == nullptr) {
        explain(result, "no handler is subscribed to the channel \"", name, "\"");
        return Outcome::noHandler;
    }
    if (result != nullptr) {
        result->handler = handler;
    }
    try {
        node.call(*handler, name, message);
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

} // namespace

bool madeBeforeFork(const Gate& gate) noexcept {
    return gate.forkGeneration != forkGeneration();
}

std::uint64_t openGates() noexcept {
    return g_openGates.load(std::memory_order_relaxed);
}

Outcome dispatch(const std::string& name, const std::string& message,
                 DeliveryResult* result) noexcept {
    const HandlerCallNode* node = currentHandlerCall();
    if (node == nullptr) {
        explain(result, "no HandlerCall is set (velmora_bridge::delivery::setHandlerCall), so no "
                        "handler can be called");
        return Outcome::refused;
    }
    constexpr const char* kNoRegistry = "no memory for the handler registry";
    try {
        const std::uint64_t made = g_gatesMade.load();
        if (g_openGates.load() == 0) {
            const ChannelHandlerEntry entry =
                MessageHandlerRegistry::getInstance()->copyChannelHandler(name);
            // No gate was open before the lookup, and none was made up to its end: the handler
            // found belongs to no handle.
            if (g_gatesMade.load() == made) {
                return callHandler(*node, entry.handler, name, message, result);
            }
        }
    } catch (...) {
        // Only the process's first use of the registry can fail, when it cannot be made.
        explain(result, kNoRegistry);
        return Outcome::textUnreadable;
    }
    // A handle is open: the thread's slot says that a lookup is under way, then whose call.
    CallScope scope;
    if (!scope.begin()) {
        explain(result, "no memory to follow the call of the handler of the channel \"", name,
                "\"");
        return Outcome::textUnreadable;
    }
    ChannelHandlerEntry entry{};
    try {
        entry = MessageHandlerRegistry::getInstance()->copyChannelHandler(name);
    } catch (...) {
        explain(result, kNoRegistry);
        return Outcome::textUnreadable;
    }
    if (entry.handler != nullptr && g_closedGates.load() != 0 && closedFor(name, entry.handler)) {
        explain(result, "the subscription of the channel \"", name, "\" was closed");
        return Outcome::skippedAfterClose;
    }
    scope.calling(entry.handler);
    return callHandler(*node, entry.handler, name, message, result);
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
    case SubscribeState::inForkChild:
        return "inForkChild";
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
    gate->forkGeneration = detail::forkGeneration();
    try {
        gate->name.assign(channel, 0, channel.find('\0'));
    } catch (...) {
        return;
    }
    gate->handler = handler;
    detail::prepareBarrier();
    // In the table and counted open before the facade can record the handler, so that every
    // delivery that may find the handler marks its call slot. Counted open before made: a
    // delivery that reads the count made and then finds none open read both before this handle,
    // and sees it made when it looks again after its lookup. Nothing here can fail.
    detail::g_openGates.fetch_add(1);
    detail::g_gatesMade.fetch_add(1);
    {
        detail::Shard& shard = detail::shardOf(gate->name);
        const std::lock_guard<std::mutex> lock(shard.mutex);
        detail::link(shard, gate);
    }
    try {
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
        // The facade's exception (no memory): nothing was recorded.
        gate->state.store(SubscribeState::refused);
    }
    if (gate->state.load() != SubscribeState::subscribed) {
        detail::removeFromTable(gate);
    }
}

Subscription::~Subscription() {
    close();
    forget();
}

void Subscription::forget() noexcept {
    // A gate kept in the table after its close belongs to the table from then on. In a fork child
    // the parent's table is left as it was, with the gates in it; one already out of it is this
    // handle's alone, as no other thread of the parent is here.
    if (m_gate != nullptr && !m_gate->kept &&
        !(detail::madeBeforeFork(*m_gate) && m_gate->linked)) {
        delete m_gate;
    }
    m_gate = nullptr;
}

Subscription::Subscription(Subscription&& other) noexcept
    : m_gate(other.m_gate), m_refusal(other.m_refusal) {
    other.m_gate = nullptr;
    other.m_refusal = SubscribeState::closed;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        close();
        forget();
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
    if (detail::madeBeforeFork(*m_gate)) {
        return SubscribeState::inForkChild;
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
    if (gate == nullptr) {
        return true;
    }
    if (detail::madeBeforeFork(*gate)) {
        // The parent's threads are not here to end their calls, a lock one held stays held, and
        // the child must not call the bridge: the handle is left as the fork found it.
        return false;
    }
    if (gate->state.load() != SubscribeState::subscribed) {
        return true;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline =
        timeout >= Clock::time_point::max() - now
            ? Clock::time_point::max()
            : now + std::chrono::duration_cast<Clock::duration>(timeout);
    if (!gate->closing.exchange(true)) {
        detail::Shard& shard = detail::shardOf(gate->name);
        {
            // From here on a delivery that finds the handler skips it.
            const std::lock_guard<std::mutex> lock(shard.mutex);
            gate->closed = true;
            detail::g_closedGates.fetch_add(1);
        }
        MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
        bool held = true;
        try {
            // Only while the handle's handler still holds the channel: never someone else's.
            if (registry->copyChannelHandler(gate->name).handler == gate->handler) {
                JavaInterfaceToWeb::unsubscribe(gate->name);
            }
            held = registry->copyChannelHandler(gate->name).handler == gate->handler;
        } catch (...) {
            // The host library's or the standard library's exception: whether the handler is
            // still recorded is not known, so the gate stays.
        }
        if (held) {
            // The facade could not unsubscribe (no environment, the library closed for exit):
            // the gate stays in the table, closed, so that deliveries keep skipping the handler.
            const std::lock_guard<std::mutex> lock(shard.mutex);
            gate->kept = true;
        } else {
            detail::removeFromTable(gate);
        }
        detail::skipPosted(gate->name);
        {
            const std::lock_guard<std::mutex> lock(detail::progressMutex());
            gate->unsubscribed = true;
        }
        detail::progressed().notify_all();
    } else {
        std::unique_lock<std::mutex> lock(detail::progressMutex());
        if (!detail::progressed().wait_until(lock, deadline,
                                             [gate] { return gate->unsubscribed; })) {
            return false;
        }
    }
    if (gate->settled.load()) {
        return true;
    }
    const bool left = detail::waitForCalls(gate->handler, deadline);
    if (left) {
        gate->settled.store(true);
    }
    return left;
}

} // namespace velmora_bridge::delivery
