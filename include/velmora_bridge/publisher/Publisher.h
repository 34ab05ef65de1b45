#ifndef VELMORA_BRIDGE_PUBLISHER_PUBLISHER_H
#define VELMORA_BRIDGE_PUBLISHER_PUBLISHER_H

/// \file
/// A publisher that never makes its caller wait for Java: publish() copies the texts into a
/// bounded queue and returns, and one thread of the publisher's own hands the messages, in order,
/// to JavaInterfaceToWeb::publish. The whole contract, written once, is docs/publisher.md
/// (@ref publisher).

#include <velmora_bridge/publisher/Export.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

/// The publisher's names (the library velmora_bridge::publisher, libvelmora_bridge_publisher.so).
namespace velmora_bridge::publisher {

/// What publish() does with a message that does not fit in the queue.
enum class WhenFull : std::uint32_t {
    /// The new message is refused (Published::refusedFull); the queue stays as it is.
    refuseNew = 0,
    /// The oldest queued messages are dropped, as many as the new one needs, and it is queued
    /// (Published::queuedDroppingOldest).
    dropOldest = 1,
    /// The queue keeps at most one message per channel, the newest not yet handed over, at all
    /// times: a message whose channel has one queued takes its place in the queue, and the older
    /// one is dropped (Published::replacedQueued). A message of a channel without one is queued
    /// while there is room and refused (Published::refusedFull) when there is none.
    newestPerChannel = 2,
    /// The caller waits for room, up to PublisherSettings::waitForRoomAtMost; the message is then
    /// queued (Published::queuedAfterWaiting) or refused (Published::refusedAfterWaiting). The
    /// only policy under which publish() may wait.
    waitForRoom = 3,
};

/// How a publisher is made. The defaults suit a UI thread's cursor, selection and status messages.
struct PublisherSettings {
    /// At most this many messages are queued (at least 1).
    std::size_t maxMessages = 1024;
    /// At most this many bytes of text are queued (at least 1): the channel's, the message's and
    /// the third text's bytes, a UTF-16 message at two bytes a unit, each cut before its first zero
    /// as the facade cuts it. A message larger than this alone is refused
    /// (Published::refusedTooLarge).
    std::size_t maxBytes = std::size_t{1} << 20;
    /// What happens to a message that does not fit.
    WhenFull whenFull = WhenFull::refuseNew;
    /// Under WhenFull::waitForRoom, the longest a publish() waits for room.
    std::chrono::milliseconds waitForRoomAtMost{100};
    /// The deadline of the stop that the destructor makes: how long it waits for the queue to be
    /// handed over and for the thread to end.
    std::chrono::milliseconds stopDeadline{1000};
    /// The name of the publisher's thread, for the JVM (Thread.getName()) and, cut to 15 bytes,
    /// for the operating system (pthread_setname_np). Not empty.
    std::string threadName = "velmora-publisher";
};

/// What publish() did with its message.
enum class Published : std::uint32_t {
    /// Queued; nothing else was dropped or waited for.
    queued = 0,
    /// WhenFull::waitForRoom: queued after waiting for room.
    queuedAfterWaiting = 1,
    /// WhenFull::dropOldest: queued after dropping one or more of the oldest queued messages.
    queuedDroppingOldest = 2,
    /// WhenFull::newestPerChannel: took the place of the channel's queued message, which was
    /// dropped.
    replacedQueued = 3,
    /// Refused: the queue was full (WhenFull::refuseNew, or WhenFull::newestPerChannel for a
    /// channel without a queued message). Also WhenFull::waitForRoom on the publisher's own thread,
    /// which never waits for itself.
    refusedFull = 4,
    /// WhenFull::waitForRoom: refused after waiting waitForRoomAtMost, or when the publisher began
    /// to stop during the wait.
    refusedAfterWaiting = 5,
    /// Refused: larger alone than PublisherSettings::maxBytes.
    refusedTooLarge = 6,
    /// Refused: the publisher has stopped (stop(), its destructor, or the process's exit).
    refusedStopped = 7,
    /// Nothing done, nothing counted: a child process after fork(), in which the publisher made in
    /// the parent has no thread.
    refusedInForkChild = 8,
};

/// Whether publish() queued its message (one of the first four values).
constexpr bool wasQueued(Published result) noexcept {
    return result == Published::queued || result == Published::queuedAfterWaiting ||
           result == Published::queuedDroppingOldest || result == Published::replacedQueued;
}

/// What flush() and stop() found.
enum class Flushed : std::uint32_t {
    /// Every message queued before the call has been handed to the facade (or dropped), and the
    /// facade's call has returned.
    done = 0,
    /// The deadline passed first.
    deadlinePassed = 1,
    /// Called on the publisher's own thread (from Java code that the service runs inside a
    /// publish), which cannot wait for itself: nothing waited.
    onPublisherThread = 2,
    /// The publisher had stopped already, or closed at the process's exit; nothing waited.
    stopped = 3,
    /// A child process after fork(): nothing done.
    inForkChild = 4,
};

/// Where a publisher stands.
enum class PublisherState : std::uint32_t {
    /// Takes messages; its thread hands them over.
    running = 0,
    /// stop() or the destructor has begun: no message is taken any more.
    stopping = 1,
    /// Stopped; its thread has ended.
    stopped = 2,
    /// Stopped, but its thread was still inside the facade's call when the stop's deadline passed;
    /// it ends once that call returns, which hands its message over.
    stoppedThreadInside = 3,
    /// Closed at the process's exit: no message is taken or handed over any more.
    closedForExit = 4,
    /// A child process after fork(): the counts are zero and nothing is done.
    inForkChild = 5,
};

/// A snapshot of one publisher's counts, all taken at one moment (under the publisher's lock,
/// which is never held while Java runs), so that they add up exactly:
///
///     handedIn == queued + beingHandedOver + handedOver + refused + dropped
///     refused  == refusedFull + refusedAfterWaiting + refusedTooLarge + refusedStopped
///     dropped  == droppedOldest + droppedReplaced + droppedAtStop
///
/// `size` tells the library how much of the structure the caller has room for; later versions add
/// fields at its end, before which `reserved` holds zeros.
struct PublisherCounts {
    /// Set by the caller (the default is right); set by readCounts to the bytes it filled.
    std::uint32_t size = sizeof(PublisherCounts);
    /// Where the publisher stands.
    PublisherState state;
    /// Every publish() call but those in a fork child.
    std::uint64_t handedIn;
    /// Messages in the queue now.
    std::uint64_t queued;
    /// Messages that the thread has taken out of the queue, a batch of up to 256 at a time, and
    /// whose facade calls it has not yet counted as returned.
    std::uint64_t beingHandedOver;
    /// Messages whose facade call has returned (or thrown: see facadeExceptions). What the facade
    /// then did with each, including doing nothing, is counted in its own status.
    std::uint64_t handedOver;
    /// Messages refused by publish(): the sum of the four refused counts below.
    std::uint64_t refused;
    /// Messages dropped after they were queued: the sum of the three dropped counts below.
    std::uint64_t dropped;
    /// Refused for want of room (Published::refusedFull).
    std::uint64_t refusedFull;
    /// Refused after waiting for room (Published::refusedAfterWaiting).
    std::uint64_t refusedAfterWaiting;
    /// Refused as larger than the byte bound (Published::refusedTooLarge).
    std::uint64_t refusedTooLarge;
    /// Refused after the publisher stopped (Published::refusedStopped).
    std::uint64_t refusedStopped;
    /// Dropped as the oldest to make room (WhenFull::dropOldest).
    std::uint64_t droppedOldest;
    /// Dropped for a newer message of the same channel (WhenFull::newestPerChannel).
    std::uint64_t droppedReplaced;
    /// Still queued when a stop's deadline passed, or when the process exited.
    std::uint64_t droppedAtStop;
    /// publish() calls that waited for room (WhenFull::waitForRoom), whatever came of them.
    std::uint64_t waitedForRoom;
    /// Of handedOver, the facade calls that threw a C++ exception, which the thread caught.
    std::uint64_t facadeExceptions;
    /// Bytes of text queued now (as PublisherSettings::maxBytes counts them).
    std::uint64_t queuedBytes;
    /// The most messages that were ever queued at once.
    std::uint64_t mostQueued;
    /// The most bytes of text that were ever queued at once.
    std::uint64_t mostQueuedBytes;
    /// Bytes of storage that the publisher holds for texts now: the queue's and the thread's
    /// buffers, which are reused by later messages (never more than docs/publisher.md's bound).
    std::uint64_t storageBytes;
    /// Room for the counts of later versions; zero here.
    std::uint64_t reserved[8];
};

/// One count of PublisherCounts with its field's name, for logs and other code that goes through
/// all of them.
struct PublisherCountField {
    /// The field's name, as written in PublisherCounts ("handedIn", "queued", ...).
    const char* name;
    /// The field.
    std::uint64_t PublisherCounts::*count;
};

/// Every count of PublisherCounts, in the order of the fields, the reserved room left out.
inline constexpr PublisherCountField kPublisherCountFields[] = {
    {"handedIn", &PublisherCounts::handedIn},
    {"queued", &PublisherCounts::queued},
    {"beingHandedOver", &PublisherCounts::beingHandedOver},
    {"handedOver", &PublisherCounts::handedOver},
    {"refused", &PublisherCounts::refused},
    {"dropped", &PublisherCounts::dropped},
    {"refusedFull", &PublisherCounts::refusedFull},
    {"refusedAfterWaiting", &PublisherCounts::refusedAfterWaiting},
    {"refusedTooLarge", &PublisherCounts::refusedTooLarge},
    {"refusedStopped", &PublisherCounts::refusedStopped},
    {"droppedOldest", &PublisherCounts::droppedOldest},
    {"droppedReplaced", &PublisherCounts::droppedReplaced},
    {"droppedAtStop", &PublisherCounts::droppedAtStop},
    {"waitedForRoom", &PublisherCounts::waitedForRoom},
    {"facadeExceptions", &PublisherCounts::facadeExceptions},
    {"queuedBytes", &PublisherCounts::queuedBytes},
    {"mostQueued", &PublisherCounts::mostQueued},
    {"mostQueuedBytes", &PublisherCounts::mostQueuedBytes},
    {"storageBytes", &PublisherCounts::storageBytes},
};

/// Whether the counts add up as PublisherCounts says they do.
constexpr bool countsAddUp(const PublisherCounts& counts) noexcept {
    return counts.handedIn == counts.queued + counts.beingHandedOver + counts.handedOver +
                                  counts.refused + counts.dropped &&
           counts.refused == counts.refusedFull + counts.refusedAfterWaiting +
                                 counts.refusedTooLarge + counts.refusedStopped &&
           counts.dropped == counts.droppedOldest + counts.droppedReplaced + counts.droppedAtStop;
}

/// The enumerator's name as written above ("refuseNew", "queuedAfterWaiting", ...), for logs;
/// "unknown" for a value that this version does not know. Any thread.
VELMORA_BRIDGE_PUBLISHER_EXPORT const char* whenFullName(WhenFull policy) noexcept;
/// As whenFullName, for what publish() did.
VELMORA_BRIDGE_PUBLISHER_EXPORT const char* publishedName(Published result) noexcept;
/// As whenFullName, for what flush() and stop() found.
VELMORA_BRIDGE_PUBLISHER_EXPORT const char* flushedName(Flushed result) noexcept;
/// As whenFullName, for a publisher's state.
VELMORA_BRIDGE_PUBLISHER_EXPORT const char* publisherStateName(PublisherState state) noexcept;

/// A publisher of the process: a bounded queue and one thread that hands its messages, in order,
/// to velmora_bridge::JavaInterfaceToWeb::publish, so that a caller never waits for Java (unless it
/// chose WhenFull::waitForRoom). Every member may be called on any thread, at any time, also from
/// Java code that the service runs on the publisher's own thread; none makes a JNI call on the
/// caller's thread, so a Java exception that the caller has pending stays as it is. The caller's
/// path takes the publisher's lock for as long as the copy of the texts takes, a lock that the
/// thread never holds while it is inside Java (and lets the thread take it first, for 2
/// microseconds at most). The contract: docs/publisher.md (@ref publisher).
class VELMORA_BRIDGE_PUBLISHER_EXPORT Publisher {
public:
    /// Makes the queue (its slots, not yet the texts' storage) and starts the thread. Throws
    /// std::invalid_argument for a bound of zero or an empty thread name, and std::system_error
    /// when the thread cannot be started.
    explicit Publisher(const PublisherSettings& settings = {});

    /// Stops with PublisherSettings::stopDeadline (see stop()).
    ~Publisher();

    /// Not copyable: a publisher is its queue and its thread.
    Publisher(const Publisher&) = delete;
    /// Not assignable, for the same reason.
    Publisher& operator=(const Publisher&) = delete;

    /// Copies the texts, each up to its first zero byte, into the queue, unless the policy says
    /// otherwise, and returns what it did; the thread hands the message to the facade's narrow
    /// publish later. Never waits for Java; waits for room only under WhenFull::waitForRoom. The
    /// copies reuse the storage of messages already handed over; std::bad_alloc passes to the
    /// caller, with nothing queued or counted.
    Published publish(const std::string& channel, const std::string& message,
                      const std::string& extra);

    /// As above, with the message as UTF-16 code units, up to its first U+0000, for the facade's
    /// UTF-16 publish.
    Published publish(const std::string& channel, const std::u16string& message,
                      const std::string& extra);

    /// Waits until every message queued before the call has been handed to the facade and the
    /// facade's call has returned, or dropped, or until the deadline (a steady-clock duration from
    /// now) has passed. A message that took the place of one of them (WhenFull::newestPerChannel)
    /// is waited for in its stead.
    Flushed flush(std::chrono::milliseconds deadline);

    /// Flushes with the deadline, then stops: later publishes are refused (refusedStopped), what is
    /// still queued is dropped (droppedAtStop), and the thread is told to end and waited for until
    /// the same deadline. Never waits past the deadline, whatever the thread is doing (inside Java
    /// during a collection, during DestroyJavaVM): a thread still inside the facade's call then
    /// ends by itself once the call returns, and its message counts as handed over then. Gives
    /// what the flush found; a second stop gives Flushed::stopped at once. On the publisher's own
    /// thread it does not wait (Flushed::onPublisherThread).
    Flushed stop(std::chrono::milliseconds deadline);

    /// Fills `counts` with a snapshot, up to counts.size bytes, and sets counts.size to the bytes
    /// filled. Takes the publisher's lock briefly; no allocation, no JNI call.
    void readCounts(PublisherCounts& counts) const noexcept;

    /// The settings that the publisher was made with.
    const PublisherSettings& settings() const noexcept;

private:
    class Queue;
    std::shared_ptr<Queue> m_queue;
};

} // namespace velmora_bridge::publisher

#endif
