#ifndef VELMORA_BRIDGE_DELIVERY_SUBSCRIPTION_H
#define VELMORA_BRIDGE_DELIVERY_SUBSCRIPTION_H

/// \file
/// velmora_bridge::delivery::Subscription, a subscription that the host can close and then forget:
/// once close() has returned, the delivery library never calls its handler again, so the host may
/// delete the handler at once. The contract is docs/guarantees.md (@ref guarantees, "Subscription
/// handles").

#include <velmora_bridge/MessageHandler.h>
#include <velmora_bridge/delivery/Export.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora_bridge::delivery {

/// What the library shares between a handle and the deliveries that call its handler; not for the
/// host.
namespace detail {
/// A subscription's gate, internal to the library.
struct Gate;
} // namespace detail

/// What a Subscription's subscribe did.
enum class SubscribeState : std::uint32_t {
    /// The handle's subscribe recorded its handler: the handle owns the channel.
    subscribed = 0,
    /// Another handler holds the channel, or a subscribe or unsubscribe of it was under way on
    /// another thread (or further out on this one), so the facade did not try.
    channelTaken = 1,
    /// The facade's subscribe did not record the handler: no JNI environment, no binding of the
    /// service class, or Java's subscribe threw (its exception is then pending for the caller);
    /// Subscription::notRecordedCause() says which.
    notRecorded = 2,
    /// The handler was null, or there was no memory for the handle.
    refused = 3,
    /// The handle was closed (or is empty: made by default, or moved from).
    closed = 4,
    /// This process is a child of fork() and the handle was made in its parent (before the fork,
    /// or in a process further up): close() does nothing here, neither unsubscribes nor waits.
    inForkChild = 5,
};

/// The state's name as written above, for logs; "unknown" for a value this version does not know.
VELMORA_BRIDGE_DELIVERY_EXPORT const char* subscribeStateName(SubscribeState state) noexcept;

/// Why a handle's subscribe was not recorded (SubscribeState::notRecorded), read from the bridge's
/// counts of that subscribe (BridgeStatus.h: the subscribe operation's OperationCounts, whose
/// reasons these are named after). A host retries later after noEnvironment, betweenAttempts or
/// noBinding (the JVM or the service class may come), and looks at the pending Java exception
/// after javaException.
enum class NotRecordedCause : std::uint32_t {
    /// The subscribe was recorded, or not tried (state() is not notRecorded).
    none = 0,
    /// Another facade subscribe or unsubscribe ran at the same moment, so the counts cannot tell
    /// which reason was this subscribe's; the bridge's status still counts it under its reason.
    unknown = 1,
    /// The calling thread got no JNI environment (no JVM yet, or the JVM would not attach it).
    noEnvironment = 2,
    /// The service class was not found by this call's attempt, or it lacks subscribe.
    noBinding = 3,
    /// No class is bound and the call came between two of the bridge's binding attempts.
    betweenAttempts = 4,
    /// Java's subscribe threw; its exception is pending for the caller.
    javaException = 5,
    /// The channel's Java string could not be made (the JVM is out of memory); the
    /// OutOfMemoryError is pending for the caller.
    noJavaString = 6,
    /// Made from inside the service's initialize on the thread that binds the class.
    insideBuild = 7,
    /// The bridge had closed for process exit.
    closedForExit = 8,
};

/// The cause's name as written above, for logs; "unknown" for a value this version does not know.
VELMORA_BRIDGE_DELIVERY_EXPORT const char* notRecordedCauseName(NotRecordedCause cause) noexcept;

/// A subscription of one handler to one channel through the facade
/// (JavaInterfaceToWeb::subscribe), which the handle owns. close() (or the destructor)
/// unsubscribes it, and once close() has returned the delivery library never calls the handler
/// again: a call already inside the handler on another thread is waited for, a call posted to the
/// executor but not started is skipped and counted (skippedAfterClose). A close from inside the
/// handler's own call does not wait for that call. A handle whose subscribe did not take the
/// channel says so (state()) and does nothing on close. In a child of fork(), a handle made in the
/// parent says inForkChild and does nothing on close either, so that a child's exit, whose static
/// destructors close handles, never hangs.
///
/// Every member may be called on any thread; close() and closeWithin() also at once on several
/// threads for one handle, and each returns only when the guarantee holds. Moving is not
/// synchronised with other calls on the same handle.
class VELMORA_BRIDGE_DELIVERY_EXPORT Subscription {
public:
    /// An empty handle: state() is closed, close() does nothing.
    Subscription() noexcept = default;

    /// Subscribes `handler` to `channel` through the facade, with the flag. The channel is named
    /// up to its first zero byte, as the facade names it. Never throws; state() says what
    /// happened. A Java exception that subscribe raised is left pending, as the facade leaves it.
    Subscription(const std::string& channel, MessageHandler* handler,
                 bool subscriptionFlag) noexcept;

    /// Closes the handle (close()).
    ~Subscription();

    /// The other handle's subscription, which it no longer has.
    Subscription(Subscription&& other) noexcept;
    /// Closes this handle, then takes the other's subscription.
    Subscription& operator=(Subscription&& other) noexcept;
    /// Not copyable: one handle owns a subscription.
    Subscription(const Subscription&) = delete;
    /// Not assignable by copy, for the same reason.
    Subscription& operator=(const Subscription&) = delete;

    /// What the subscribe did; closed once close() has begun; inForkChild, whatever it said in
    /// the parent, in a child of fork() for a handle that the parent's subscribe made.
    SubscribeState state() const noexcept;
    /// For a handle whose state() is notRecorded, why; none for every other handle. Set by the
    /// constructor, never changed after.
    NotRecordedCause notRecordedCause() const noexcept;
    /// Whether the handle owns its channel and is not closed.
    explicit operator bool() const noexcept { return state() == SubscribeState::subscribed; }

    /// Unsubscribes through the facade (when the handle took the channel and its handler still
    /// holds it) and returns once no call of the delivery library is inside the handler any more,
    /// except calls on this thread further out (a close from inside the handler). Waits for no
    /// other handler's calls. When the facade could not unsubscribe (no environment), the library
    /// skips the channel's deliveries to the handler from then on. In a child of fork(), a handle
    /// made in the parent returns at once and changes nothing (state() says inForkChild). Never
    /// throws.
    void close() noexcept;

    /// As close(), but waits at most `timeout` for calls on other threads to leave the handler.
    /// Gives whether they left in time; when not, the handle is closed all the same (no call
    /// starts any more), and a later close() waits for the rest. Gives false at once, having done
    /// nothing, in a child of fork() for a handle made in the parent.
    bool closeWithin(std::chrono::nanoseconds timeout) noexcept;

private:
    // Frees the gate unless the table keeps it, and leaves the handle empty.
    void forget() noexcept;

    detail::Gate* m_gate = nullptr;
    SubscribeState m_refusal = SubscribeState::closed;
};

} // namespace velmora_bridge::delivery

#endif
