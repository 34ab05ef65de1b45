// Scenarios of how the facade comes to bind the Java service class while the process starts, each
// in a fresh process and a real JVM with -Xcheck:jni: calls before the JVM exists or while it is
// created, a class that no lookup finds at first, a thread that the JVM will not attach, a class
// that only an application class loader defines, a plugin library's JNI_OnLoad, and virtual
// threads that call while initialize waits for one of their kind. Each scenario also checks what
// readBridgeStatus reports.
//
//   velmora_bridge_jvm_startup_scenario <name>               runs the scenario in a child process
//                                                            and reports how that process ended
//   velmora_bridge_jvm_startup_scenario --in-process <name>  runs the scenario in this process
//
// As in the other scenario programs, a scenario passes when its checks have passed and its process
// then exits with status 0 (see ScenarioLauncher.h).
//
// The program defines the bridge's test clock. It follows CLOCK_MONOTONIC until a scenario holds
// it; from then on it moves only when the scenario moves it, so that the binding's retry intervals
// pass exactly where the scenario says and never while it runs.

#include "JvmScenarioChecks.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/publisher/Publisher.h>

#include "ScenarioLauncher.h"

#include <jvmti.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velmora_bridge::test {
namespace {

using test_support::failScenario;
using test_support::LocalFrame;
using test_support::modifiedUtf8;
using test_support::passScenario;

using namespace std::chrono_literals;

// The bridge's retry intervals while no class is bound.
constexpr std::chrono::nanoseconds kNoEnvironmentInterval = 10ms;
constexpr std::chrono::nanoseconds kClassNotFoundInterval = 500ms;

// What the bridge's lookup of a class that is not there leaves, and the bridge clears.
constexpr const char* kClassNotFoundText =
    "java.lang.NoClassDefFoundError: com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub";

// --- The bridge's clock -------------------------------------------------------------------------

// Negative while the clock follows CLOCK_MONOTONIC; otherwise the time it is held at.
std::atomic<std::int64_t> g_heldClock{-1};

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Holds the bridge's clock at the present time.
void holdClock() {
    g_heldClock.store(monotonicNanoseconds(), std::memory_order_relaxed);
}

// Moves the held clock on.
void advanceClock(std::chrono::nanoseconds step) {
    g_heldClock.fetch_add(static_cast<std::int64_t>(step.count()), std::memory_order_relaxed);
}

} // namespace
} // namespace velmora_bridge::test

// The bridge uses this clock instead of CLOCK_MONOTONIC when the program defines it.
extern "C" __attribute__((visibility("default"))) std::int64_t velmora_bridge_clock_for_tests() {
    const std::int64_t held = velmora_bridge::test::g_heldClock.load(std::memory_order_relaxed);
    return held >= 0 ? held : velmora_bridge::test::monotonicNanoseconds();
}

namespace velmora_bridge::test {
namespace {

// --- The bridge's status as lines of text -------------------------------------------------------

std::string durationText(std::int64_t nanoseconds) {
    if (nanoseconds != 0 && nanoseconds % 1'000'000 == 0) {
        return std::to_string(nanoseconds / 1'000'000) + " ms";
    }
    return std::to_string(nanoseconds) + " ns";
}

// The status in lines that scenarios compare whole: the binding (with the retry time while the
// bridge tries again), one line per operation with the counts that are not zero, in the order of
// OperationCounts (operations without calls are left out), and the cleared exceptions.
std::vector<std::string> statusLines(const BridgeStatus& status) {
    std::vector<std::string> lines;
    std::string binding = std::string("binding ") + bindingStateName(status.binding) +
                          ", attempts " + std::to_string(status.bindingAttempts);
    if (status.binding == BindingState::noEnvironmentYet ||
        status.binding == BindingState::classNotFound) {
        binding += ", retry in " + durationText(status.retryInNanoseconds);
    }
    if (status.missingMethods != 0) {
        binding += ", missing methods " + std::to_string(status.missingMethods);
    }
    lines.push_back(binding);
    for (std::size_t operation = 0; operation < kCountedOperations; ++operation) {
        std::string counts;
        for (const OperationCountField& field : kOperationCountFields) {
            const std::uint64_t value = status.operations[operation].*field.count;
            if (value != 0) {
                counts += (counts.empty() ? "" : ", ") + std::string(field.name) + " " +
                          std::to_string(value);
            }
        }
        if (!counts.empty()) {
            lines.push_back(
                std::string(bridgeOperationName(static_cast<BridgeOperation>(operation))) + ": " +
                counts);
        }
    }
    const ClearedJavaException& cleared = status.lastClearedException;
    if (cleared.sequence == 0) {
        lines.emplace_back("cleared none");
    } else {
        std::string line = "cleared " + std::to_string(cleared.sequence) + ", last in " +
                           bridgeOperationName(cleared.operation);
        if (cleared.channel[0] != '\0') {
            line += std::string(" on \"") + cleared.channel + '"';
        }
        lines.push_back(line + ": " + cleared.text);
    }
    return lines;
}

BridgeStatus readStatus() {
    BridgeStatus status;
    readBridgeStatus(status);
    return status;
}

const OperationCounts& narrowPublishes(const BridgeStatus& status) {
    return status.operations[static_cast<std::size_t>(BridgeOperation::publishNarrow)];
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "  " + line + '\n';
    }
    return text;
}

// The line of the cleared exceptions after `count` lookups that did not find the class.
std::string classNotFoundCleared(int count) {
    return "cleared " + std::to_string(count) + ", last in build: " + kClassNotFoundText;
}

void checkStatus(const char* file, int line, const std::vector<std::string>& expected) {
    const std::vector<std::string> actual = statusLines(readStatus());
    if (actual != expected) {
        failScenario(file, line,
                     "bridge status\n" + joinLines(actual) + "expected\n" + joinLines(expected));
    }
}

// Fails the scenario unless statusLines(readBridgeStatus()) gives exactly these lines.
#define SCENARIO_CHECK_STATUS(...)                                                                 \
    checkStatus(__FILE__, __LINE__, std::vector<std::string> __VA_ARGS__)

// Fails the scenario with `what` and the bridge's status.
[[noreturn]] void failWithStatus(const char* file, int line, const std::string& what) {
    failScenario(file, line, what + "\nbridge status\n" + joinLines(statusLines(readStatus())));
}

// --- Threads ------------------------------------------------------------------------------------

// A native thread of the scenario's own, which the scenario never attaches to the JVM, that runs
// one task at a time on request, so that a scenario can make calls on the same thread at several
// points. Its stack has the system's default size, or the size given.
class NativeThread {
public:
    explicit NativeThread(std::size_t stackBytes = 0) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        if (stackBytes != 0 && pthread_attr_setstacksize(&attributes, stackBytes) != 0) {
            failScenario(__FILE__, __LINE__, "pthread_attr_setstacksize refused the stack size");
        }
        const int created = pthread_create(&m_thread, &attributes, &NativeThread::start, this);
        pthread_attr_destroy(&attributes);
        if (created != 0) {
            failScenario(__FILE__, __LINE__, "pthread_create failed");
        }
    }

    ~NativeThread() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        pthread_join(m_thread, nullptr);
    }

    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // Runs the task on the thread and waits for it.
    void run(std::function<void()> task) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_task = std::move(task);
        m_busy = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_busy; });
    }

private:
    static void* start(void* self) {
        static_cast<NativeThread*>(self)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_busy || m_stop; });
            if (!m_busy) {
                return;
            }
            const std::function<void()> task = std::move(m_task);
            m_task = nullptr;
            lock.unlock();
            try {
                task();
            } catch (const std::exception& error) {
                failScenario(__FILE__, __LINE__,
                             std::string("exception on a native thread: ") + error.what());
            }
            lock.lock();
            m_busy = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_task;
    bool m_busy = false;
    bool m_stop = false;
    pthread_t m_thread{};
};

// Runs the task on a new native thread and waits for it.
void onNewNativeThread(const std::function<void()>& task) {
    NativeThread thread;
    thread.run(task);
}

// Polls the condition every millisecond until it holds; the caller's Watchdog ends a wait that
// never does.
template <typename Condition> void waitUntil(Condition condition) {
    while (!condition()) {
        std::this_thread::sleep_for(1ms);
    }
}

// --- JNI helpers --------------------------------------------------------------------------------

// The scenarios' one place to decide about a Java exception after their own JNI calls: clear it
// and fail the scenario, naming the call.
void checkNoException(JNIEnv* env, const std::string& what) {
    if (auto text = takePendingException(env)) {
        failScenario(__FILE__, __LINE__, what + " raised " + *text);
    }
}

// Appends the jar to the system class loader's search path, as a host whose service jar appears
// only once the JVM runs: lookups through that loader that failed before may then succeed.
void appendToSystemClassPath(JavaVM* vm, const char* jar) {
    jvmtiEnv* jvmti = nullptr;
    SCENARIO_CHECK(vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) == JNI_OK);
    SCENARIO_CHECK(jvmti->AddToSystemClassLoaderSearch(jar) == JVMTI_ERROR_NONE);
    SCENARIO_CHECK(jvmti->DisposeEnvironment() == JVMTI_ERROR_NONE);
}

// How many calls of ServicePlugin's native method have begun.
std::atomic<int> g_pluginNativeCalls{0};

// ServicePlugin.nativePublish: publishes through the facade with the extra text "through the
// plugin", on the Java thread that called it.
void JNICALL pluginNativePublish(JNIEnv* env, jclass /*plugin*/, jstring channel, jstring message) {
    g_pluginNativeCalls.fetch_add(1, std::memory_order_relaxed);
    try {
        JavaInterfaceToWeb::publish(modifiedUtf8(env, channel), modifiedUtf8(env, message),
                                    "through the plugin");
    } catch (const std::exception& error) {
        if (!env->ExceptionCheck()) {
            env->ThrowNew(env->FindClass("java/lang/RuntimeException"), error.what());
        }
    }
}

// The application plugin of the plugin jar: its class ServicePlugin, defined by a URLClassLoader
// of its own over the jar (whose parent is the system class loader), or found on the class path,
// with its native method registered. Made and used on an attached thread; owns global references.
class Plugin {
public:
    enum class Place { ownClassLoader, classPath };

    Plugin(JNIEnv* env, Place place) : m_env(env) {
        if (place == Place::ownClassLoader) {
            m_loader = newClassLoader();
            m_class = loadClassThrough(env, m_loader, "com.quarvel.toolbox.plugin.ServicePlugin");
        } else {
            LocalFrame frame(env);
            jclass found = env->FindClass("com/quarvel/toolbox/plugin/ServicePlugin");
            checkNoException(env, "FindClass ServicePlugin");
            m_class = static_cast<jclass>(env->NewGlobalRef(found));
        }
        const JNINativeMethod natives[] = {
            {const_cast<char*>("nativePublish"),
             const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;)V"),
             reinterpret_cast<void*>(&pluginNativePublish)},
        };
        SCENARIO_CHECK(env->RegisterNatives(m_class, natives, 1) == JNI_OK);
        checkNoException(env, "RegisterNatives");
    }

    ~Plugin() {
        m_env->DeleteGlobalRef(m_class);
        if (m_loader != nullptr) {
            m_env->DeleteGlobalRef(m_loader);
        }
    }

    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // The plugin's class loader; null when the plugin is on the class path.
    jobject loader() const { return m_loader; }

    // ServicePlugin.publish: Java calls the native method, which publishes through the facade.
    void publishFromJava(const char* channel, const char* message) const {
        LocalFrame frame(m_env);
        jstring javaChannel = m_env->NewStringUTF(channel);
        jstring javaMessage = m_env->NewStringUTF(message);
        m_env->CallStaticVoidMethod(m_class,
                                    method("publish", "(Ljava/lang/String;Ljava/lang/String;)V"),
                                    javaChannel, javaMessage);
        checkNoException(m_env, "ServicePlugin.publish");
    }

    // ServicePlugin.loadLibrary: System.load on behalf of the plugin's class.
    void loadLibrary(const char* path) const {
        LocalFrame frame(m_env);
        jstring javaPath = m_env->NewStringUTF(path);
        m_env->CallStaticVoidMethod(m_class, method("loadLibrary", "(Ljava/lang/String;)V"),
                                    javaPath);
        checkNoException(m_env, "ServicePlugin.loadLibrary");
    }

    bool virtualThreadsAvailable() const {
        const jboolean available =
            m_env->CallStaticBooleanMethod(m_class, method("virtualThreadsAvailable", "()Z"));
        checkNoException(m_env, "ServicePlugin.virtualThreadsAvailable");
        return available == JNI_TRUE;
    }

    std::string javaVersion() const { return callForText("javaVersion"); }

    // ServicePlugin.startVirtualPublishers: `count` virtual threads each publish once on the
    // channel through the native method, all released together.
    void startVirtualPublishers(int count, const char* channel) const {
        LocalFrame frame(m_env);
        jstring javaChannel = m_env->NewStringUTF(channel);
        m_env->CallStaticVoidMethod(m_class,
                                    method("startVirtualPublishers", "(ILjava/lang/String;)V"),
                                    static_cast<jint>(count), javaChannel);
        checkNoException(m_env, "ServicePlugin.startVirtualPublishers");
    }

    // How many of those threads had not ended within the time, or ended with an exception.
    int joinVirtualPublishers(std::chrono::milliseconds timeout) const {
        const jint unfinished = m_env->CallStaticIntMethod(
            m_class, method("joinVirtualPublishers", "(J)I"), static_cast<jlong>(timeout.count()));
        checkNoException(m_env, "ServicePlugin.joinVirtualPublishers");
        return unfinished;
    }

    // ServicePlugin.runOnVirtualThread: hands a task to a new virtual thread and waits for it.
    std::string runOnVirtualThread() const { return callForText("runOnVirtualThread"); }

private:
    jmethodID method(const char* name, const char* signature) const {
        jmethodID id = m_env->GetStaticMethodID(m_class, name, signature);
        checkNoException(m_env, std::string("ServicePlugin.") + name);
        return id;
    }

    std::string callForText(const char* name) const {
        LocalFrame frame(m_env);
        auto text = static_cast<jstring>(
            m_env->CallStaticObjectMethod(m_class, method(name, "()Ljava/lang/String;")));
        checkNoException(m_env, std::string("ServicePlugin.") + name);
        return modifiedUtf8(m_env, text);
    }

    // new URLClassLoader(new URL[] {new File(jar).toURI().toURL()}), as a global reference.
    jobject newClassLoader() const {
        JNIEnv* env = m_env;
        LocalFrame frame(env, 32);
        jclass fileClass = env->FindClass("java/io/File");
        checkNoException(env, "File");
        jobject file = env->NewObject(
            fileClass, env->GetMethodID(fileClass, "<init>", "(Ljava/lang/String;)V"),
            env->NewStringUTF(VELMORA_BRIDGE_PLUGIN_JAR));
        checkNoException(env, "new File");
        jobject uri =
            env->CallObjectMethod(file, env->GetMethodID(fileClass, "toURI", "()Ljava/net/URI;"));
        checkNoException(env, "File.toURI");
        jclass uriClass = env->FindClass("java/net/URI");
        checkNoException(env, "URI");
        jobject url =
            env->CallObjectMethod(uri, env->GetMethodID(uriClass, "toURL", "()Ljava/net/URL;"));
        checkNoException(env, "URI.toURL");
        jclass urlClass = env->FindClass("java/net/URL");
        checkNoException(env, "URL");
        jobjectArray urls = env->NewObjectArray(1, urlClass, url);
        checkNoException(env, "URL[]");
        jclass loaderClass = env->FindClass("java/net/URLClassLoader");
        checkNoException(env, "URLClassLoader");
        jobject loader = env->NewObject(
            loaderClass, env->GetMethodID(loaderClass, "<init>", "([Ljava/net/URL;)V"), urls);
        checkNoException(env, "new URLClassLoader");
        return env->NewGlobalRef(loader);
    }

    JNIEnv* m_env;
    jobject m_loader = nullptr;
    jclass m_class = nullptr;
};

void publishNarrow(const char* channel, const char* message) {
    JavaInterfaceToWeb::publish(channel, message, "");
}

// --- Calls before the JVM exists ----------------------------------------------------------------

// The first calls come before the process has a JVM: they do nothing, and the bridge tries again
// once per interval. Once the main thread has created the JVM, the next attempt binds the class
// and calls of every kind, on every thread, reach Java; initialize runs once.
void noJvmAtFirstCall() {
    holdClock();
    MessageHandler handler;
    MessageHandlerRegistry::getInstance()->addChannelHandler("direct", &handler, true);

    publishNarrow("before", "the JVM");
    SCENARIO_CHECK_STATUS({"binding noEnvironmentYet, attempts 1, retry in 10 ms",
                           "publishNarrow: calls 1, noEnvironment 1", "cleared none"});

    // Within the interval, calls of every kind and on any thread only count; the registry stays.
    JavaInterfaceToWeb::publish("before", u"the JVM", "");
    JavaInterfaceToWeb::subscribe("s", &handler, true);
    JavaInterfaceToWeb::unsubscribe("direct");
    onNewNativeThread([] { publishNarrow("before", "the JVM, on a native thread"); });
    advanceClock(kNoEnvironmentInterval - 1ns);
    publishNarrow("before", "the JVM, at the end of the interval");
    SCENARIO_CHECK(hasNoEntry("s"));
    SCENARIO_CHECK(entryOf("direct").handler == &handler);
    SCENARIO_CHECK_STATUS({"binding noEnvironmentYet, attempts 1, retry in 1 ns",
                           "publishNarrow: calls 3, noEnvironment 1, betweenAttempts 2",
                           "publishUtf16: calls 1, betweenAttempts 1",
                           "subscribe: calls 1, betweenAttempts 1",
                           "unsubscribe: calls 1, betweenAttempts 1", "cleared none"});

    // Once the interval has passed, the next call tries again.
    advanceClock(1ns);
    publishNarrow("before", "the JVM, once more");
    SCENARIO_CHECK(readStatus().bindingAttempts == 2);
    SCENARIO_CHECK(readStatus().retryInNanoseconds == kNoEnvironmentInterval.count());

    // Creating a JVM takes longer than the interval, which the held clock is moved on by here
    // (that the thread which created it need not wait even so is the next scenario's).
    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    RecordingService service;
    SCENARIO_CHECK(service.initializeCount() == 0);
    advanceClock(kNoEnvironmentInterval);
    publishNarrow("after", "the JVM");
    SCENARIO_CHECK(service.initializeCount() == 1);
    JavaInterfaceToWeb::publish("after", u"the JVM", "");
    JavaInterfaceToWeb::subscribe("s", &handler, true);
    JavaInterfaceToWeb::unsubscribe("direct");
    onNewNativeThread([] { publishNarrow("after", "the JVM, on a native thread"); });
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK_CALLS(service.calls(),
                         {publishCall(u"after", u"the JVM", u""),
                          publishCall(u"after", u"the JVM", u""), subscribeCall(u"s", true),
                          unsubscribeCall(u"direct", true),
                          publishCall(u"after", u"the JVM, on a native thread", u"")});
    SCENARIO_CHECK(entryOf("s").handler == &handler);
    SCENARIO_CHECK(hasNoEntry("direct"));
    SCENARIO_CHECK(service.initializeCount() == 1);
    SCENARIO_CHECK_STATUS({"binding bound, attempts 3",
                           "publishNarrow: calls 6, reachedJava 2, noEnvironment 2, "
                           "betweenAttempts 2",
                           "publishUtf16: calls 2, reachedJava 1, betweenAttempts 1",
                           "subscribe: calls 2, reachedJava 1, betweenAttempts 1",
                           "unsubscribe: calls 2, reachedJava 1, betweenAttempts 1",
                           "cleared none"});
    passScenario();
}

// A native thread publishes every 100 µs, from before the JVM exists until well after the main
// thread has created it. Once the JVM is complete, the bridge's next attempt binds the class, at
// most one interval later, and from then on every publish reaches Java.
void publishingWhileTheJvmStarts() {
    const Watchdog watchdog(40s, "publishing while the JVM starts");
    constexpr std::size_t kMostPublishes = 1'000'000;
    constexpr std::size_t kPublishesBeforeTheJvm = 20;
    constexpr std::size_t kPublishesAfterTheSettling = 200;
    std::vector<std::int64_t> startedAt(kMostPublishes);
    std::atomic<std::size_t> published{0};
    std::atomic<std::int64_t> settledAt{std::numeric_limits<std::int64_t>::max()};
    std::atomic<std::size_t> publishedAfterSettling{0};
    std::atomic<bool> stop{false};

    std::thread publisher([&] {
        for (std::size_t i = 0; i < kMostPublishes && !stop.load(std::memory_order_relaxed); ++i) {
            const std::int64_t now = monotonicNanoseconds();
            startedAt[i] = now;
            JavaInterfaceToWeb::publish("start-up", std::to_string(i), "");
            published.store(i + 1, std::memory_order_release);
            if (now >= settledAt.load(std::memory_order_relaxed)) {
                publishedAfterSettling.fetch_add(1, std::memory_order_relaxed);
            }
            std::this_thread::sleep_for(100us);
        }
    });
    waitUntil([&] { return published.load() >= kPublishesBeforeTheJvm; });
    {
        const BridgeStatus status = readStatus();
        const OperationCounts& counts = narrowPublishes(status);
        if (status.binding != BindingState::noEnvironmentYet || counts.reachedJava != 0 ||
            counts.noEnvironment != status.bindingAttempts ||
            counts.noEnvironment + counts.betweenAttempts != counts.calls) {
            failWithStatus(__FILE__, __LINE__, "before the JVM exists");
        }
    }

    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    const std::int64_t created = monotonicNanoseconds();
    // The time from which every publish must reach Java: when the class is bound, or when the
    // next attempt is due after a failed one, at most one interval after the status was read.
    // While an attempt is under way (one that began before the JVM was complete, or the one that
    // binds) the status gives 0, as it does when an attempt is due and the publisher has not made
    // it yet; either way the status is read again until the attempt has ended.
    std::int64_t settled = 0;
    for (;;) {
        const BridgeStatus status = readStatus();
        const std::int64_t now = monotonicNanoseconds();
        if (status.binding == BindingState::bound) {
            settled = now;
            break;
        }
        if (status.binding != BindingState::noEnvironmentYet) {
            failWithStatus(__FILE__, __LINE__, "once the JVM was created");
        }
        if (status.retryInNanoseconds < 0 ||
            status.retryInNanoseconds > kNoEnvironmentInterval.count()) {
            failWithStatus(__FILE__, __LINE__,
                           "the next attempt is not within one interval from now");
        }
        if (status.retryInNanoseconds > 0) {
            settled = now + status.retryInNanoseconds;
            break;
        }
        std::this_thread::sleep_for(50us);
    }
    settledAt.store(settled, std::memory_order_relaxed);
    waitUntil([&] { return publishedAfterSettling.load() >= kPublishesAfterTheSettling; });
    stop.store(true, std::memory_order_relaxed);
    publisher.join();

    const std::size_t total = published.load();
    RecordingService service;
    std::vector<bool> received(total, false);
    std::size_t receivedCount = 0;
    for (const RecordedCall& call : service.calls()) {
        SCENARIO_CHECK(call.method == "publish" && call.arguments.size() == 3);
        SCENARIO_CHECK(call.arguments[0] == std::u16string(u"start-up"));
        const std::u16string& text = *call.arguments[1];
        SCENARIO_CHECK(!text.empty() && std::all_of(text.begin(), text.end(), [](char16_t unit) {
            return unit >= u'0' && unit <= u'9';
        }));
        const std::size_t index = std::stoul(std::string(text.begin(), text.end()));
        SCENARIO_CHECK(index < total && !received[index]);
        received[index] = true;
        ++receivedCount;
    }
    std::size_t afterSettling = 0;
    std::size_t receivedAfterSettling = 0;
    std::size_t firstReceived = total;
    for (std::size_t i = 0; i < total; ++i) {
        if (startedAt[i] >= settled) {
            ++afterSettling;
            receivedAfterSettling += received[i] ? 1 : 0;
        }
        if (received[i] && firstReceived == total) {
            firstReceived = i;
        }
    }
    std::printf(
        "%zu publishes, %zu reached Java; the first to reach Java started %lld us after "
        "JNI_CreateJavaVM returned; %zu of the %zu that started %lld us after it and "
        "later reached Java\n",
        total, receivedCount,
        firstReceived < total ? static_cast<long long>((startedAt[firstReceived] - created) / 1000)
                              : -1LL,
        receivedAfterSettling, afterSettling, static_cast<long long>((settled - created) / 1000));
    SCENARIO_CHECK(afterSettling >= kPublishesAfterTheSettling);
    SCENARIO_CHECK(receivedAfterSettling == afterSettling);
    // Once one publish has reached Java, every later one has.
    SCENARIO_CHECK(firstReceived < total);
    SCENARIO_CHECK(receivedCount == total - firstReceived);
    SCENARIO_CHECK(service.initializeCount() == 1);

    const BridgeStatus status = readStatus();
    const OperationCounts& counts = narrowPublishes(status);
    if (status.binding != BindingState::bound || counts.calls != total ||
        counts.reachedJava != receivedCount || counts.noEnvironment + 1 != status.bindingAttempts ||
        counts.reachedJava + counts.noEnvironment + counts.betweenAttempts != counts.calls ||
        status.lastClearedException.sequence != 0) {
        failWithStatus(__FILE__, __LINE__,
                       "after " + std::to_string(total) + " publishes of which " +
                           std::to_string(receivedCount) + " reached Java");
    }
    passScenario();
}

// --- A thread that the JVM will not attach ------------------------------------------------------

// HotSpot refuses to attach a thread whose stack is this small.
constexpr std::size_t kSmallStack = 64 * 1024;

enum class NextCaller { nativeThreadAfterTheInterval, applicationThreadAtOnce };

// The process's first facade call comes on a thread that the JVM will not attach: it does nothing
// and the bridge tries again. Then another thread's call binds the class: a native thread's once
// the interval has passed, or at once a thread that the application attached. The small-stack
// thread's later calls still find no environment.
void smallStackFirstCall(NextCaller next) {
    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    RecordingService service;
    holdClock();
    NativeThread small(kSmallStack);
    NativeThread other;

    small.run([] { publishNarrow("small stack", "first call"); });
    SCENARIO_CHECK(service.totalCalls() == 0);
    SCENARIO_CHECK(service.initializeCount() == 0);
    SCENARIO_CHECK_STATUS({"binding noEnvironmentYet, attempts 1, retry in 10 ms",
                           "publishNarrow: calls 1, noEnvironment 1", "cleared none"});

    std::vector<RecordedCall> expected;
    if (next == NextCaller::nativeThreadAfterTheInterval) {
        other.run([] { publishNarrow("native thread", "within the interval"); });
        SCENARIO_CHECK(service.totalCalls() == 0);
        advanceClock(kNoEnvironmentInterval);
        other.run([] { publishNarrow("native thread", "after the interval"); });
        expected.push_back(publishCall(u"native thread", u"after the interval", u""));
    } else {
        runOnApplicationThread("application thread", [](JNIEnv* /*env*/) {
            publishNarrow("application thread", "at once");
        });
        expected.push_back(publishCall(u"application thread", u"at once", u""));
        other.run([] { publishNarrow("native thread", "after the binding"); });
        expected.push_back(publishCall(u"native thread", u"after the binding", u""));
    }
    SCENARIO_CHECK(service.initializeCount() == 1);

    small.run([] { publishNarrow("small stack", "after the binding"); });
    publishNarrow("main", "after the binding");
    expected.push_back(publishCall(u"main", u"after the binding", u""));
    SCENARIO_CHECK_CALLS(service.calls(), expected);
    SCENARIO_CHECK(service.initializeCount() == 1);
    if (next == NextCaller::nativeThreadAfterTheInterval) {
        SCENARIO_CHECK_STATUS({"binding bound, attempts 2",
                               "publishNarrow: calls 5, reachedJava 2, noEnvironment 2, "
                               "betweenAttempts 1",
                               "cleared none"});
    } else {
        SCENARIO_CHECK_STATUS({"binding bound, attempts 2",
                               "publishNarrow: calls 5, reachedJava 3, noEnvironment 2",
                               "cleared none"});
    }
    passScenario();
}

// A native thread publishes, every 100 µs or as fast as it can, from before the JVM exists until
// after the main thread's calls; its attempts find no JVM and keep spacing attempts out. The main
// thread creates the JVM and at once publishes three times and subscribes, with the clock held from
// the moment the JVM exists, so that no interval passes: the thread that created the JVM is
// attached by someone else, so each of its calls makes its own attempt, and every one reaches Java,
// whatever the native thread's attempts did before.
struct CreatorCase {
    std::chrono::microseconds pause;
    JniChecks checks;
};

void creatorCallsAtOnce(const CreatorCase& c) {
    const Watchdog watchdog(40s, "the creating thread's first calls");
    std::atomic<bool> stop{false};
    std::atomic<long> publishes{0};
    std::thread publisher([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            publishNarrow("busy", "from the native thread");
            publishes.fetch_add(1, std::memory_order_relaxed);
            if (c.pause.count() != 0) {
                std::this_thread::sleep_for(c.pause);
            }
        }
    });
    waitUntil([&] { return publishes.load() >= 20; });

    createJvm(VELMORA_BRIDGE_RECORDING_JAR, c.checks, {});
    holdClock();
    MessageHandler handler;
    for (const char16_t* message : {u"first", u"second", u"third"}) {
        JavaInterfaceToWeb::publish("creator", message, "");
    }
    JavaInterfaceToWeb::subscribe("creator", &handler, true);
    const BridgeStatus afterCalls = readStatus();
    stop.store(true, std::memory_order_relaxed);
    publisher.join();

    SCENARIO_CHECK(nothingPending());
    RecordingService service;
    std::vector<RecordedCall> creatorCalls;
    for (const RecordedCall& call : service.calls()) {
        if (call.arguments[0] == std::u16string(u"creator")) {
            creatorCalls.push_back(call);
        }
    }
    SCENARIO_CHECK_CALLS(creatorCalls,
                         {publishCall(u"creator", u"first", u""),
                          publishCall(u"creator", u"second", u""),
                          publishCall(u"creator", u"third", u""), subscribeCall(u"creator", true)});
    SCENARIO_CHECK(entryOf("creator").handler == &handler);
    SCENARIO_CHECK(service.initializeCount() == 1);
    const OperationCounts& utf16 =
        afterCalls.operations[static_cast<std::size_t>(BridgeOperation::publishUtf16)];
    const OperationCounts& subscribes =
        afterCalls.operations[static_cast<std::size_t>(BridgeOperation::subscribe)];
    if (utf16.calls != 3 || utf16.reachedJava != 3 || subscribes.calls != 1 ||
        subscribes.reachedJava != 1) {
        failWithStatus(__FILE__, __LINE__, "the creating thread's calls did not all reach Java");
    }
    SCENARIO_CHECK(narrowPublishes(afterCalls).noEnvironment >= 1);
    std::printf("%ld publishes of the native thread\n", publishes.load());
    passScenario();
}

void creatorCallsAtOncePacedChecked() {
    creatorCallsAtOnce({100us, JniChecks::On});
}

void creatorCallsAtOncePacedUnchecked() {
    creatorCallsAtOnce({100us, JniChecks::Off});
}

void creatorCallsAtOnceTightChecked() {
    creatorCallsAtOnce({0us, JniChecks::On});
}

void smallStackFirstCallThenNativeThread() {
    smallStackFirstCall(NextCaller::nativeThreadAfterTheInterval);
}

void smallStackFirstCallThenApplicationThread() {
    smallStackFirstCall(NextCaller::applicationThreadAtOnce);
}

// --- A class that is not found at first ---------------------------------------------------------

// The JVM runs, but the service's jar is not on the class path yet. Lookups that fail are tried
// again: by threads that the JVM did not attach before at most once per interval, by the main
// thread (attached by the application) at once. Calls in between do nothing and are counted. Once
// the jar is on the class path, the next attempt binds the class.
void classMissing() {
    JavaVM* vm = createJvm(VELMORA_BRIDGE_EMPTY_CLASS_PATH);
    holdClock();
    MessageHandler handler;
    NativeThread first;
    NativeThread second;

    first.run([] { publishNarrow("missing", "first try"); });
    SCENARIO_CHECK_STATUS({"binding classNotFound, attempts 1, retry in 500 ms",
                           "publishNarrow: calls 1, noBinding 1", classNotFoundCleared(1)});

    // Within the interval: the thread that the failed attempt attached keeps to it, as does a new
    // one.
    first.run([&handler] {
        publishNarrow("missing", "within the interval");
        JavaInterfaceToWeb::subscribe("first", &handler, true);
    });
    second.run([] { publishNarrow("missing", "within the interval, another thread"); });
    SCENARIO_CHECK(hasNoEntry("first"));

    // The main thread tries at once; the failed lookup's error is not left pending for it.
    publishNarrow("missing", "from main");
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK_STATUS({"binding classNotFound, attempts 2, retry in 500 ms",
                           "publishNarrow: calls 4, noBinding 2, betweenAttempts 2",
                           "subscribe: calls 1, betweenAttempts 1", classNotFoundCleared(2)});

    // The interval runs from the last attempt, to the nanosecond.
    advanceClock(kClassNotFoundInterval - 1ns);
    second.run([] { publishNarrow("missing", "at the end of the interval"); });
    advanceClock(1ns);
    second.run([] { publishNarrow("missing", "after the interval"); });
    SCENARIO_CHECK_STATUS({"binding classNotFound, attempts 3, retry in 500 ms",
                           "publishNarrow: calls 6, noBinding 3, betweenAttempts 3",
                           "subscribe: calls 1, betweenAttempts 1", classNotFoundCleared(3)});

    // The jar appears: the next attempt that is due binds the class.
    appendToSystemClassPath(vm, VELMORA_BRIDGE_RECORDING_JAR);
    first.run([] { publishNarrow("found", "before the interval has passed"); });
    advanceClock(kClassNotFoundInterval);
    first.run([] { publishNarrow("found", "by the thread that the first attempt attached"); });
    RecordingService service;
    SCENARIO_CHECK(service.initializeCount() == 1);
    second.run([&handler] { JavaInterfaceToWeb::subscribe("second", &handler, false); });
    publishNarrow("found", "from main");
    first.run([] { JavaInterfaceToWeb::unsubscribe("second"); });
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK_CALLS(
        service.calls(),
        {publishCall(u"found", u"by the thread that the first attempt attached", u""),
         subscribeCall(u"second", false), publishCall(u"found", u"from main", u""),
         unsubscribeCall(u"second", false)});
    SCENARIO_CHECK(hasNoEntry("second"));
    SCENARIO_CHECK(service.initializeCount() == 1);
    SCENARIO_CHECK_STATUS({"binding bound, attempts 4",
                           "publishNarrow: calls 9, reachedJava 2, noBinding 3, betweenAttempts 4",
                           "subscribe: calls 2, reachedJava 1, betweenAttempts 1",
                           "unsubscribe: calls 1, reachedJava 1", classNotFoundCleared(3)});
    passScenario();
}

// The main thread, attached by the application, makes the process's first call, which finds no
// class. Being attached by the application, it goes on trying at once: its next call, once the
// jar is on the class path, binds the class without waiting for the interval.
void applicationThreadFirstCallFindsNoClass() {
    JavaVM* vm = createJvm(VELMORA_BRIDGE_EMPTY_CLASS_PATH);
    holdClock();
    publishNarrow("missing", "first call, from main");
    SCENARIO_CHECK(nothingPending());
    appendToSystemClassPath(vm, VELMORA_BRIDGE_RECORDING_JAR);
    RecordingService service;

    publishNarrow("found", "from main, at once");
    SCENARIO_CHECK_CALLS(service.calls(), {publishCall(u"found", u"from main, at once", u"")});
    SCENARIO_CHECK(service.initializeCount() == 1);
    SCENARIO_CHECK_STATUS({"binding bound, attempts 2",
                           "publishNarrow: calls 2, reachedJava 1, noBinding 1",
                           classNotFoundCleared(1)});
    passScenario();
}

// --- A class that only an application class loader defines -------------------------------------

// The service's class is defined by the plugin's class loader, not the system class loader. A
// native thread's lookup and the main thread's own fail; the plugin's native method, called from
// Java, looks the class up in the plugin's context and binds it at once, without waiting for the
// interval. From then on native threads reach the plugin's service too.
void classBehindApplicationLoader() {
    createJvm(VELMORA_BRIDGE_EMPTY_CLASS_PATH);
    JNIEnv* env = attachedEnv();
    holdClock();
    const Plugin plugin(env, Plugin::Place::ownClassLoader);
    NativeThread native;

    native.run([] { publishNarrow("plugin", "native thread, first try"); });
    native.run([] { publishNarrow("plugin", "native thread, within the interval"); });
    publishNarrow("plugin", "main thread, outside the plugin");
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK_STATUS({"binding classNotFound, attempts 2, retry in 500 ms",
                           "publishNarrow: calls 3, noBinding 2, betweenAttempts 1",
                           classNotFoundCleared(2)});

    plugin.publishFromJava("plugin", "from the plugin's native method");
    RecordingService service(plugin.loader());
    SCENARIO_CHECK(service.initializeCount() == 1);
    native.run([] { publishNarrow("plugin", "native thread, after the binding"); });
    onNewNativeThread([] { publishNarrow("plugin", "new native thread"); });
    publishNarrow("plugin", "main thread, after the binding");
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK_CALLS(
        service.calls(),
        {publishCall(u"plugin", u"from the plugin's native method", u"through the plugin"),
         publishCall(u"plugin", u"native thread, after the binding", u""),
         publishCall(u"plugin", u"new native thread", u""),
         publishCall(u"plugin", u"main thread, after the binding", u"")});
    SCENARIO_CHECK(service.initializeCount() == 1);
    SCENARIO_CHECK_STATUS({"binding bound, attempts 3",
                           "publishNarrow: calls 7, reachedJava 4, noBinding 2, betweenAttempts 1",
                           classNotFoundCleared(2)});
    passScenario();
}

// The service class only in a plugin's class loader, and a publisher: its thread is a native
// thread, whose FindClass sees the system class loader only, so its messages find no class (the
// facade's to count) until the plugin's own code has made the first call; from then on they reach
// the plugin's service, on the thread the publisher named.
void publisherBehindApplicationLoader() {
    createJvm(VELMORA_BRIDGE_EMPTY_CLASS_PATH);
    JNIEnv* env = attachedEnv();
    holdClock();
    const Plugin plugin(env, Plugin::Place::ownClassLoader);
    publisher::Publisher publisher;
    SCENARIO_CHECK(publisher.publish("plugin", "through the publisher, before", "") ==
                   publisher::Published::queued);
    SCENARIO_CHECK(publisher.flush(std::chrono::seconds(30)) == publisher::Flushed::done);
    BridgeStatus before;
    readBridgeStatus(before);
    const OperationCounts& narrowBefore =
        before.operations[static_cast<int>(BridgeOperation::publishNarrow)];
    SCENARIO_CHECK(narrowBefore.calls == 1 && narrowBefore.noBinding == 1);

    plugin.publishFromJava("plugin", "from the plugin's native method");
    RecordingService service(plugin.loader());
    SCENARIO_CHECK(publisher.publish("plugin", "through the publisher, after", "") ==
                   publisher::Published::queued);
    SCENARIO_CHECK(publisher.flush(std::chrono::seconds(30)) == publisher::Flushed::done);
    SCENARIO_CHECK_CALLS(
        service.calls(),
        {publishCall(u"plugin", u"from the plugin's native method", u"through the plugin"),
         publishCall(u"plugin", u"through the publisher, after", u"")});
    publisher::PublisherCounts counts;
    publisher.readCounts(counts);
    SCENARIO_CHECK(counts.handedOver == 2 && countsAddUp(counts));
    SCENARIO_CHECK(publisher.stop(std::chrono::seconds(10)) == publisher::Flushed::done);
    passScenario();
}

enum class FailedFirst { nativeThread, mainThread };

// A plugin's native library, loaded by the plugin's class, publishes from its JNI_OnLoad right
// after a failed lookup (a native thread's, or the main thread's own): that call looks the class
// up in the plugin's context and binds it, without waiting for the interval.
void pluginLibraryOnLoad(FailedFirst failedFirst) {
    createJvm(VELMORA_BRIDGE_EMPTY_CLASS_PATH);
    JNIEnv* env = attachedEnv();
    holdClock();
    const Plugin plugin(env, Plugin::Place::ownClassLoader);
    NativeThread native;

    if (failedFirst == FailedFirst::nativeThread) {
        native.run([] { publishNarrow("plugin library", "before the library"); });
    } else {
        publishNarrow("plugin library", "before the library");
        SCENARIO_CHECK(nothingPending());
    }
    SCENARIO_CHECK_STATUS({"binding classNotFound, attempts 1, retry in 500 ms",
                           "publishNarrow: calls 1, noBinding 1", classNotFoundCleared(1)});

    plugin.loadLibrary(VELMORA_BRIDGE_STARTUP_PLUGIN_LIBRARY);
    RecordingService service(plugin.loader());
    SCENARIO_CHECK_CALLS(service.calls(),
                         {publishCall(u"plugin library", u"from JNI_OnLoad", u"")});
    SCENARIO_CHECK(service.initializeCount() == 1);
    native.run([] { publishNarrow("plugin library", "after the library"); });
    SCENARIO_CHECK_CALLS(service.calls(),
                         {publishCall(u"plugin library", u"from JNI_OnLoad", u""),
                          publishCall(u"plugin library", u"after the library", u"")});
    SCENARIO_CHECK_STATUS({"binding bound, attempts 2",
                           "publishNarrow: calls 3, reachedJava 2, noBinding 1",
                           classNotFoundCleared(1)});
    passScenario();
}

void pluginLibraryOnLoadAfterNativeThread() {
    pluginLibraryOnLoad(FailedFirst::nativeThread);
}

void pluginLibraryOnLoadAfterMainThread() {
    pluginLibraryOnLoad(FailedFirst::mainThread);
}

// --- Virtual threads ----------------------------------------------------------------------------

constexpr int kVirtualPublishers = 64;

// The order that the bridge asks of a host with virtual threads: the first facade call on a
// platform thread (main), whose initialize hands a task to a virtual thread and waits for it, and
// only once that call has returned, 64 virtual threads that publish through a native method at
// once. (A virtual thread's call made while the class is being bound would wait in native code and
// pin its carrier; with every carrier pinned, initialize's task would never run.) The
// virtual-thread scheduler gets four carrier threads, as on a four-core machine, so that the
// publishers outnumber them anywhere. Everything must finish, and every call reach Java.
void virtualThreadsAfterAPlatformFirstCall() {
    createJvm(VELMORA_BRIDGE_PLUGIN_JAR, {"-Djdk.virtualThreadScheduler.parallelism=4"});
    JNIEnv* env = attachedEnv();
    const Plugin plugin(env, Plugin::Place::classPath);
    if (!plugin.virtualThreadsAvailable()) {
        std::printf("virtual_threads_after_a_platform_first_call: skipped, Java %s has no "
                    "virtual threads\n",
                    plugin.javaVersion().c_str());
        passScenario();
        return;
    }
    RecordingService service;
    const Watchdog watchdog(30s, "virtual threads after a first call on a platform thread");

    std::string handedOff;
    installNativeHooks({[&](const std::string& event, const std::string&) {
        if (event == "initialize") {
            handedOff = plugin.runOnVirtualThread();
        }
    }});
    service.setCallbackInInitialize(true);

    publishNarrow("platform", "first call");
    SCENARIO_CHECK(handedOff == "ran on a virtual thread");
    plugin.startVirtualPublishers(kVirtualPublishers, "virtual");
    SCENARIO_CHECK(plugin.joinVirtualPublishers(20s) == 0);
    SCENARIO_CHECK(g_pluginNativeCalls.load() == kVirtualPublishers);

    std::vector<RecordedCall> expected = {publishCall(u"platform", u"first call", u"")};
    for (int i = 0; i < kVirtualPublishers; ++i) {
        const std::string message = "virtual " + std::to_string(i);
        expected.push_back(publishCall(u"virtual", std::u16string(message.begin(), message.end()),
                                       u"through the plugin"));
    }
    std::vector<RecordedCall> calls = service.calls();
    auto byText = [](const RecordedCall& a, const RecordedCall& b) {
        return std::tie(a.method, a.arguments) < std::tie(b.method, b.arguments);
    };
    std::sort(calls.begin(), calls.end(), byText);
    std::sort(expected.begin(), expected.end(), byText);
    SCENARIO_CHECK_CALLS(calls, expected);
    SCENARIO_CHECK(service.initializeCount() == 1);
    SCENARIO_CHECK_STATUS(
        {"binding bound, attempts 1", "publishNarrow: calls 65, reachedJava 65", "cleared none"});
    passScenario();
}

const std::vector<test_support::Scenario> kScenarios = {
    {"no_jvm_at_first_call", noJvmAtFirstCall},
    {"publishing_while_the_jvm_starts", publishingWhileTheJvmStarts},
    {"creator_calls_at_once_paced_checked", creatorCallsAtOncePacedChecked},
    {"creator_calls_at_once_paced_unchecked", creatorCallsAtOncePacedUnchecked},
    {"creator_calls_at_once_tight_checked", creatorCallsAtOnceTightChecked},
    {"small_stack_first_call_then_native_thread", smallStackFirstCallThenNativeThread},
    {"small_stack_first_call_then_application_thread", smallStackFirstCallThenApplicationThread},
    {"class_missing", classMissing},
    {"application_thread_first_call_finds_no_class", applicationThreadFirstCallFindsNoClass},
    {"class_behind_application_loader", classBehindApplicationLoader},
    {"publisher_behind_application_loader", publisherBehindApplicationLoader},
    {"plugin_library_on_load_after_native_thread", pluginLibraryOnLoadAfterNativeThread},
    {"plugin_library_on_load_after_main_thread", pluginLibraryOnLoadAfterMainThread},
    {"virtual_threads_after_a_platform_first_call", virtualThreadsAfterAPlatformFirstCall},
};

} // namespace
} // namespace velmora_bridge::test

int main(int argc, char** argv) {
    // Killed before CTest's timeout of 60 seconds, so that a hang is reported as one.
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv, velmora_bridge::test::kScenarios, std::chrono::seconds(50));
}
