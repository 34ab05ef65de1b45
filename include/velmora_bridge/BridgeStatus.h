#ifndef VELMORA_BRIDGE_BRIDGE_STATUS_H
#define VELMORA_BRIDGE_BRIDGE_STATUS_H

#include <velmora_bridge/Export.h>

#include <cstddef>
#include <cstdint>

/// \file
/// What the bridge did, for a host to show or log: the state of the Java class binding, counts of
/// the facade's calls since the library was loaded, and the last Java exception that the bridge
/// cleared. Read with readBridgeStatus(); see there for what a snapshot guarantees.
///
/// **How the structures grow.** A caller built against this header finds every field it reads at
/// the same place when a later version of the library fills the structure
/// (docs/versioning.md, @ref versioning-how-bridgestatus-grows, says what each version may change):
///  - OperationCounts and ClearedJavaException end in `reserved` words, which this version fills
///    with zeros. A later version adds a count to OperationCounts (a new reason for doing nothing)
///    or a field to ClearedJavaException in the first reserved words and shrinks `reserved` by as
///    many, so that the structure keeps its size. Only a field whose zero is true of a library that
///    predates it takes reserved room: a count, a flag that is off, an empty text.
///  - Once the room of a structure is used up, a new field of it goes into a new block at the end
///    of BridgeStatus, as does any other new field; there `size` tells whether the library filled
///    it.
///  - Apart from `reserved`, no field is ever removed, reordered or resized.

namespace velmora_bridge {

/// Where the binding of the Java service class stands.
enum class BindingState : std::uint32_t {
    /// No facade call has tried to bind the class yet.
    notBuilt = 0,
    /// The last attempt found no JVM, or a thread that the JVM would not attach; the bridge tries
    /// again (see retryInNanoseconds).
    noEnvironmentYet = 1,
    /// The last attempt had a JVM but found no class (not on the class loader of the thread that
    /// tried); the bridge tries again.
    classNotFound = 2,
    /// The class is bound with every method.
    bound = 3,
    /// The class is bound, but one of its methods was not found (missingMethods says which); calls
    /// of that method do nothing. Not tried again: the class does not match the bridge.
    boundMethodMissing = 4,
    /// The library has closed for process exit; calls do nothing.
    closedForExit = 5,
    /// The class was bound, and a later call found that the JVM had been destroyed
    /// (DestroyJavaVM): every call does nothing (noEnvironment) from then on, since HotSpot cannot
    /// create another JVM in the process. Set by the first call that finds the JVM gone; until
    /// then the state still reads bound.
    jvmDestroyed = 6,
};

/// The Java-bound operations, as counted and as named by a cleared exception.
enum class BridgeOperation : std::uint32_t {
    /// JavaInterfaceToWeb::publish with a narrow (UTF-8) message.
    publishNarrow = 0,
    /// JavaInterfaceToWeb::publish with a UTF-16 message.
    publishUtf16 = 1,
    /// JavaInterfaceToWeb::subscribe.
    subscribe = 2,
    /// JavaInterfaceToWeb::unsubscribe.
    unsubscribe = 3,
    /// Binding the class (initialize and the method lookups); only a cleared exception names it.
    build = 4,
};

/// The facade's counted operations: publishNarrow, publishUtf16, subscribe, unsubscribe.
inline constexpr std::size_t kCountedOperations = 4;

/// Bit of BridgeStatus::missingMethods: the service class has no static
/// publish(String,String,String).
inline constexpr std::uint32_t kMissingPublish = 1u << 0;
/// Bit of BridgeStatus::missingMethods: the service class has no static subscribe(String,boolean).
inline constexpr std::uint32_t kMissingSubscribe = 1u << 1;
/// Bit of BridgeStatus::missingMethods: the service class has no static
/// unsubscribe(String,boolean).
inline constexpr std::uint32_t kMissingUnsubscribe = 1u << 2;
/// Bit of BridgeStatus::missingMethods: the service class has no static initialize().
inline constexpr std::uint32_t kMissingInitialize = 1u << 3;

/// Counts of one operation since the library was loaded. Every call counts in `calls`; a call that
/// did nothing counts in exactly one of the reasons below; a call that made its Java call counts in
/// `reachedJava` (and in `javaExceptions` when Java raised).
struct OperationCounts {
    /// Every call of the operation.
    std::uint64_t calls;
    /// The calls that made their Java call.
    std::uint64_t reachedJava;
    /// The Java call raised an exception. For publish and unsubscribe the bridge cleared it (see
    /// lastClearedException); for subscribe it was left pending for the caller, and its text was
    /// not read.
    std::uint64_t javaExceptions;
    /// Did nothing: the calling thread got no JNI environment (no JVM, or the JVM would not attach
    /// it).
    std::uint64_t noEnvironment;
    /// Did nothing: this call's own attempt to bind the class found no class, or the class is bound
    /// but lacks this operation's method.
    std::uint64_t noBinding;
    /// Did nothing: no class is bound and the call came between two binding attempts.
    std::uint64_t betweenAttempts;
    /// Did nothing: subscribe of a channel that already has a handler, or unsubscribe of one that
    /// has none.
    std::uint64_t channelState;
    /// Did nothing: subscribe or unsubscribe of a channel whose subscribe or unsubscribe is under
    /// way on another thread or further out on this one.
    std::uint64_t channelUnderWay;
    /// Did nothing: made from inside the service's initialize on the thread that binds the class.
    std::uint64_t insideBuild;
    /// Did nothing: the library had closed for process exit.
    std::uint64_t closedForExit;
    /// Did nothing more: a Java string of the call could not be made (the JVM is out of memory).
    std::uint64_t noJavaString;
    /// Room for the counts of later versions (see BridgeStatus.h, how the structures grow); zero
    /// here.
    std::uint64_t reserved[5];
};
static_assert(sizeof(OperationCounts) == 16 * sizeof(std::uint64_t),
              "OperationCounts keeps its size in every version");

/// Every count of OperationCounts with its field's name, in the order of the fields, the reserved
/// room left out: for logs and other code that goes through all of them.
struct OperationCountField {
    /// The field's name, as written in OperationCounts ("calls", "reachedJava", ...).
    const char* name;
    /// The field.
    std::uint64_t OperationCounts::*count;
};
/// Every count of OperationCounts, in the order of its fields (see OperationCountField).
inline constexpr OperationCountField kOperationCountFields[] = {
    {"calls", &OperationCounts::calls},
    {"reachedJava", &OperationCounts::reachedJava},
    {"javaExceptions", &OperationCounts::javaExceptions},
    {"noEnvironment", &OperationCounts::noEnvironment},
    {"noBinding", &OperationCounts::noBinding},
    {"betweenAttempts", &OperationCounts::betweenAttempts},
    {"channelState", &OperationCounts::channelState},
    {"channelUnderWay", &OperationCounts::channelUnderWay},
    {"insideBuild", &OperationCounts::insideBuild},
    {"closedForExit", &OperationCounts::closedForExit},
    {"noJavaString", &OperationCounts::noJavaString},
};
static_assert(sizeof kOperationCountFields / sizeof kOperationCountFields[0] ==
                  (sizeof(OperationCounts) - sizeof(OperationCounts::reserved)) /
                      sizeof(std::uint64_t),
              "every count of OperationCounts is listed");

/// The last Java exception that the bridge cleared: raised by the service's publish or unsubscribe,
/// or while the class was bound.
struct ClearedJavaException {
    /// How many exceptions the bridge has cleared in all, counting this one; 0 when none yet (the
    /// other fields are then empty).
    std::uint64_t sequence;
    /// The operation whose Java call raised it; build for the binding of the class.
    BridgeOperation operation;
    /// The channel of the call, zero-terminated UTF-8, cut to fit at a character's end; empty for
    /// the build.
    char channel[128];
    /// The exception's toString(), zero-terminated (the JVM's modified UTF-8), cut to fit at a
    /// character's end.
    char text[512];
    /// Whether `channel` was cut.
    bool channelCut;
    /// Whether `text` was cut.
    bool textCut;
    /// Room for the fields of later versions (see BridgeStatus.h, how the structures grow); zero
    /// here.
    std::uint64_t reserved[6];
};
static_assert(sizeof(ClearedJavaException) == 88 * sizeof(std::uint64_t),
              "ClearedJavaException keeps its size in every version");

/// A snapshot of what the bridge did. `size` tells the library how much of the structure the caller
/// has room for; later versions add fields at its end (see BridgeStatus.h, how the structures
/// grow).
struct BridgeStatus {
    /// Set by the caller (the default is right); set by readBridgeStatus to the bytes it filled.
    std::uint32_t size = sizeof(BridgeStatus);
    /// Where the binding of the Java service class stands.
    BindingState binding;
    /// For boundMethodMissing: the kMissing* bits of the methods not found.
    std::uint32_t missingMethods;
    /// For noEnvironmentYet and classNotFound: how long until a call on a thread that is not
    /// attached to the JVM may try again; 0 when the next such call tries.
    std::int64_t retryInNanoseconds;
    /// Attempts to bind the class so far, the one that bound it included.
    std::uint64_t bindingAttempts;
    /// Indexed by BridgeOperation: publishNarrow, publishUtf16, subscribe, unsubscribe.
    OperationCounts operations[kCountedOperations];
    /// Once the bridge has cleared an exception, always a record: see readBridgeStatus.
    ClearedJavaException lastClearedException;
};

/// The enumerator's name as written in BindingState ("noEnvironmentYet", "bound", ...), for logs;
/// "unknown" for a value that this version of the library does not know. Any thread.
VELMORA_BRIDGE_EXPORT const char* bindingStateName(BindingState state) noexcept;
/// The enumerator's name as written in BridgeOperation ("publishUtf16", "build", ...), for logs;
/// "unknown" for a value that this version of the library does not know. Any thread.
VELMORA_BRIDGE_EXPORT const char* bridgeOperationName(BridgeOperation operation) noexcept;

/// Fills `status` with a snapshot, up to status.size bytes, and sets status.size to the bytes
/// filled. Any thread, any time, also during process exit; never blocks, allocates nothing, makes
/// no JNI call and takes no lock of the bridge. The counts are read one by one while calls go on,
/// so they are not one consistent cut (a call may show in `calls` but not yet in its outcome); each
/// count only grows.
///
/// lastClearedException is one whole record, its channel, text, operation and sequence all of one
/// exception: the newest that the bridge has finished recording, or, while another thread is in
/// the middle of recording a newer one, the one before it. Once an exception has been cleared it is
/// never the empty record (sequence 0). Between two reads on one thread, its sequence never goes
/// back. Of exceptions recorded at the same moment, the one with the highest sequence is kept; an
/// older one that finishes later does not replace it. Recording takes no lock and never waits for a
/// reader.
VELMORA_BRIDGE_EXPORT void readBridgeStatus(BridgeStatus& status) noexcept;

} // namespace velmora_bridge

#endif
