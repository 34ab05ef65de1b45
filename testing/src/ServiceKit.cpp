// The kit's side of the recording ServerPubSub and of KitDelivery in the recording jar: starting
// or adopting the JVM, reading the records back, the misbehaviour requests, delivery to a native
// handler and the bridge's status since the last clear.
//
// Every Java call is made on the calling thread, through the environment that ThreadEnv gives
// (attaching the thread when no one has), with the caller's pending exception set aside; a Java
// exception that one of the kit's own calls raises is cleared and thrown on as KitError by
// throwIfJavaException (KitJavaError.h), the one place that decides about it. The records are
// read through RecordReader.h, into a copy per thread that each read brings up to date.

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/delivery/NativeDelivery.h>
#include <velmora_bridge/testing/ServiceKit.h>

#include "CallersJavaException.h"
#include "JniTestSupport.h"
#include "KitJavaError.h"
#include "RecordReader.h"

#include <jni.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace velmora_bridge::testkit {
namespace {

using detail::Recording;
using detail::RecordReader;
using detail::throwIfJavaException;
using test_support::javaStringUnits;
using test_support::LocalFrame;
using test_support::modifiedUtf8;

constexpr const char* kServiceClass = "com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub";
constexpr const char* kDeliveryClass = "com/quarvel/toolbox/shared/velmora_bridge/KitDelivery";
constexpr const char* kServiceName = "com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub";
// The version of the recording class's query methods that this kit reads.
constexpr jint kRecordingVersion = 2;
// How long waitFor waits in Java at most before it checks its condition again without news, for
// a condition that also looks at more than the calls.
constexpr std::chrono::milliseconds kLongestQuietWait{100};

// Detaches, when the thread ends, a thread that the kit attached.
struct KitAttachment {
    // Stays null on a thread that was already attached when the kit met it, so the destructor
    // leaves the attachment of a Java thread or of the host alone.
    JavaVM* vm = nullptr;
    ~KitAttachment() {
        if (vm != nullptr) {
            vm->DetachCurrentThread();
        }
    }
};
// One attachment serves every later kit call on the same thread: after the first, GetEnv succeeds
// and ThreadEnv does not attach again.
thread_local KitAttachment t_attachment;

// The calling thread's environment for one kit call, with the caller's pending exception set
// aside until the end of the call.
class ThreadEnv {
public:
    ThreadEnv() {
        JavaVM* vm = test_support::createdJvm();
        if (vm == nullptr) {
            throw KitError("velmora_bridge test kit: no JVM runs in this process");
        }
        if (vm->GetEnv(reinterpret_cast<void**>(&m_env), JNI_VERSION_1_8) != JNI_OK) {
            JavaVMAttachArgs arguments{
                JNI_VERSION_1_8, const_cast<char*>("velmora_bridge test kit caller"), nullptr};
            if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&m_env), &arguments) !=
                JNI_OK) {
                throw KitError("velmora_bridge test kit: the JVM did not attach the thread");
            }
            t_attachment.vm = vm;
        }
        // Any exception of the kit's own is cleared before it leaves as KitError, so the caller's
        // is the one pending at the end.
        m_callers.emplace(m_env);
    }
    ThreadEnv(const ThreadEnv&) = delete;
    ThreadEnv& operator=(const ThreadEnv&) = delete;

    JNIEnv* get() const { return m_env; }

    // The exception that was pending when the call began, or null.
    jthrowable callers() const { return m_callers->get(); }

    // Keeps the caller's exception from being pending again at the end of the call.
    void dropCallers() { m_callers->drop(); }

private:
    JNIEnv* m_env = nullptr;
    std::optional<common::CallersJavaException> m_callers;
};

jstring newAsciiString(JNIEnv* env, const std::string& text) {
    // The kit's own names (methods, classes, thread names) are ASCII, which is modified UTF-8.
    jstring made = env->NewStringUTF(text.c_str());
    throwIfJavaException(env, "NewStringUTF");
    return made;
}

// The text as a Java string, unit for unit as the bridge would make it (utf16FromUtf8).
jstring newUtf8String(JNIEnv* env, const std::string& text) {
    const std::u16string units = utf16FromUtf8(text);
    jstring made = env->NewString(reinterpret_cast<const jchar*>(units.data()),
                                  static_cast<jsize>(units.size()));
    throwIfJavaException(env, "NewString");
    return made;
}

// The text as a Java string, or null for nothing.
jstring newOptionalString(JNIEnv* env, const std::optional<std::string>& text) {
    return text ? newUtf8String(env, *text) : nullptr;
}

// The strings of a Java array as UTF-8, each lone surrogate as U+FFFD.
std::vector<std::string> utf8Texts(JNIEnv* env, jobjectArray array) {
    return test_support::arrayTexts<jstring>(env, array, [](JNIEnv* e, jstring text) {
        return utf8FromUtf16(javaStringUnits(e, text));
    });
}

// The records that the calling thread has read, brought up to date by each of its reads. A
// condition of waitFor that reads the calls itself gets a copy, so that the records it was handed
// do not change under it.
thread_local Recording t_recording;
thread_local int t_conditionsRunning = 0;

struct ConditionRunning {
    ConditionRunning() { ++t_conditionsRunning; }
    ~ConditionRunning() { --t_conditionsRunning; }
    ConditionRunning(const ConditionRunning&) = delete;
    ConditionRunning& operator=(const ConditionRunning&) = delete;
};

// The recording a read of this thread brings up to date: the thread's own, or, while a condition
// of waitFor runs on the thread, a copy of it in `copy`.
Recording& recordingToRead(Recording& copy) {
    if (t_conditionsRunning == 0) {
        return t_recording;
    }
    copy = t_recording;
    return copy;
}

// Gives null with the Java exception cleared when the class cannot be found, so that bindToJvm can
// explain the failure in its own words. The result is a global reference because the local one
// ends with the frame; the caller owns it and has to delete it if binding fails.
jclass findGlobalClass(JNIEnv* env, const char* name) {
    LocalFrame frame(env);
    jclass local = env->FindClass(name);
    if (local == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    // The throw after the check covers a null result that comes without a pending exception.
    if (global == nullptr) {
        throwIfJavaException(env, "NewGlobalRef");
        throw KitError("velmora_bridge test kit: no global reference to " + std::string(name));
    }
    return global;
}

// The id is not a reference and needs no release, but it is valid only while the class stays
// loaded; the global reference to the class takes care of that.
jmethodID staticMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    jmethodID id = env->GetStaticMethodID(clazz, name, signature);
    throwIfJavaException(env, std::string("the recording class's method ") + name);
    return id;
}

bool fileExists(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

// Where the class was loaded from (its code source), or why that is not known.
std::string classOrigin(JNIEnv* env, jclass clazz) {
    LocalFrame frame(env);
    // Each step takes the result of the step before and passes null on, so one failure anywhere
    // ends in "an unknown place". Exceptions are cleared here and not thrown as KitError, because
    // the origin only adds detail to an error that bindToJvm is about to report.
    auto call = [env](jobject object, const char* className, const char* method,
                      const char* signature) -> jobject {
        if (object == nullptr) {
            return nullptr;
        }
        jclass type = env->FindClass(className);
        if (type == nullptr) {
            env->ExceptionClear();
            return nullptr;
        }
        jmethodID id = env->GetMethodID(type, method, signature);
        if (id == nullptr) {
            env->ExceptionClear();
            return nullptr;
        }
        jobject result = env->CallObjectMethod(object, id);
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            return nullptr;
        }
        return result;
    };
    jobject domain =
        call(clazz, "java/lang/Class", "getProtectionDomain", "()Ljava/security/ProtectionDomain;");
    jobject source = call(domain, "java/security/ProtectionDomain", "getCodeSource",
                          "()Ljava/security/CodeSource;");
    jobject location = call(source, "java/security/CodeSource", "getLocation", "()Ljava/net/URL;");
    auto text =
        static_cast<jstring>(call(location, "java/net/URL", "toString", "()Ljava/lang/String;"));
    return text == nullptr ? "an unknown place" : modifiedUtf8(env, text);
}

// What one deliver() is waiting for: filled by the native method on the delivering thread.
struct PendingDelivery {
    // Stays null when the delivery ended before a registered handler was found. An empty `problem`
    // beside a handler means that the handler was called and returned.
    MessageHandler* handler = nullptr;
    std::string problem;
};

// The deliveries under way, by token, and whether the host said how to call a handler (the
// delivery library keeps the function itself). The lock is held only for the map, never while a
// handler or Java runs.
struct DeliveryState {
    std::mutex mutex;
    std::map<jlong, std::shared_ptr<PendingDelivery>> pending;
    bool deliverToHandlerSet = false;
    // Tokens are not reused, so a thread that arrives late finds no entry and cannot write into
    // the record of another delivery.
    jlong nextToken = 1;
};
DeliveryState& deliveryState() {
    // Never destroyed: a Java thread may still deliver while the process exits.
    static auto* state = new DeliveryState;
    return *state;
}

void JNICALL nativeDeliver(JNIEnv* env, jclass, jlong token, jstring channel, jstring message) {
    std::shared_ptr<PendingDelivery> pending;
    {
        std::lock_guard<std::mutex> lock(deliveryState().mutex);
        auto found = deliveryState().pending.find(token);
        if (found == deliveryState().pending.end()) {
            return;
        }
        pending = found->second;
    }
    // The delivery library reads the texts, looks the handler up at this moment, as the host's
    // service does, calls it through the kit's DeliverToHandler and catches what it throws.
    // What the handler left pending on this Java thread is the host's, and stays for Java to see.
    delivery::DeliveryResult result = delivery::deliverFromJava(env, channel, message);
    pending->handler = result.handler;
    switch (result.outcome) {
    case delivery::Outcome::delivered:
        break;
    case delivery::Outcome::handlerThrew:
        pending->problem = "the host's delivery threw: " + result.problem;
        break;
    default:
        pending->problem = result.problem;
    }
}

// Creates the process's JVM on the calling thread with `first` (when not empty) and the options'
// class path.
void createJvm(const std::string& first, const JvmOptions& options) {
    // The colon goes only between entries: "a" with b and c gives a:b:c, and an empty `first`
    // gives b:c. A leading colon would be an empty entry, which Java takes as the current
    // directory.
    std::string classPath = first;
    for (const std::string& entry : options.classPath) {
        classPath += (classPath.empty() ? "" : ":") + entry;
    }
    // One small heap and the serial collector: quick to start on a small machine.
    std::vector<std::string> jvmOptions = {"-Xmx256m", "-XX:+UseSerialGC"};
    if (!classPath.empty()) {
        jvmOptions.push_back("-Djava.class.path=" + classPath);
    }
    // Appended last, so that a caller's own -Xmx follows the kit's; HotSpot takes the last one
    // given.
    jvmOptions.insert(jvmOptions.end(), options.extraOptions.begin(), options.extraOptions.end());
    try {
        if (options.checkJni) {
            test_support::createCheckedJvm(jvmOptions);
        } else {
            test_support::createJvmWithOptions(jvmOptions);
        }
    } catch (const std::exception& error) {
        throw KitError(std::string("velmora_bridge test kit: the JVM could not be created (") +
                       error.what() + ") with the class path \"" + classPath + "\"");
    }
}

} // namespace

// The global references of the recording classes, and their methods.
class ServiceKit::Java {
public:
    Java(JNIEnv* env, jclass service, jclass delivery)
        : m_service(service), m_delivery(delivery), m_reader(env, service) {
        m_initializeCount = staticMethod(env, service, "initializeCount", "()I");
        m_subscribedChannels =
            staticMethod(env, service, "subscribedChannels", "()[Ljava/lang/String;");
        m_forgetSubscription =
            staticMethod(env, service, "forgetSubscription", "(Ljava/lang/String;)V");
        m_clear = staticMethod(env, service, "clear", "()V");
        m_throwOnCalls = staticMethod(
            env, service, "throwOnCalls",
            "(Ljava/lang/String;ZLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
        m_delayCalls =
            staticMethod(env, service, "delayCalls", "(Ljava/lang/String;JLjava/lang/String;)V");
        m_awaitDeliveries = staticMethod(env, delivery, "awaitDeliveries", "(J)[I");
        m_deliverOnNewThread = staticMethod(
            env, delivery, "deliverOnNewThread",
            "(JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;J)Ljava/lang/String;");
        const JNINativeMethod natives[] = {
            {const_cast<char*>("deliver"),
             const_cast<char*>("(JLjava/lang/String;Ljava/lang/String;)V"),
             reinterpret_cast<void*>(&nativeDeliver)},
        };
        env->RegisterNatives(delivery, natives, 1);
        throwIfJavaException(env, "RegisterNatives of KitDelivery");
    }
    // Never run: the kit lives until the process exits, when the JVM's references may be gone.
    ~Java() = default;

    jclass m_service;
    jclass m_delivery;
    RecordReader m_reader;
    jmethodID m_initializeCount;
    jmethodID m_subscribedChannels;
    jmethodID m_forgetSubscription;
    jmethodID m_clear;
    jmethodID m_throwOnCalls;
    jmethodID m_delayCalls;
    jmethodID m_deliverOnNewThread;
    jmethodID m_awaitDeliveries;
};

namespace {

// Guards g_kit and the kit's m_statusAtClear. It is not recursive, so neither bindToJvm() nor
// clear() may be called with it held.
std::mutex g_kitMutex;
ServiceKit* g_kit = nullptr;

} // namespace

ServiceKit::ServiceKit(std::unique_ptr<Java> java) : m_java(std::move(java)), m_statusAtClear{} {}

// Defined here because destroying the unique_ptr needs the complete type Java, which only this
// source file has.
ServiceKit::~ServiceKit() = default;

ServiceKit& ServiceKit::instance() {
    std::lock_guard<std::mutex> lock(g_kitMutex);
    if (g_kit == nullptr) {
        throw KitError("velmora_bridge test kit: ServiceKit::start() or adopt() has not run yet");
    }
    return *g_kit;
}

bool ServiceKit::isBound() {
    std::lock_guard<std::mutex> lock(g_kitMutex);
    return g_kit != nullptr;
}

ServiceKit& ServiceKit::start(const JvmOptions& options) {
    {
        std::lock_guard<std::mutex> lock(g_kitMutex);
        if (g_kit != nullptr) {
            throw KitError("velmora_bridge test kit: ServiceKit::start() has already run in this "
                           "process, and a process has one JVM; use ServiceKit::instance()");
        }
    }
    if (test_support::createdJvm() != nullptr) {
        throw KitError("velmora_bridge test kit: a JVM already runs in this process; use "
                       "ServiceKit::adopt() to test against it");
    }
    const std::string jar = recordingJarPath();
    if (!fileExists(jar)) {
        throw KitError("velmora_bridge test kit: its recording jar " + jar +
                       " is missing; the kit looks for it beside its own library, at " +
                       VELMORA_BRIDGE_TESTING_JAR_FROM_LIBRARY +
                       " from the library's folder, where an installation (or the build tree) "
                       "puts it: install the kit's component whole, or build the target "
                       "velmora_bridge_testing_jar");
    }
    createJvm(jar, options);
    ServiceKit* kit = bindToJvm(true);
    kit->clear();
    return *kit;
}

// Binds no kit, so instance() goes on throwing afterwards. The recording jar is left off the class
// path unless the options name it.
void ServiceKit::startJvmWithoutService(const JvmOptions& options) {
    if (test_support::createdJvm() != nullptr) {
        throw KitError("velmora_bridge test kit: a JVM already runs in this process");
    }
    createJvm("", options);
}

ServiceKit& ServiceKit::adopt() {
    ServiceKit* kit = bindToJvm(false);
    kit->clear();
    return *kit;
}

ServiceKit* ServiceKit::bindToJvm(bool started) {
    std::lock_guard<std::mutex> lock(g_kitMutex);
    if (g_kit != nullptr) {
        return g_kit;
    }
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    jclass service = findGlobalClass(env, kServiceClass);
    if (service == nullptr) {
        throw KitError(std::string("velmora_bridge test kit: the JVM's class path has no ") +
                       kServiceName + "; " +
                       (started ? "the kit put its recording jar " + recordingJarPath() +
                                      " first on it, so that file is not the kit's jar"
                                : "put the kit's recording jar " + recordingJarPath() +
                                      " on it, or start the JVM with ServiceKit::start()"));
    }
    jmethodID version = env->GetStaticMethodID(service, "kitRecordingVersion", "()I");
    jint found = -1;
    if (version == nullptr) {
        env->ExceptionClear();
    } else {
        found = env->CallStaticIntMethod(service, version);
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            found = -1;
        }
    }
    if (found != kRecordingVersion) {
        const std::string origin = classOrigin(env, service);
        env->DeleteGlobalRef(service);
        throw KitError(std::string("velmora_bridge test kit: the JVM's ") + kServiceName +
                       ", loaded from " + origin +
                       ", is not the kit's recording class (the host's own service, or another "
                       "stand-in, comes first on the class path); put the kit's recording jar " +
                       recordingJarPath() +
                       " first on the class path, or start the JVM with "
                       "ServiceKit::start()");
    }
    jclass delivery = findGlobalClass(env, kDeliveryClass);
    if (delivery == nullptr) {
        env->DeleteGlobalRef(service);
        throw KitError("velmora_bridge test kit: the recording jar on the class path has no "
                       "KitDelivery class; it is not this kit's jar");
    }
    std::unique_ptr<Java> java;
    try {
        java = std::make_unique<Java>(env, service, delivery);
    } catch (...) {
        env->DeleteGlobalRef(delivery);
        env->DeleteGlobalRef(service);
        throw;
    }
    // Never deleted: references to the kit stay good until the process exits.
    g_kit = new ServiceKit(std::move(java));
    return g_kit;
}

// Empties the Java records first and then takes the bridge's status as the new baseline for
// statusChanges(). Let calls on other threads finish beforehand: one that lands between the two
// steps stays in the records but is already counted in the baseline.
void ServiceKit::clear() {
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    env->CallStaticVoidMethod(m_java->m_service, m_java->m_clear);
    throwIfJavaException(env, "ServerPubSub.clear");
    BridgeStatus status;
    readBridgeStatus(status);
    std::lock_guard<std::mutex> lock(g_kitMutex);
    m_statusAtClear = status;
}

std::vector<ServiceCall> ServiceKit::calls() const {
    ThreadEnv threadEnv;
    Recording copy;
    Recording& recording = recordingToRead(copy);
    m_java->m_reader.refresh(threadEnv.get(), recording);
    return recording.calls;
}

std::vector<ServiceCall> ServiceKit::calls(ServiceMethod method) const {
    std::vector<ServiceCall> all = calls();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [method](const ServiceCall& call) { return call.method != method; }),
              all.end());
    return all;
}

std::vector<ServiceCall> ServiceKit::takeNewCalls() {
    ThreadEnv threadEnv;
    Recording copy;
    Recording& recording = recordingToRead(copy);
    m_java->m_reader.refresh(threadEnv.get(), recording);
    const std::uint64_t epoch = recording.epoch.value_or(0);
    std::lock_guard<std::mutex> lock(g_kitMutex);
    if (epoch != m_cursorEpoch) {
        if (epoch < m_cursorEpoch) {
            // Another thread has already read past a clear() that this thread's read preceded.
            return {};
        }
        m_cursorEpoch = epoch;
        m_cursor = 0;
    }
    const std::size_t from = std::min(m_cursor, recording.calls.size());
    m_cursor = recording.calls.size();
    return std::vector<ServiceCall>(recording.calls.begin() + static_cast<std::ptrdiff_t>(from),
                                    recording.calls.end());
}

std::vector<ServiceCall> ServiceKit::initializeCalls() const {
    ThreadEnv threadEnv;
    return m_java->m_reader.initializeCalls(threadEnv.get());
}

std::vector<std::string> ServiceKit::subscribedChannels() const {
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    LocalFrame frame(env);
    auto channels = static_cast<jobjectArray>(
        env->CallStaticObjectMethod(m_java->m_service, m_java->m_subscribedChannels));
    throwIfJavaException(env, "ServerPubSub.subscribedChannels");
    return utf8Texts(env, channels);
}

std::optional<std::string> ServiceKit::pendingException() const {
    ThreadEnv threadEnv;
    if (threadEnv.callers() == nullptr) {
        return std::nullopt;
    }
    return test_support::throwableText(threadEnv.get(), threadEnv.callers());
}

std::optional<std::string> ServiceKit::takePendingException() {
    ThreadEnv threadEnv;
    if (threadEnv.callers() == nullptr) {
        return std::nullopt;
    }
    std::string text = test_support::throwableText(threadEnv.get(), threadEnv.callers());
    threadEnv.dropCallers();
    return text;
}

LeftBehind ServiceKit::takeLeftBehind(const std::vector<std::string>& subscribedBefore) {
    LeftBehind left;
    {
        // First, as a delivery still running may yet subscribe or publish.
        ThreadEnv threadEnv;
        JNIEnv* env = threadEnv.get();
        LocalFrame frame(env);
        auto counts = static_cast<jintArray>(
            env->CallStaticObjectMethod(m_java->m_delivery, m_java->m_awaitDeliveries,
                                        static_cast<jlong>(kDefaultWait.count())));
        throwIfJavaException(env, "KitDelivery.awaitDeliveries");
        jint both[2] = {0, 0};
        env->GetIntArrayRegion(counts, 0, 2, both);
        throwIfJavaException(env, "GetIntArrayRegion");
        left.deliveriesRunning = static_cast<std::size_t>(both[0]);
        left.deliveriesStillRunning = static_cast<std::size_t>(both[1]);
    }
    left.pendingException = takePendingException();
    // No request of the test may make the clean-up's unsubscribe throw or wait.
    clear();
    for (const std::string& channel : subscribedChannels()) {
        if (std::find(subscribedBefore.begin(), subscribedBefore.end(), channel) ==
            subscribedBefore.end()) {
            left.channels.push_back(channel);
            JavaInterfaceToWeb::unsubscribe(channel);
        }
    }
    if (!left.channels.empty()) {
        const std::vector<std::string> still = subscribedChannels();
        for (const std::string& channel : left.channels) {
            if (std::find(still.begin(), still.end(), channel) == still.end()) {
                continue;
            }
            left.channelsNotUnsubscribed.push_back(channel);
            ThreadEnv threadEnv;
            JNIEnv* env = threadEnv.get();
            LocalFrame frame(env);
            env->CallStaticVoidMethod(m_java->m_service, m_java->m_forgetSubscription,
                                      newUtf8String(env, channel));
            throwIfJavaException(env, "ServerPubSub.forgetSubscription");
        }
    }
    clear();
    return left;
}

int ServiceKit::initializeCount() const {
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    const jint count = env->CallStaticIntMethod(m_java->m_service, m_java->m_initializeCount);
    throwIfJavaException(env, "ServerPubSub.initializeCount");
    return count;
}

void ServiceKit::throwOnNextCall(ServiceMethod method, const std::string& exceptionClass,
                                 const std::string& text,
                                 const std::optional<std::string>& onlyChannel) {
    requestThrowing(method, false, exceptionClass, text, onlyChannel);
}

void ServiceKit::throwOnEveryCall(ServiceMethod method, const std::string& exceptionClass,
                                  const std::string& text,
                                  const std::optional<std::string>& onlyChannel) {
    requestThrowing(method, true, exceptionClass, text, onlyChannel);
}

void ServiceKit::requestThrowing(ServiceMethod method, bool everyCall,
                                 const std::string& exceptionClass, const std::string& text,
                                 const std::optional<std::string>& onlyChannel) {
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    LocalFrame frame(env);
    env->CallStaticVoidMethod(m_java->m_service, m_java->m_throwOnCalls,
                              newAsciiString(env, serviceMethodName(method)),
                              everyCall ? JNI_TRUE : JNI_FALSE, newUtf8String(env, exceptionClass),
                              newUtf8String(env, text), newOptionalString(env, onlyChannel));
    throwIfJavaException(env,
                         std::string("a ") + exceptionClass + " from " + serviceMethodName(method));
}

void ServiceKit::delayCalls(ServiceMethod method, std::chrono::milliseconds duration,
                            const std::optional<std::string>& onlyChannel) {
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    LocalFrame frame(env);
    env->CallStaticVoidMethod(
        m_java->m_service, m_java->m_delayCalls, newAsciiString(env, serviceMethodName(method)),
        static_cast<jlong>(duration.count()), newOptionalString(env, onlyChannel));
    throwIfJavaException(env, "ServerPubSub.delayCalls");
}

void ServiceKit::setDeliverToHandler(DeliverToHandler deliverToHandler) {
    const bool set = static_cast<bool>(deliverToHandler);
    delivery::setHandlerCall(std::move(deliverToHandler));
    std::lock_guard<std::mutex> lock(deliveryState().mutex);
    deliveryState().deliverToHandlerSet = set;
}

Delivery ServiceKit::deliver(const std::string& channel, const std::string& message,
                             std::chrono::milliseconds timeout, const std::string& threadName) {
    auto pending = std::make_shared<PendingDelivery>();
    jlong token = 0;
    {
        std::lock_guard<std::mutex> lock(deliveryState().mutex);
        if (!deliveryState().deliverToHandlerSet) {
            throw KitError("velmora_bridge test kit: deliver() needs the host's way to call a "
                           "handler; call setDeliverToHandler() first");
        }
        token = deliveryState().nextToken++;
        deliveryState().pending.emplace(token, pending);
    }
    std::string threadProblem;
    try {
        ThreadEnv threadEnv;
        JNIEnv* env = threadEnv.get();
        LocalFrame frame(env);
        auto outcome = static_cast<jstring>(env->CallStaticObjectMethod(
            m_java->m_delivery, m_java->m_deliverOnNewThread, token, newUtf8String(env, channel),
            newUtf8String(env, message), newUtf8String(env, threadName),
            static_cast<jlong>(timeout.count())));
        throwIfJavaException(env, "KitDelivery.deliverOnNewThread");
        threadProblem = utf8FromUtf16(javaStringUnits(env, outcome));
    } catch (...) {
        std::lock_guard<std::mutex> lock(deliveryState().mutex);
        deliveryState().pending.erase(token);
        throw;
    }
    std::lock_guard<std::mutex> lock(deliveryState().mutex);
    deliveryState().pending.erase(token);
    // A thread that has not ended may still be writing the record; only its own words are read.
    if (!threadProblem.empty()) {
        return {nullptr, threadProblem};
    }
    return {pending->handler, pending->problem};
}

Check ServiceKit::waitFor(const std::function<bool(const std::vector<ServiceCall>&)>& condition,
                          std::chrono::milliseconds timeout, const std::string& what) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const RecordReader& reader = m_java->m_reader;
    // A waitFor inside another's condition reads into a copy of its own.
    Recording copy;
    Recording& recording = recordingToRead(copy);
    {
        ThreadEnv threadEnv;
        reader.refresh(threadEnv.get(), recording);
    }
    for (;;) {
        {
            ConditionRunning running;
            if (condition(recording.calls)) {
                return Check::passed();
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Check::failed("velmora_bridge test kit: waited " +
                                 std::to_string(timeout.count()) + " ms for " + what +
                                 ", which did not happen.\nThe service received since the last "
                                 "clear:\n" +
                                 describeCalls(recording.calls) +
                                 "The bridge's status since the last clear:\n" +
                                 describeStatusChanges(statusChanges()));
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        ThreadEnv threadEnv;
        reader.awaitMore(threadEnv.get(), recording, std::min(left, kLongestQuietWait));
        reader.refresh(threadEnv.get(), recording);
    }
}

// Subtracts the baseline that clear() stored from the present status. The binding is not a
// difference: it is reported as it stands now.
StatusChanges ServiceKit::statusChanges() const {
    BridgeStatus now;
    readBridgeStatus(now);
    BridgeStatus base;
    {
        std::lock_guard<std::mutex> lock(g_kitMutex);
        base = m_statusAtClear;
    }
    StatusChanges changes{};
    changes.binding = now.binding;
    changes.now = now;
    for (std::size_t operation = 0; operation < kCountedOperations; ++operation) {
        for (const OperationCountField& field : kOperationCountFields) {
            // The table holds pointers to members, so a counter listed there is subtracted without
            // a change here. With 3 at the clear and 5 now, the change is 2.
            changes.operations[operation].*field.count =
                now.operations[operation].*field.count - base.operations[operation].*field.count;
        }
    }
    changes.clearedExceptions =
        now.lastClearedException.sequence - base.lastClearedException.sequence;
    // Without this check an exception cleared before the last clear() would be reported as new.
    // With sequence 4 at the clear and 6 now, two were cleared since, and only the later one's
    // details are given.
    if (changes.clearedExceptions != 0) {
        changes.lastClearedException = now.lastClearedException;
    }
    return changes;
}

// Records and status are read one after the other, so a call that arrives in between can show in
// the status alone.
std::string ServiceKit::describeReceived() const {
    return "The service received since the last clear:\n" + describeCalls(calls()) +
           "The bridge's status since the last clear:\n" + describeStatusChanges(statusChanges());
}

} // namespace velmora_bridge::testkit
