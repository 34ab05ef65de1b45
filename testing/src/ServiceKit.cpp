// The kit's side of the recording ServerPubSub and of KitDelivery in the recording jar: starting
// or adopting the JVM, reading the records back, the misbehaviour requests, delivery to a native
// handler and the bridge's status since the last clear.
//
// Every Java call is made on the calling thread, through the environment that ThreadEnv gives
// (attaching the thread when no one has), with the caller's pending exception set aside; a Java
// exception that one of the kit's own calls raises is cleared and thrown on as KitError by
// throwIfJavaException, the one place that decides about it.

#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/testing/ServiceKit.h>

#include "JniTestSupport.h"

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace velmora_bridge::testkit {
namespace {

using test_support::javaStringUnits;
using test_support::LocalFrame;
using test_support::modifiedUtf8;
using test_support::takePendingException;

constexpr const char* kServiceClass = "com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub";
constexpr const char* kDeliveryClass = "com/quarvel/toolbox/shared/velmora_bridge/KitDelivery";
// The dotted form appears only in error messages; FindClass takes the slashed form above.
constexpr const char* kServiceName = "com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub";
// The version of the recording class's query methods that this kit reads.
constexpr jint kRecordingVersion = 1;

// Belongs directly after a JNI call that can raise, because most JNI functions must not be called
// while an exception is pending. The text in `what` names the failed call, so a failing clear()
// reads "velmora_bridge test kit: ServerPubSub.clear: " followed by the Java exception's text.
void throwIfJavaException(JNIEnv* env, const std::string& what) {
    if (auto text = takePendingException(env)) {
        throw KitError("velmora_bridge test kit: " + what + ": " + *text);
    }
}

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
    // The steps depend on each other: the JVM gives the environment, and only the environment can
    // tell whether an exception is pending. Both throws come before the caller's exception is
    // touched, so a failed construction, for which no destructor runs, loses nothing.
    ThreadEnv() {
        JavaVM* vm = test_support::createdJvm();
        if (vm == nullptr) {
            throw KitError("velmora_bridge test kit: no JVM runs in this process");
        }
        if (vm->GetEnv(reinterpret_cast<void**>(&m_env), JNI_VERSION_1_8) != JNI_OK) {
            JavaVMAttachArgs arguments{
                JNI_VERSION_1_8, const_cast<char*>("velmora_bridge test kit caller"), nullptr};
            // Attached as a daemon, so that a test thread which is still running does not hold up
            // the JVM's shutdown.
            if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&m_env), &arguments) !=
                JNI_OK) {
                throw KitError("velmora_bridge test kit: the JVM did not attach the thread");
            }
            // Set only after the attach succeeded; from here on the thread's exit detaches it.
            t_attachment.vm = vm;
        }
        // The reference must be taken before ExceptionClear, which drops the pending exception. It
        // is a local reference of the frame that is current here, so a LocalFrame belongs after
        // the ThreadEnv in a function: it is then popped before the destructor throws the
        // exception again.
        if (m_env->ExceptionCheck()) {
            m_callers = m_env->ExceptionOccurred();
            m_env->ExceptionClear();
        }
    }
    // Also runs while a KitError unwinds the stack, so the caller finds its own Java exception
    // pending again whether the kit call succeeded or failed.
    ~ThreadEnv() {
        if (m_callers != nullptr) {
            // Any exception of the kit's own was cleared before it left as KitError.
            m_env->Throw(m_callers);
            // DeleteLocalRef is one of the few JNI functions allowed with an exception pending.
            // Without it, each kit call on a natively attached thread could leave one more local
            // reference behind until the thread detaches.
            m_env->DeleteLocalRef(m_callers);
        }
    }
    // A copy would throw the caller's exception a second time and delete the same local reference
    // twice.
    ThreadEnv(const ThreadEnv&) = delete;
    ThreadEnv& operator=(const ThreadEnv&) = delete;

    JNIEnv* get() const { return m_env; }

private:
    JNIEnv* m_env = nullptr;
    jthrowable m_callers = nullptr;
};

jstring newAsciiString(JNIEnv* env, const std::string& text) {
    // The kit's own names (methods, classes, thread names) are ASCII, which is modified UTF-8.
    jstring made = env->NewStringUTF(text.c_str());
    throwIfJavaException(env, "NewStringUTF");
    return made;
}

// The text as a Java string, unit for unit from its UTF-8 (an invalid byte becomes U+FFFD).
jstring newUtf8String(JNIEnv* env, const std::string& text) {
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        int length = byte < 0x80                   ? 1
                     : byte >= 0xF0 && byte < 0xF5 ? 4
                     : byte >= 0xE0                ? 3
                     : byte >= 0xC2                ? 2
                                                   : 0;
        // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C3 A9
        // this gives 0x03, and (0x03 << 6) | 0x29 is 0xE9, the letter é. With length 0 the value
        // is not used.
        char32_t code = length == 1   ? byte
                        : length == 2 ? byte & 0x1F
                        : length == 3 ? byte & 0x0F
                                      : byte & 0x07;
        for (int k = 1; k < length; ++k) {
            // Past the end of the text the next byte counts as 0, which is no continuation byte,
            // so a sequence cut off at the end is rejected without reading beyond the string.
            const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
            if ((next & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Two-byte forms need no test here, since the lowest lead byte accepted for them, C2,
        // already gives 0x80. E0 80 80 is an example of what is caught: three bytes for code 0.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        // Besides broken and overlong sequences this turns away values beyond Unicode, such as F4
        // 90 80 80 (0x110000), and encoded surrogates, such as ED A0 80 (0xD800).
        if (length == 0 || overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            units.push_back(u'\uFFFD');
            // Only one byte is skipped, so the bytes after it are examined afresh and a valid
            // character among them is kept. E2 82 41 becomes U+FFFD, U+FFFD, A.
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            // UTF-16 needs a surrogate pair above U+FFFF. For U+1F600 the offset is 0xF600: its
            // upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
            units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
        i += static_cast<std::size_t>(length);
    }
    // NewString takes a length and plain UTF-16, so an embedded NUL and characters above U+FFFF
    // arrive intact. NewStringUTF would stop at the first NUL and expects modified UTF-8.
    jstring made = env->NewString(reinterpret_cast<const jchar*>(units.data()),
                                  static_cast<jsize>(units.size()));
    throwIfJavaException(env, "NewString");
    return made;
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

// The inverse of serviceMethodName. A method added to ServiceMethod must be added to this list
// too, or calls() throws as soon as the service has recorded a call of it.
ServiceMethod methodFromName(const std::string& name) {
    for (ServiceMethod method : {ServiceMethod::initialize, ServiceMethod::publish,
                                 ServiceMethod::subscribe, ServiceMethod::unsubscribe}) {
        if (name == serviceMethodName(method)) {
            return method;
        }
    }
    throw KitError("velmora_bridge test kit: the recording class recorded a call of " + name);
}

// What one deliver() is waiting for: filled by the native method on the delivering thread.
struct PendingDelivery {
    // Stays null when the delivery ended before a registered handler was found. An empty `problem`
    // beside a handler means that the handler was called and returned.
    MessageHandler* handler = nullptr;
    std::string problem;
};

// The deliveries under way, by token, and the host's way to call a handler. The lock is held only
// for the map and the function's copy, never while a handler or Java runs.
struct DeliveryState {
    std::mutex mutex;
    // Shared, because the delivering thread can outlive the deliver() that started it:
    // nativeDeliver holds its own pointer and still writes to live memory after the entry has been
    // erased.
    std::map<jlong, std::shared_ptr<PendingDelivery>> pending;
    // The pointer is replaced as a whole and the function behind it is never modified, so a
    // delivery under way finishes with the function it copied even if setDeliverToHandler() runs
    // meanwhile.
    std::shared_ptr<const DeliverToHandler> deliverToHandler;
    // Tokens are not reused, so a thread that arrives late finds no entry and cannot write into
    // the record of another delivery.
    jlong nextToken = 1;
};
DeliveryState& deliveryState() {
    // Never destroyed: a Java thread may still deliver while the process exits.
    static auto* state = new DeliveryState;
    return *state;
}

// Registered as KitDelivery's native method `deliver`; the token that deliver() passed through
// Java leads back to its record. The handler runs with no lock held, so it may itself use the kit.
// C++ exceptions must not unwind into the JVM, which is why both catch clauses turn them into
// text.
void JNICALL nativeDeliver(JNIEnv* env, jclass, jlong token, jstring channel, jstring message) {
    std::shared_ptr<PendingDelivery> delivery;
    std::shared_ptr<const DeliverToHandler> deliverToHandler;
    {
        std::lock_guard<std::mutex> lock(deliveryState().mutex);
        auto found = deliveryState().pending.find(token);
        if (found == deliveryState().pending.end()) {
            // deliver() erased the token before this thread got here, so nobody reads the outcome
            // any more and the handler is not called.
            return;
        }
        delivery = found->second;
        // Not null here: deliver() refuses to register a token before a function has been set, and
        // setDeliverToHandler() does not put a null pointer in its place.
        deliverToHandler = deliveryState().deliverToHandler;
    }
    try {
        const std::string channelText = utf8FromUtf16(javaStringUnits(env, channel));
        const std::string messageText = utf8FromUtf16(javaStringUnits(env, message));
        // Looked up at the moment of delivery, as the host's service does.
        const ChannelHandlerEntry entry =
            MessageHandlerRegistry::getInstance()->copyChannelHandler(channelText);
        // Stored before the handler is called, so that the result still names the handler when the
        // call throws.
        delivery->handler = entry.handler;
        if (entry.handler == nullptr) {
            delivery->problem = "no handler is registered for the channel \"" + channelText + "\"";
            return;
        }
        (*deliverToHandler)(*entry.handler, channelText, messageText);
    } catch (const std::exception& error) {
        delivery->problem = std::string("the host's delivery threw: ") + error.what();
    } catch (...) {
        delivery->problem = "the host's delivery threw an exception that is not a std::exception";
    }
    // What the handler left pending on this Java thread is the host's, and stays for Java to see.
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
    // Looks up every method at once, so a recording class that lacks one fails while binding and
    // not in the middle of a test. When the constructor throws, the two global references still
    // belong to bindToJvm, which deletes them.
    Java(JNIEnv* env, jclass service, jclass delivery) : m_service(service), m_delivery(delivery) {
        m_callCount = staticMethod(env, service, "callCount", "()I");
        m_callMethod = staticMethod(env, service, "callMethod", "(I)Ljava/lang/String;");
        m_callArguments = staticMethod(env, service, "callArguments", "(I)[Ljava/lang/String;");
        m_callThreadName = staticMethod(env, service, "callThreadName", "(I)Ljava/lang/String;");
        m_callThreadStartedByJava = staticMethod(env, service, "callThreadStartedByJava", "(I)Z");
        m_initializeCount = staticMethod(env, service, "initializeCount", "()I");
        m_clear = staticMethod(env, service, "clear", "()V");
        m_throwOnCalls = staticMethod(env, service, "throwOnCalls",
                                      "(Ljava/lang/String;ZLjava/lang/String;Ljava/lang/String;)V");
        m_delayCalls = staticMethod(env, service, "delayCalls", "(Ljava/lang/String;J)V");
        m_deliverOnNewThread = staticMethod(
            env, delivery, "deliverOnNewThread",
            "(JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;J)Ljava/lang/String;");
        // The signature must match nativeDeliver's parameters after the environment and the class:
        // a long and two strings. Registering by pointer makes an exported Java_ symbol
        // unnecessary. The casts are there because JNINativeMethod has non-const char pointers.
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
    jmethodID m_callCount;
    jmethodID m_callMethod;
    jmethodID m_callArguments;
    jmethodID m_callThreadName;
    jmethodID m_callThreadStartedByJava;
    jmethodID m_initializeCount;
    jmethodID m_clear;
    jmethodID m_throwOnCalls;
    jmethodID m_delayCalls;
    jmethodID m_deliverOnNewThread;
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

// The lock is released before the JVM is created, since adopt() takes it again in bindToJvm() and
// in clear(). The kit is checked before the JVM because a bound kit implies a running JVM, and the
// first message is the more exact one.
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
    // The recording jar comes first on the class path, so its ServerPubSub is found before a class
    // of the same name in the host's entries.
    createJvm(recordingJarPath(), options);
    return adopt();
}

// Binds no kit, so instance() goes on throwing afterwards. The recording jar is left off the class
// path unless the options name it.
void ServiceKit::startJvmWithoutService(const JvmOptions& options) {
    if (test_support::createdJvm() != nullptr) {
        throw KitError("velmora_bridge test kit: a JVM already runs in this process");
    }
    createJvm("", options);
}

// Calling it again gives the same kit, but each call clears the records and takes a new status
// baseline.
ServiceKit& ServiceKit::adopt() {
    ServiceKit* kit = bindToJvm();
    kit->clear();
    return *kit;
}

// The lock is held for the whole binding, so two threads cannot both bind. g_kit is set last: a
// failure leaves it null, and a later call can try again.
ServiceKit* ServiceKit::bindToJvm() {
    std::lock_guard<std::mutex> lock(g_kitMutex);
    if (g_kit != nullptr) {
        return g_kit;
    }
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    jclass service = findGlobalClass(env, kServiceClass);
    if (service == nullptr) {
        throw KitError(std::string("velmora_bridge test kit: the JVM's class path has no ") +
                       kServiceName + "; put the kit's recording jar " + recordingJarPath() +
                       " on it, or start the JVM with ServiceKit::start()");
    }
    jmethodID version = env->GetStaticMethodID(service, "kitRecordingVersion", "()I");
    // Differs from kRecordingVersion, so a missing method, a throwing one and a wrong version all
    // end in the same error below.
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
        // Read before the reference is deleted, because classOrigin still needs the class.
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
    JNIEnv* env = threadEnv.get();
    const Java& java = *m_java;
    // Read once, so a call recorded during the loop is left for the next reading.
    const jint count = env->CallStaticIntMethod(java.m_service, java.m_callCount);
    throwIfJavaException(env, "ServerPubSub.callCount");
    std::vector<ServiceCall> calls;
    calls.reserve(static_cast<std::size_t>(count));
    for (jint index = 0; index < count; ++index) {
        // One frame per record, so that a long record needs no more local references than one.
        LocalFrame frame(env);
        ServiceCall call{};
        auto method = static_cast<jstring>(
            env->CallStaticObjectMethod(java.m_service, java.m_callMethod, index));
        throwIfJavaException(env, "ServerPubSub.callMethod");
        call.method = methodFromName(modifiedUtf8(env, method));
        auto arguments = static_cast<jobjectArray>(
            env->CallStaticObjectMethod(java.m_service, java.m_callArguments, index));
        throwIfJavaException(env, "ServerPubSub.callArguments");
        std::vector<std::u16string> texts;
        const jsize argumentCount = env->GetArrayLength(arguments);
        for (jsize i = 0; i < argumentCount; ++i) {
            auto argument = static_cast<jstring>(env->GetObjectArrayElement(arguments, i));
            throwIfJavaException(env, "GetObjectArrayElement");
            if (argument == nullptr) {
                // The empty text keeps the later arguments in their positions, and the flag tells
                // a null argument from an empty string.
                call.nullArgument = true;
                texts.emplace_back();
            } else {
                // Channel and message stay in Java's UTF-16 units, so a test can compare them
                // without a conversion in between.
                texts.push_back(javaStringUnits(env, argument));
                env->DeleteLocalRef(argument);
            }
        }
        // The position gives the meaning: publish has channel, message and extra; subscribe and
        // unsubscribe have the channel and a flag as text, so {"news", "true"} sets
        // subscriptionFlag. With any other number of arguments these fields keep their initial
        // values.
        if (call.method == ServiceMethod::publish && texts.size() == 3) {
            call.channel = texts[0];
            call.message = texts[1];
            call.extra = texts[2];
        } else if (call.method != ServiceMethod::initialize && texts.size() == 2) {
            call.channel = texts[0];
            call.subscriptionFlag = texts[1] == u"true";
        }
        auto threadName = static_cast<jstring>(
            env->CallStaticObjectMethod(java.m_service, java.m_callThreadName, index));
        throwIfJavaException(env, "ServerPubSub.callThreadName");
        call.thread.name = utf8FromUtf16(javaStringUnits(env, threadName));
        call.thread.startedByJava =
            env->CallStaticBooleanMethod(java.m_service, java.m_callThreadStartedByJava, index) ==
            JNI_TRUE;
        throwIfJavaException(env, "ServerPubSub.callThreadStartedByJava");
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<ServiceCall> ServiceKit::calls(ServiceMethod method) const {
    std::vector<ServiceCall> all = calls();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [method](const ServiceCall& call) { return call.method != method; }),
              all.end());
    return all;
}

int ServiceKit::initializeCount() const {
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    const jint count = env->CallStaticIntMethod(m_java->m_service, m_java->m_initializeCount);
    throwIfJavaException(env, "ServerPubSub.initializeCount");
    return count;
}

void ServiceKit::throwOnNextCall(ServiceMethod method, const std::string& exceptionClass,
                                 const std::string& text) {
    requestThrowing(method, false, exceptionClass, text);
}

void ServiceKit::throwOnEveryCall(ServiceMethod method, const std::string& exceptionClass,
                                  const std::string& text) {
    requestThrowing(method, true, exceptionClass, text);
}

void ServiceKit::requestThrowing(ServiceMethod method, bool everyCall,
                                 const std::string& exceptionClass, const std::string& text) {
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    LocalFrame frame(env);
    // Each string helper clears its Java exception and throws on its own, so the order in which
    // C++ evaluates the arguments does not matter and the call is not made after a failed
    // conversion.
    env->CallStaticVoidMethod(m_java->m_service, m_java->m_throwOnCalls,
                              newAsciiString(env, serviceMethodName(method)),
                              everyCall ? JNI_TRUE : JNI_FALSE, newUtf8String(env, exceptionClass),
                              newUtf8String(env, text));
    throwIfJavaException(env,
                         std::string("a ") + exceptionClass + " from " + serviceMethodName(method));
}

void ServiceKit::delayCalls(ServiceMethod method, std::chrono::milliseconds duration) {
    ThreadEnv threadEnv;
    JNIEnv* env = threadEnv.get();
    LocalFrame frame(env);
    env->CallStaticVoidMethod(m_java->m_service, m_java->m_delayCalls,
                              newAsciiString(env, serviceMethodName(method)),
                              static_cast<jlong>(duration.count()));
    throwIfJavaException(env, "ServerPubSub.delayCalls");
}

// Accepts an empty function, but deliver() then refuses to run, just as it does before the first
// call.
void ServiceKit::setDeliverToHandler(DeliverToHandler deliverToHandler) {
    auto shared = std::make_shared<const DeliverToHandler>(std::move(deliverToHandler));
    std::lock_guard<std::mutex> lock(deliveryState().mutex);
    deliveryState().deliverToHandler = std::move(shared);
}

// Registers a record under a new token and has Java call nativeDeliver with that token on a new
// thread. An empty answer from Java means that the thread ended and the record can be read; any
// other text is returned as the problem.
Delivery ServiceKit::deliver(const std::string& channel, const std::string& message,
                             std::chrono::milliseconds timeout, const std::string& threadName) {
    auto pending = std::make_shared<PendingDelivery>();
    jlong token = 0;
    {
        std::lock_guard<std::mutex> lock(deliveryState().mutex);
        // The first test catches that no function was ever set, the second that an empty
        // std::function was.
        if (!deliveryState().deliverToHandler || !*deliveryState().deliverToHandler) {
            throw KitError("velmora_bridge test kit: deliver() needs the host's way to call a "
                           "handler; call setDeliverToHandler() first");
        }
        token = deliveryState().nextToken++;
        // Must come before the Java call, because the new thread may look the token up at once.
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
        // Without this, a failed call would leave its record in the map for the rest of the
        // process.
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

// Polls calls() until the condition holds. The condition is tried before the deadline is checked,
// so it runs at least once even with a zero timeout, and the wait can overrun by about one reading
// and one sleep. A failure describes the very records that were tested last.
Check ServiceKit::waitFor(const std::function<bool(const std::vector<ServiceCall>&)>& condition,
                          std::chrono::milliseconds timeout, const std::string& what) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::vector<ServiceCall> received = calls();
        if (condition(received)) {
            return Check::passed();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return Check::failed("velmora_bridge test kit: waited " +
                                 std::to_string(timeout.count()) + " ms for " + what +
                                 ", which did not happen.\nThe service received since the last "
                                 "clear:\n" +
                                 describeCalls(received) +
                                 "The bridge's status since the last clear:\n" +
                                 describeStatusChanges(statusChanges()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
