#ifndef VELMORA_BRIDGE_DELIVERY_DELIVERY_H
#define VELMORA_BRIDGE_DELIVERY_DELIVERY_H

/// \file
/// The delivery library: a message that a web client sent on a channel reaches the native handler
/// that the channel's subscribe recorded, with no JNI written by the host. This header is its plain
/// C++ side: how the application's handlers take a message (setHandlerCall), a delivery of UTF-8
/// texts (deliver) and what one delivery did (DeliveryResult). The Java service's native method is
/// in NativeDelivery.h, the counts in DeliveryStatus.h.
///
/// Every function may be called on any thread, at any time (process exit and after DestroyJavaVM
/// included), re-entrantly from inside a handler, and never lets a C++ exception out. The library
/// starts no thread and holds no lock of its own while a handler runs. The whole contract is
/// docs/delivery.md (@ref delivery).

#include <velmora_bridge/MessageHandler.h>
#include <velmora_bridge/delivery/Export.h>

#include <cstdint>
#include <functional>
#include <string>

/// The delivery library's names: how handlers are called, the entries that deliver a message, the
/// native registrations and the status.
namespace velmora_bridge::delivery {

/// How the application's handler takes a message. Only the application defines MessageHandler,
/// so the application says once how one is called, typically
/// `[](MessageHandler& h, const std::string& channel, const std::string& message) {
/// h.onMessage(channel, message); }`. Called on the thread that delivers, with the channel's name
/// as the bridge keys it (up to its first zero byte) and the message as standard UTF-8. What it
/// throws is caught, counted and reported (Outcome::handlerThrew).
using HandlerCall = std::function<void(MessageHandler& handler, const std::string& channel,
                                       const std::string& message)>;

/// Sets how handlers are called, for every later delivery on any thread; an empty function takes
/// it away again (deliveries are then refused). Set it once, before the first delivery can come (a
/// native registration, the first subscribe). Setting it again is allowed: a delivery already
/// under way may still run the previous one, which the library keeps for the life of the process.
/// Throws std::bad_alloc when the copy cannot be made (nothing changes then).
VELMORA_BRIDGE_DELIVERY_EXPORT void setHandlerCall(HandlerCall call);

/// What one delivery did. Every delivery ends in exactly one outcome, and is counted in it
/// (DeliveryStatus.h).
enum class Outcome : std::uint32_t {
    /// The channel's handler was called and returned.
    delivered = 0,
    /// No handler is subscribed to the channel (MessageHandlerRegistry::copyChannelHandler found
    /// none at the moment of delivery).
    noHandler = 1,
    /// The handler was called and let a C++ exception out, which the library caught.
    handlerThrew = 2,
    /// A text could not be read: no memory for it, or a Java exception was pending when a native
    /// method of the host's own handed the Java strings over (deliverFromJava).
    textUnreadable = 3,
    /// Not taken: a null Java string for the channel or the message, no JNI environment, or no
    /// HandlerCall set.
    refused = 4,
    /// Handed to the host's executor (Executor.h); the task's own end is counted again when it
    /// runs, in delivered, noHandler, handlerThrew or skippedAfterClose.
    posted = 5,
    /// Not called: the handle (Subscription.h) of the handler found was closed before the call
    /// could start.
    skippedAfterClose = 6,
    /// The posted work was full: a new message refused, or the oldest of its channel dropped.
    droppedWhenFull = 7,
    /// The executor refused the task (gave false or threw); the message was discarded.
    executorRefused = 8,
    /// A message of a newest-only channel replaced by a newer one before it was handled.
    replacedByNewer = 9,
};

/// The outcome's name as written above ("delivered", "noHandler", ...), for logs; "unknown" for a
/// value that this version does not know.
VELMORA_BRIDGE_DELIVERY_EXPORT const char* outcomeName(Outcome outcome) noexcept;

/// What deliver() and deliverFromJava() did with one message.
struct DeliveryResult {
    /// What happened.
    Outcome outcome;
    /// The handler that was called (delivered, handlerThrew); null otherwise.
    MessageHandler* handler;
    /// Empty when delivered. For handlerThrew the exception's what() as it stands ("an exception
    /// that is not a std::exception" for one that is not); for the other outcomes a sentence that
    /// says why, naming the channel where there is one. Empty also when there was no memory to
    /// write it.
    std::string problem;

    /// Whether the handler was called and returned.
    explicit operator bool() const noexcept { return outcome == Outcome::delivered; }
};

/// The plain C++ entry, for hosts whose messages arrive another way than through the Java
/// service's native method, and for tests: delivers `message` to the handler of `channel` on the
/// calling thread, as the native method does. The channel is looked up under the name that the
/// facade keeps for it, its bytes up to the first zero byte, and the handler gets that name; the
/// message is handed over whole, zero bytes included. The texts are taken as they are (UTF-8 is
/// not checked). The handler is looked up at the moment of delivery
/// (MessageHandlerRegistry::copyChannelHandler), so the bridge's handler contract applies
/// (docs/guarantees.md). Counted like every delivery; never throws.
VELMORA_BRIDGE_DELIVERY_EXPORT DeliveryResult deliver(const std::string& channel,
                                                      const std::string& message) noexcept;

} // namespace velmora_bridge::delivery

#endif
