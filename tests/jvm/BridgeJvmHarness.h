#ifndef VELMORA_BRIDGE_TESTS_JVM_BRIDGE_JVM_HARNESS_H
#define VELMORA_BRIDGE_TESTS_JVM_BRIDGE_JVM_HARNESS_H

// The bridge's JVM harness, what the tests that run the bridge inside a real JVM share: creating
// the JVM, reading Java strings back unit for unit, and the native side of the recording
// ServerPubSub stand-in.
//
// Every helper here makes its JNI calls on the calling thread, which must be attached (the thread
// that created the JVM is). A helper never leaves a local reference or a Java exception behind:
// a Java exception that one of its own calls raises is cleared and thrown on as JavaError.

#include "JniTestSupport.h"
#include "StartLine.h"
#include "Watchdog.h"

#include <velmora_bridge/MessageHandler.h>

#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// The application defines its handlers; the bridge only stores their addresses, so for these tests
// a handler needs nothing but an address of its own.
namespace velmora_bridge {
class MessageHandler {};
} // namespace velmora_bridge

namespace velmora_bridge::test {

using test_support::attachedEnv;
using test_support::CallersException;
using test_support::describeUnits;
using test_support::JavaError;
using test_support::javaStringUnits;
using test_support::PendingAfterwards;
using test_support::runOnApplicationThread;
using test_support::takePendingAfterwards;
using test_support::takePendingException;

// Creates the process's JVM with -Xcheck:jni and the given class path (no -Djava.class.path option
// when it is empty) on the calling thread, which stays attached; `extraOptions` come last and win
// over the defaults (a smaller -Xmx, say). Throws std::runtime_error when the JVM cannot be
// created.
JavaVM* createJvm(const std::string& classPath, const std::vector<std::string>& extraOptions = {});

enum class JniChecks { On, Off };

// As createJvm(classPath), with -Xcheck:jni only when `checks` is On, and `extraOptions` after
// the others.
JavaVM* createJvm(const std::string& classPath, JniChecks checks,
                  const std::vector<std::string>& extraOptions);

// The class of the given binary name ("a.b.C") as classLoader.loadClass gives it, as a global
// reference that the caller deletes: a class that an application class loader defines. Throws
// JavaError when it cannot be loaded.
jclass loadClassThrough(JNIEnv* env, jobject classLoader, const char* name);

// What the native methods of the recording jar's NativeHooks class run, on the Java thread that
// calls them. An empty function does nothing (lookUp then answers true). A C++ exception out of one
// becomes a java.lang.RuntimeException in Java.
struct NativeHookFunctions {
    // duringCall(event, channel): called by ServerPubSub from inside initialize, subscribe,
    // unsubscribe and its delivery thread, when told to.
    std::function<void(const std::string& event, const std::string& channel)> duringCall;
    // publish(channel, message): called by NativeHooks' Java caller threads.
    std::function<void(const std::string& channel, const std::string& message)> publish;
    // lookUp(channel): called by NativeHooks' Java caller threads; false reports a wrong lookup.
    std::function<bool(const std::string& channel)> lookUp;
};

// Registers the native methods of NativeHooks (on the calling thread) and makes them run `hooks`
// from now on. Called while no Java thread calls them.
void installNativeHooks(NativeHookFunctions hooks);

// One call that the recording ServerPubSub saw. A null Java string argument is std::nullopt; a
// boolean argument is the text "true" or "false".
struct RecordedCall {
    std::string method;
    std::vector<std::optional<std::u16string>> arguments;

    bool operator==(const RecordedCall& other) const {
        return method == other.method && arguments == other.arguments;
    }
};

void PrintTo(const RecordedCall& call, std::ostream* out);

RecordedCall publishCall(std::u16string channel, std::u16string message, std::u16string extra);
RecordedCall subscribeCall(std::u16string channel, bool subscriptionFlag);
RecordedCall unsubscribeCall(std::u16string channel, bool subscriptionFlag);

// The native side of the recording ServerPubSub and of JvmProbe in the recording jar. Needs the
// recording jar on the class path. Each operation runs on the calling thread. Owns global
// references to the two classes, so it is not copied.
class RecordingService {
public:
    RecordingService();
    // The service that `classLoader` (a java.lang.ClassLoader) defines, rather than the one that
    // the calling thread's FindClass finds: a plugin's copy of the recording classes.
    explicit RecordingService(jobject classLoader);
    ~RecordingService();

    RecordingService(const RecordingService&) = delete;
    RecordingService& operator=(const RecordingService&) = delete;

    // How often the Java initialize has run since the class was loaded.
    int initializeCount() const;
    // The recorded calls of publish, subscribe and unsubscribe, oldest first.
    std::vector<RecordedCall> calls() const;
    // The Java thread ids of the recorded calls, in the order of calls().
    std::vector<jlong> callThreadIds() const;
    // Every call of publish, subscribe and unsubscribe, also while recording is off.
    jlong totalCalls() const;
    // Forgets the records and pending failure requests and switches recording on.
    void clear() const;
    void setRecording(bool on) const;
    // The next `count` calls of the named Java method throw
    // "java.lang.RuntimeException: ServerPubSub failure requested by the test".
    void failNextCalls(const char* method, int count = 1) const;
    // Every later call of the named Java method sleeps for `delay` inside Java, once it has been
    // recorded (and counted), before it returns; a zero delay ends it. clear() ends it too.
    void delayCalls(const char* method, std::chrono::milliseconds delay) const;

    // Every call of the named method ("publish", "subscribe", "unsubscribe"), also while
    // recording is off.
    jlong totalCallsOf(const char* method) const;
    // The channels that Java holds subscribed, sorted (ASCII names).
    std::vector<std::string> subscribedChannels() const;
    // See the recording ServerPubSub: call backs into NativeHooks.duringCall and the class lock.
    void setCallbackInInitialize(bool on) const;
    void setCallbackChannel(const char* channel) const;
    void setSubscribeHoldsClassLock(bool on) const;
    void startDelivery(const char* channel, std::chrono::milliseconds timeout) const;
    std::string deliveryOutcome() const;
    bool joinDelivery(std::chrono::milliseconds timeout) const;
    // NativeHooks' Java threads that publish and look handlers up through the native hooks; daemon
    // threads, which go on while the process exits, when `daemon` is set.
    void startJavaCallers(int threads, const std::vector<std::string>& channels, int callsPerThread,
                          std::chrono::milliseconds duration, bool daemon = false) const;
    struct JavaCallerCounts {
        jlong published;
        jlong lookups;
        jlong wrongLookups;
        jlong failedThreads;
    };
    JavaCallerCounts joinJavaCallers() const;

    int liveThreadCount() const;
    std::string liveThreadNames() const;
    jlong heapUsedAfterGc() const;

private:
    jclass m_serverPubSub;
    jclass m_jvmProbe;
    jclass m_nativeHooks;
};

} // namespace velmora_bridge::test

#endif
