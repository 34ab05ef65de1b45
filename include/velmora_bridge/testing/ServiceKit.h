#ifndef VELMORA_BRIDGE_TESTING_SERVICE_KIT_H
#define VELMORA_BRIDGE_TESTING_SERVICE_KIT_H

// The test kit: a host's unit tests run their native code that publishes and subscribes inside a
// real JVM of the test process, against a recording stand-in of the Java service class
// com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub, and check what the service received.
//
// A test program starts the JVM once (ServiceKit::start) or adopts the one that already runs
// (ServiceKit::adopt), calls clear() before each test, runs the code under test, and reads calls()
// or waits for them (waitFor). The kit can make the service throw or be slow, deliver a message
// to the native handler of a channel from a Java thread, and give the bridge's status as
// differences since the last clear. docs/testing.md has a complete example.
//
// One JVM per process: a process can create a JVM once, and the service class is bound by the
// bridge once, so a test program has one kit for its whole run. Cases that must start from a
// fresh process (the service's initialize throws, the first call comes before the JVM, no class)
// are run one per process with velmora_bridge/testing/Scenarios.h.
//
// Threads: every member may be called from any thread; a thread that is not attached to the JVM
// is attached for the call (as a daemon, detached when the thread ends). A Java exception pending
// on the calling thread is set aside during the call and pending again afterwards. The kit holds
// no lock of its own while inside Java. Failures of the kit itself (no JVM, no recording class, a
// Java call that failed) are thrown as KitError.
//
// The names live in velmora_bridge::testkit rather than velmora_bridge::testing so that they never
// hide GoogleTest's ::testing inside code that is in namespace velmora_bridge.

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/MessageHandler.h>
#include <velmora_bridge/testing/Export.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora_bridge::testkit {

/// A failure of the kit itself, with what it was doing and why.
class VELMORA_BRIDGE_TESTING_EXPORT KitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The service's methods, as recorded and as named by the misbehaviour requests.
enum class ServiceMethod { initialize, publish, subscribe, unsubscribe };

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

/// One line for the call, for failure messages, e.g.
///   publish("chat/out", "pong 1", "") on thread "relay" (native)
/// with text as UTF-8 and units that are not printable ASCII as \uXXXX.
VELMORA_BRIDGE_TESTING_EXPORT std::string describeCall(const ServiceCall& call);

/// The calls, one numbered line each, or "(nothing)"; for failure messages.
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
    /// channel, the host's delivery function threw (its what()), the Java thread did not end in
    /// time. Never set when the handler was called and returned.
    std::string problem;

    /// Whether the handler was called and returned.
    explicit operator bool() const { return problem.empty(); }
};

/// Hands a delivered message to the application's handler. Only the application defines
/// MessageHandler, so the host's test says how its handlers take a message. Runs on the Java thread
/// that delivers; a C++ exception out of it is reported in Delivery::problem.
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

    /// The recording jar that start() puts on the class path, found beside the kit's library
    /// (share/velmora_bridge/velmora_bridge_testing.jar of the installation or the build tree).
    static std::string recordingJarPath();

    ServiceKit(const ServiceKit&) = delete;
    ServiceKit& operator=(const ServiceKit&) = delete;

    /// Forgets every recorded call and every misbehaviour request, and takes the bridge's status
    /// as the base of statusChanges(). Subscriptions that Java holds and the binding stay.
    void clear();

    /// The calls that the service received since the last clear, in the order they reached it:
    /// initialize, publish, subscribe and unsubscribe, each recorded before it throws or sleeps as
    /// asked.
    std::vector<ServiceCall> calls() const;

    /// Only the calls of that method, in order.
    std::vector<ServiceCall> calls(ServiceMethod method) const;

    /// How often the service's initialize has run since the class was loaded (clear() keeps it).
    int initializeCount() const;

    /// The next call of the method throws a new exception of the Java class (a binary name, such
    /// as "java.lang.IllegalStateException"; any Throwable with a public String constructor,
    /// checked ones included) made with `text`, after it was recorded.
    /// Replaces an earlier request of the method; clear() ends it. Throws KitError when the class
    /// is not such a class.
    void throwOnNextCall(ServiceMethod method, const std::string& exceptionClass,
                         const std::string& text);
    /// As throwOnNextCall, for every later call of the method until clear().
    void throwOnEveryCall(ServiceMethod method, const std::string& exceptionClass,
                          const std::string& text);

    /// Every later call of the method sleeps `duration` in Java after it was recorded, without
    /// holding up other threads' calls; zero ends it, so does clear().
    void delayCalls(ServiceMethod method, std::chrono::milliseconds duration);

    /// How deliver() hands a message to a handler. Set once before the first deliver(); may be
    /// set again while no delivery runs.
    void setDeliverToHandler(DeliverToHandler deliverToHandler);

    /// Starts a Java thread named `threadName` which looks the channel's handler up as the host's
    /// service does (MessageHandlerRegistry::copyChannelHandler, at the moment of delivery) and
    /// calls the DeliverToHandler with it, the channel and the message; waits for that thread up
    /// to `timeout`. The handler's own calls of the bridge come from that Java thread. Throws
    /// KitError when no DeliverToHandler was set.
    Delivery deliver(const std::string& channel, const std::string& message,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     const std::string& threadName = "ServerPubSub delivery");

    /// Waits until `condition` holds for the calls received since the last clear, checking it
    /// at once and then every few milliseconds until `timeout` has passed. The failure message
    /// says `what` was expected and lists the calls and the status changes so far. `condition`
    /// runs on the calling thread, without any lock of the kit.
    Check waitFor(const std::function<bool(const std::vector<ServiceCall>&)>& condition,
                  std::chrono::milliseconds timeout, const std::string& what) const;

    /// What the bridge's status says changed since the last clear().
    StatusChanges statusChanges() const;

    /// calls() and statusChanges() written out, for a failure message.
    std::string describeReceived() const;

private:
    class Java;
    explicit ServiceKit(std::unique_ptr<Java> java);
    ~ServiceKit();
    static ServiceKit* bindToJvm();
    void requestThrowing(ServiceMethod method, bool everyCall, const std::string& exceptionClass,
                         const std::string& text);

    std::unique_ptr<Java> m_java;
    BridgeStatus m_statusAtClear;
};

} // namespace velmora_bridge::testkit

#endif
