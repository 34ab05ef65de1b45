#ifndef VELMORA_BRIDGE_TESTING_SERVICE_KIT_H
#define VELMORA_BRIDGE_TESTING_SERVICE_KIT_H

/// \file
/// The test kit: a host's unit tests run their native code that publishes and subscribes inside a
/// real JVM of the test process, against a recording stand-in of the Java service class
/// com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub, and check what the service received.
///
/// A test program starts the JVM once (ServiceKit::start) or adopts the one that already runs
/// (ServiceKit::adopt), calls clear() before each test, runs the code under test, and reads calls()
/// or waits for them (waitFor). The kit can make the service throw or be slow, deliver a message
/// to the native handler of a channel from a Java thread, and give the bridge's status as
/// differences since the last clear. docs/testing.md has a complete example.
///
/// Isolation: a test sees only the calls its own code made. The service's initialize, which the
/// bridge calls once when its first call of the process binds the class, is kept apart
/// (initializeCalls) and never among calls(), whichever test made that first call. What a test
/// leaves behind and the next would meet (a Java exception pending on its thread, a channel still
/// subscribed) is found and undone by takeLeftBehind(), which the GoogleTest layer runs after every
/// test.
///
/// One JVM per process: a process can create a JVM once, and the service class is bound by the
/// bridge once, so a test program has one kit for its whole run. Cases that must start from a
/// fresh process (the service's initialize throws, the first call comes before the JVM, no class)
/// are run one per process with velmora_bridge/testing/Scenarios.h.
///
/// Threads: every member may be called from any thread; a thread that is not attached to the JVM
/// is attached for the call (as a daemon, detached when the thread ends). A Java exception pending
/// on the calling thread is set aside during the call and pending again afterwards. The kit holds
/// no lock of its own while inside Java. Failures of the kit itself (no JVM, no recording class, a
/// Java call that failed) are thrown as KitError.

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/MessageHandler.h>
#include <velmora_bridge/testing/Export.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

/// The test kit's names. They live in velmora_bridge::testkit rather than velmora_bridge::testing
/// so that they never hide GoogleTest's namespace `testing` inside code that is in namespace
/// velmora_bridge.
namespace velmora_bridge::testkit {

/// A failure of the kit itself, with what it was doing and why.
class VELMORA_BRIDGE_TESTING_EXPORT KitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The service's methods, as recorded and as named by the misbehaviour requests.
enum class ServiceMethod {
    /// initialize(), which the bridge calls once when it binds the class.
    initialize,
    /// publish(String,String,String).
    publish,
    /// subscribe(String,boolean).
    subscribe,
    /// unsubscribe(String,boolean).
    unsubscribe
};

/// How long deliver(), waitFor() and waitForCalls() wait unless told otherwise: long enough for a
/// loaded machine, short enough that a hung test ends with the kit's message rather than at the
/// test runner's timeout.
inline constexpr std::chrono::milliseconds kDefaultWait{10'000};

/// "initialize", "publish", "subscribe" or "unsubscribe".
VELMORA_BRIDGE_TESTING_EXPORT const char* serviceMethodName(ServiceMethod method) noexcept;

/// The thread that made a call, when it made it.
struct CallThread {
    /// Thread.getName(): for a native thread, the name it was attached with.
    std::string name;
    /// Whether Java started the thread (Thread.start, a virtual thread, a pool of
    /// java.util.concurrent), as its stack shows: such a thread's bottom frame is its run method.
    /// False for a native thread that the JVM attached, the process's main thread included.
    bool startedByJava;
};

/// One call that the recording service received.
struct VELMORA_BRIDGE_TESTING_EXPORT ServiceCall {
    /// The method that was called.
    ServiceMethod method;
    /// The texts as Java received them, unit for unit (lone surrogates included): for publish the
    /// channel, the message and the third text; for subscribe and unsubscribe the channel; empty
    /// for the others. A null Java string is recorded as empty, with nullArgument set.
    std::u16string channel;
    /// The message of publish (see channel).
    std::u16string message;
    /// The third text of publish (see channel).
    std::u16string extra;
    /// The flag of subscribe and unsubscribe; false for the others.
    bool subscriptionFlag;
    /// Whether one of the call's texts was a null Java string (recorded as empty).
    bool nullArgument;
    /// The thread the call came on.
    CallThread thread;

    /// The texts as standard UTF-8, each lone surrogate as U+FFFD: the channel,
    std::string channelUtf8() const;
    /// the message,
    std::string messageUtf8() const;
    /// and the third text.
    std::string extraUtf8() const;
};

/// The UTF-16 units as standard UTF-8; a lone surrogate becomes U+FFFD.
VELMORA_BRIDGE_TESTING_EXPORT std::string utf8FromUtf16(const std::u16string& units);

/// The UTF-8 text as UTF-16 units, decoded as the bridge decodes a narrow text for Java: each
/// well-formed sequence becomes its character (a supplementary one a surrogate pair), and each
/// byte that begins no well-formed sequence (a stray continuation byte, C0, C1, F5 to FF, the
/// lead of an overlong, surrogate, too large or cut sequence) becomes one U+FFFD, decoding going
/// on at the next byte. The kit hands every text of its own to Java this way.
VELMORA_BRIDGE_TESTING_EXPORT std::u16string utf16FromUtf8(const std::string& text);

/// The units as a C++ string literal, quotes included, as a test would write it: printable text
/// as it stands (non-ASCII as UTF-8) with a backslash before each quote and backslash, `\n`, `\r`
/// and `\t`, every other control or invisible character as `\uXXXX` (`\UXXXXXXXX` beyond the BMP),
/// and a lone surrogate as `\xDXXX`, the literal closed and opened again (`"\xD800" "A"`) when a
/// hex digit follows.
VELMORA_BRIDGE_TESTING_EXPORT std::string quotedText(const std::u16string& units);

/// One line for the call, for failure messages, e.g.
///   publish("chat/out", "pong 1", "") on thread "relay" (native)
/// with each text written as quotedText writes it.
VELMORA_BRIDGE_TESTING_EXPORT std::string describeCall(const ServiceCall& call);

/// At most this many calls are listed in full by describeCalls: the first kListedCallsAtStart and
/// the last kListedCallsAtEnd, with a line saying how many between them were left out.
inline constexpr std::size_t kListedCallsAtStart = 20;
/// The calls that describeCalls lists at the end of a long list (see kListedCallsAtStart).
inline constexpr std::size_t kListedCallsAtEnd = 10;

/// The calls, one numbered line each, or "(nothing)"; for failure messages. A list longer than
/// kListedCallsAtStart + kListedCallsAtEnd shows its start and its end and says how many calls
/// between them it left out.
VELMORA_BRIDGE_TESTING_EXPORT std::string describeCalls(const std::vector<ServiceCall>& calls);

/// What the bridge's status says changed since the last ServiceKit::clear(): its counts only grow,
/// so each count here is the growth since then; the binding is as it stands now.
struct StatusChanges {
    /// The binding's state now.
    BindingState binding;
    /// Indexed by BridgeOperation: publishNarrow, publishUtf16, subscribe, unsubscribe; each field
    /// the growth of the same field of BridgeStatus::operations.
    OperationCounts operations[kCountedOperations];
    /// The exceptions the bridge cleared since then, and the last of them (when there was one).
    std::uint64_t clearedExceptions;
    /// The last exception the bridge cleared, when clearedExceptions is not zero.
    ClearedJavaException lastClearedException;
    /// The whole snapshot that these were computed from.
    BridgeStatus now;

    /// The growth of one operation's counts.
    const OperationCounts& of(BridgeOperation operation) const {
        return operations[static_cast<std::size_t>(operation)];
    }
};

/// Lines of the binding and of every count that is not zero, for failure messages.
VELMORA_BRIDGE_TESTING_EXPORT std::string describeStatusChanges(const StatusChanges& changes);

/// The outcome of a check that the kit makes (waitFor): converts to true when it held; otherwise
/// message() says what was expected and lists what the service had received. A GoogleTest layer
/// turns it into an AssertionResult; a plain test prints message().
class VELMORA_BRIDGE_TESTING_EXPORT Check {
public:
    /// A check that held.
    static Check passed() { return Check(true, {}); }
    /// A check that failed, with what a developer needs to act on it.
    static Check failed(std::string message) { return Check(false, std::move(message)); }

    /// Whether the check held.
    explicit operator bool() const { return m_held; }
    /// For a failed check, what was expected and what the service had received; empty otherwise.
    const std::string& message() const { return m_message; }

private:
    Check(bool held, std::string message) : m_held(held), m_message(std::move(message)) {}

    bool m_held;
    std::string m_message;
};

/// How the kit starts the JVM.
struct JvmOptions {
    /// -Xcheck:jni, which makes the JVM check every JNI call and print "WARNING in native method"
    /// for misuse; on by default. A host's CI should fail a test whose output holds that text.
    bool checkJni = true;
    /// Class path entries after the kit's recording jar (the host's own classes), in order.
    std::vector<std::string> classPath;
    /// JVM options after the kit's own ("-Xmx256m", "-XX:+UseSerialGC",
    /// "--enable-native-access=ALL-UNNAMED", the class path), so they win over them.
    std::vector<std::string> extraOptions;
};

/// What deliver() did.
struct Delivery {
    /// The handler that copyChannelHandler found, and was called; null when none was found.
    MessageHandler* handler;
    /// Empty when the handler was called and returned; otherwise why not: no handler for the
    /// channel, the host's delivery function threw ("the host's delivery threw: " and its what()),
    /// the Java thread did not end in time, or the delivery library's own reason
    /// (velmora_bridge::delivery::DeliveryResult::problem). Never set when the handler was called
    /// and returned.
    std::string problem;

    /// Whether the handler was called and returned.
    explicit operator bool() const { return problem.empty(); }
};

/// What a test left behind that the next test would meet (ServiceKit::takeLeftBehind).
struct LeftBehind {
    /// The deliveries of deliver() whose Java thread had not ended (a handler that outlived the
    /// delivery's timeout).
    std::size_t deliveriesRunning = 0;
    /// Of those, the ones still running after the kit waited kDefaultWait for them.
    std::size_t deliveriesStillRunning = 0;
    /// The toString() of the Java exception that was pending on the calling thread, taken.
    std::optional<std::string> pendingException;
    /// The channels (as UTF-8) that Java held subscribed and did not before the test, in the
    /// order of Java's String.compareTo; each has been unsubscribed since.
    std::vector<std::string> channels;
    /// Of those, the ones whose unsubscribe through the bridge did not end Java's subscription
    /// (the bridge had no handler for the channel, or its name does not survive UTF-8, or Java
    /// refused), which the kit then only struck from the recording.
    std::vector<std::string> channelsNotUnsubscribed;

    /// Whether nothing was left behind.
    bool empty() const { return deliveriesRunning == 0 && !pendingException && channels.empty(); }
};

/// What was left behind, with what to do about each, for a failure message; empty when nothing.
VELMORA_BRIDGE_TESTING_EXPORT std::string describeLeftBehind(const LeftBehind& left);

/// Hands a delivered message to the application's handler. Only the application defines
/// MessageHandler, so the host's test says how its handlers take a message. Runs on the Java thread
/// that delivers; a C++ exception out of it is reported in Delivery::problem. It is the delivery
/// library's HandlerCall (velmora_bridge/delivery/Delivery.h), of which a process has one.
using DeliverToHandler = std::function<void(MessageHandler& handler, const std::string& channel,
                                            const std::string& message)>;

/// The kit of the process. Owned by the kit itself and never destroyed before exit, so references
/// to it stay good for the whole test program.
class VELMORA_BRIDGE_TESTING_EXPORT ServiceKit {
public:
    /// Creates the process's JVM on the calling thread (which stays attached) with the recording
    /// jar first on its class path and `options`, binds the kit to its recording service and
    /// clears it. Throws KitError when a JVM already runs (use adopt()), when the kit was already
    /// started, or when the JVM cannot be created or the recording class is not found.
    static ServiceKit& start(const JvmOptions& options = {});

    /// Binds the kit to the JVM that already runs in the process and clears the recording. Throws
    /// KitError when there is no JVM, or when the service class that the calling thread's class
    /// loader finds is not the kit's recording class (the message says which class it found and
    /// where it was loaded from). Calling it again gives the same kit.
    static ServiceKit& adopt();

    /// Creates the process's JVM as start() does but without the recording jar, only with the
    /// options' class path: for a scenario in which the bridge finds no service class. No kit is
    /// bound to it (adopt() refuses it, unless the options' class path holds the recording jar).
    static void startJvmWithoutService(const JvmOptions& options = {});

    /// The kit after start() or adopt(); throws KitError before.
    static ServiceKit& instance();

    /// Whether start() or adopt() has bound the kit in this process (then instance() and adopt()
    /// give it, and start() refuses).
    static bool isBound();

    /// The recording jar that start() puts on the class path, found beside the kit's library
    /// (share/velmora_bridge/velmora_bridge_testing.jar of the installation or the build tree).
    static std::string recordingJarPath();

    /// Not copyable: there is one kit per process.
    ServiceKit(const ServiceKit&) = delete;
    /// Not assignable, for the same reason.
    ServiceKit& operator=(const ServiceKit&) = delete;

    /// Forgets every recorded call (but those of initialize) and every misbehaviour request (a
    /// delay under way ends at once), and takes the bridge's status as the base of
    /// statusChanges(). Subscriptions that Java holds, the binding and a pending Java exception
    /// stay.
    void clear();

    /// The calls of publish, subscribe and unsubscribe that the service received since the last
    /// clear, in the order they reached it, each recorded before it throws or sleeps as asked.
    /// The service's initialize is not among them (initializeCalls()). Reads from Java only the
    /// calls that the calling thread has not read yet.
    std::vector<ServiceCall> calls() const;

    /// Only the calls of that method, in order.
    std::vector<ServiceCall> calls(ServiceMethod method) const;

    /// A read cursor: the calls that arrived since the last takeNewCalls() or clear(), in order,
    /// and moves the cursor past them; calls() and waitFor still see everything since clear().
    /// One cursor for the kit, shared by all threads.
    std::vector<ServiceCall> takeNewCalls();

    /// The calls of the service's initialize since the class was loaded (clear() keeps them),
    /// with the thread of each: the bridge's build of the binding on its first call.
    std::vector<ServiceCall> initializeCalls() const;

    /// How often the service's initialize has run since the class was loaded (clear() keeps it).
    int initializeCount() const;

    /// The channels (as UTF-8) that Java holds subscribed: those that a subscribe took and no
    /// unsubscribe ended, in the order of Java's String.compareTo.
    std::vector<std::string> subscribedChannels() const;

    /// The toString() of the Java exception pending on the calling thread, left pending; nothing
    /// when none is. A subscribe that Java refused leaves the service's exception pending for its
    /// caller, as the bridge's contract says.
    std::optional<std::string> pendingException() const;

    /// As pendingException(), and takes it: nothing is pending on the calling thread afterwards.
    std::optional<std::string> takePendingException();

    /// Undoes what a test left behind that the next test would meet, and says what it was: waits
    /// (up to kDefaultWait) for the deliveries whose Java thread has not ended, so that their calls
    /// do not reach the next test; takes the Java exception pending on the calling thread; ends
    /// every misbehaviour request (as clear() does); and unsubscribes through the bridge each
    /// channel that Java holds subscribed and `subscribedBefore` does not list (the channels held
    /// when the test began). The recording is cleared afterwards, so the clean-up's own calls are
    /// not the next test's.
    LeftBehind takeLeftBehind(const std::vector<std::string>& subscribedBefore);

    /// The next call of the method throws a new exception of the Java class (a binary name, such
    /// as "java.lang.IllegalStateException"; any Throwable with a public String constructor,
    /// checked ones included) made with `text`, after it was recorded. With `onlyChannel`, only
    /// the next call whose channel is that one (as the bridge turns a channel into a Java string,
    /// utf16FromUtf8) throws; a request for one channel wins over the one for every channel.
    /// Replaces an earlier request of the method and channel; clear() ends it. Throws KitError
    /// when the class is not such a class, or when a channel is named for initialize.
    void throwOnNextCall(ServiceMethod method, const std::string& exceptionClass,
                         const std::string& text,
                         const std::optional<std::string>& onlyChannel = std::nullopt);
    /// As throwOnNextCall, for every later call of the method (on the channel) until clear().
    void throwOnEveryCall(ServiceMethod method, const std::string& exceptionClass,
                          const std::string& text,
                          const std::optional<std::string>& onlyChannel = std::nullopt);

    /// Every later call of the method (with `onlyChannel`, only its calls on that channel) takes
    /// `duration` in Java after it was recorded, without holding up other threads' calls. A call
    /// already under way takes its start plus the duration now in force: zero, or clear(), ends
    /// its delay at once. A delay for one channel wins over the one for every channel. Throws
    /// KitError when a channel is named for initialize.
    void delayCalls(ServiceMethod method, std::chrono::milliseconds duration,
                    const std::optional<std::string>& onlyChannel = std::nullopt);

    /// How deliver() hands a message to a handler: sets the delivery library's HandlerCall
    /// (velmora_bridge::delivery::setHandlerCall), which the host's own code may also set, for
    /// every delivery of the process. Set once before the first deliver(); may be set again while
    /// no delivery runs.
    void setDeliverToHandler(DeliverToHandler deliverToHandler);

    /// Starts a Java thread named `threadName` which hands the channel and the message to the
    /// delivery library (velmora_bridge::delivery::deliverFromJava), as the host's service hands
    /// them to its native method: it looks the channel's handler up at the moment of delivery
    /// (MessageHandlerRegistry::copyChannelHandler) and calls the DeliverToHandler with it, the
    /// channel and the message; waits for that thread up to `timeout`. The handler's own calls of
    /// the bridge come from that Java thread. Throws KitError when no DeliverToHandler was set.
    Delivery deliver(const std::string& channel, const std::string& message,
                     std::chrono::milliseconds timeout = kDefaultWait,
                     const std::string& threadName = "ServerPubSub delivery");

    /// Waits until `condition` holds for the calls received since the last clear (as calls()
    /// gives them), until `timeout` has passed. It checks at once, again as soon as new calls
    /// arrive, and at least every 100 ms; waiting costs in proportion to the calls that arrive,
    /// not to those already recorded. The failure message says `what` was expected and lists the
    /// calls and the status changes so far. `condition` runs on the calling thread, without any
    /// lock of the kit.
    Check waitFor(const std::function<bool(const std::vector<ServiceCall>&)>& condition,
                  std::chrono::milliseconds timeout, const std::string& what) const;
    /// As waitFor, for kDefaultWait.
    Check waitFor(const std::function<bool(const std::vector<ServiceCall>&)>& condition,
                  const std::string& what) const {
        return waitFor(condition, kDefaultWait, what);
    }

    /// What the bridge's status says changed since the last clear().
    StatusChanges statusChanges() const;

    /// calls() and statusChanges() written out, for a failure message.
    std::string describeReceived() const;

private:
    class Java;
    explicit ServiceKit(std::unique_ptr<Java> java);
    ~ServiceKit();
    static ServiceKit* bindToJvm(bool started);
    void requestThrowing(ServiceMethod method, bool everyCall, const std::string& exceptionClass,
                         const std::string& text, const std::optional<std::string>& onlyChannel);

    std::unique_ptr<Java> m_java;
    BridgeStatus m_statusAtClear;
    // takeNewCalls' cursor: the epoch of the recording (see RecordingReader) and the index in it.
    std::uint64_t m_cursorEpoch = 0;
    std::size_t m_cursor = 0;
};

} // namespace velmora_bridge::testkit

#endif
