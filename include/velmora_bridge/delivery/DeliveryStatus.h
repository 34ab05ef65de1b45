#ifndef VELMORA_BRIDGE_DELIVERY_DELIVERY_STATUS_H
#define VELMORA_BRIDGE_DELIVERY_DELIVERY_STATUS_H

/// \file
/// What the delivery library did, for a host to show or log: the deliveries by outcome since the
/// library was loaded, the native registrations in force and the last exception that a handler
/// let out. Read with readDeliveryStatus(), as readBridgeStatus reads the bridge's
/// (velmora_bridge/BridgeStatus.h), and grown the same way: DeliveryCounts and HandlerFailure end
/// in reserved words (zero in this version) that later versions fill with new fields, keeping
/// their sizes; a new field beyond that goes into a new block at the end of DeliveryStatus, where
/// `size` tells whether the library filled it. No field is ever removed, reordered or resized.

#include <velmora_bridge/delivery/Delivery.h>
#include <velmora_bridge/delivery/Export.h>

#include <cstddef>
#include <cstdint>

namespace velmora_bridge::delivery {

/// The deliveries since the library was loaded, one count per Outcome, each delivery in exactly
/// one, through both entries (the native method and deliver()).
struct DeliveryCounts {
    /// The handler was called and returned.
    std::uint64_t delivered;
    /// No handler was subscribed to the channel.
    std::uint64_t noHandler;
    /// The handler let a C++ exception out (the last one: HandlerFailure).
    std::uint64_t handlerThrew;
    /// A text could not be read (no memory, or a Java exception pending at deliverFromJava).
    std::uint64_t textUnreadable;
    /// Refused: a null channel or message, no environment, no HandlerCall.
    std::uint64_t refused;
    /// Handed to the executor. Each is counted again at its end: delivered, noHandler,
    /// handlerThrew or skippedAfterClose when its task ran, droppedWhenFull or replacedByNewer
    /// when a later message took its place; the rest are still waiting (postedWork()).
    std::uint64_t posted;
    /// Not called because the handler's Subscription had been closed.
    std::uint64_t skippedAfterClose;
    /// Refused or dropped because the posted work was full.
    std::uint64_t droppedWhenFull;
    /// Refused by the executor (it gave false or threw).
    std::uint64_t executorRefused;
    /// Replaced by a newer message of a newest-only channel before being handled.
    std::uint64_t replacedByNewer;
    /// Room for the counts of later versions; zero here.
    std::uint64_t reserved[6];
};
static_assert(sizeof(DeliveryCounts) == 16 * sizeof(std::uint64_t),
              "DeliveryCounts keeps its size in every version");

/// Every count of DeliveryCounts with its field's name and its outcome, in the order of the
/// fields, the reserved room left out.
struct DeliveryCountField {
    /// The field's name, as written in DeliveryCounts (and outcomeName of its outcome).
    const char* name;
    /// The field.
    std::uint64_t DeliveryCounts::*count;
    /// The outcome it counts.
    Outcome outcome;
};
/// The fields of DeliveryCounts, in order.
inline constexpr DeliveryCountField kDeliveryCountFields[] = {
    {"delivered", &DeliveryCounts::delivered, Outcome::delivered},
    {"noHandler", &DeliveryCounts::noHandler, Outcome::noHandler},
    {"handlerThrew", &DeliveryCounts::handlerThrew, Outcome::handlerThrew},
    {"textUnreadable", &DeliveryCounts::textUnreadable, Outcome::textUnreadable},
    {"refused", &DeliveryCounts::refused, Outcome::refused},
    {"posted", &DeliveryCounts::posted, Outcome::posted},
    {"skippedAfterClose", &DeliveryCounts::skippedAfterClose, Outcome::skippedAfterClose},
    {"droppedWhenFull", &DeliveryCounts::droppedWhenFull, Outcome::droppedWhenFull},
    {"executorRefused", &DeliveryCounts::executorRefused, Outcome::executorRefused},
    {"replacedByNewer", &DeliveryCounts::replacedByNewer, Outcome::replacedByNewer},
};

/// The last C++ exception that a handler let out.
struct HandlerFailure {
    /// How many exceptions handlers have let out in all, counting this one; 0 when none yet (the
    /// other fields are then empty).
    std::uint64_t sequence;
    /// The channel's name, zero-terminated, cut to fit at a character's end.
    char channel[128];
    /// The exception's what() ("an exception that is not a std::exception" for one that is not),
    /// zero-terminated, cut to fit at a character's end.
    char what[512];
    /// Whether `channel` was cut.
    bool channelCut;
    /// Whether `what` was cut.
    bool whatCut;
    /// Room for the fields of later versions; zero here.
    std::uint64_t reserved[6];
};
static_assert(sizeof(HandlerFailure) == 88 * sizeof(std::uint64_t),
              "HandlerFailure keeps its size in every version");

/// A snapshot of what the delivery library did. `size` tells the library how much of the
/// structure the caller has room for.
struct DeliveryStatus {
    /// Set by the caller (the default is right); set by readDeliveryStatus to the bytes it filled.
    std::uint32_t size = sizeof(DeliveryStatus);
    /// The native registrations in force (registerNativeDelivery that succeeded, less those taken
    /// back).
    std::uint32_t registrations;
    /// The deliveries by outcome.
    DeliveryCounts counts;
    /// The last exception a handler let out; see readDeliveryStatus.
    HandlerFailure lastHandlerFailure;

    /// Every message that an entry took so far: the sum of the counts, less the ends of posted
    /// messages (which are counted at the handover, as posted, and again at their end).
    std::uint64_t deliveries() const noexcept {
        return counts.delivered + counts.noHandler + counts.handlerThrew + counts.textUnreadable +
               counts.refused + counts.posted + counts.skippedAfterClose + counts.droppedWhenFull +
               counts.executorRefused + counts.replacedByNewer - postedEnds;
    }
    /// The ends of posted messages counted so far (their tasks' outcomes, and those dropped or
    /// replaced after they were posted).
    std::uint64_t postedEnds = 0;
    /// Subscription handles open now: made, and not yet closed to the end, and closed handles
    /// whose channel the facade could not unsubscribe (docs/guarantees.md). While none is open,
    /// a delivery does none of the work that a handle's guarantee needs. A handle that did not
    /// take its channel is not open once its constructor has returned, whatever made it fail,
    /// lack of memory included.
    std::uint64_t openSubscriptions = 0;
};

/// Fills `status` with a snapshot, up to status.size bytes, and sets status.size to the bytes
/// filled. Any thread, any time, also during process exit; never blocks a delivery, allocates
/// nothing and makes no JNI call. A delivery is counted when it ends, so one still inside a
/// handler is not counted yet; the counts are read one by one while deliveries go on, so they are
/// not one consistent cut, and each only grows.
///
/// lastHandlerFailure is one whole record, its channel, text and sequence all of one exception;
/// once a handler has thrown it is never the empty record, and between two reads its sequence
/// never goes back. Recording never waits: when two handlers' exceptions are recorded at the same
/// moment, one of them is kept (and both are counted).
VELMORA_BRIDGE_DELIVERY_EXPORT void readDeliveryStatus(DeliveryStatus& status) noexcept;

} // namespace velmora_bridge::delivery

#endif
