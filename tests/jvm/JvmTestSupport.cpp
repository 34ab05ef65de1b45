/*
 * Starts a JVM with fixed heap settings and drives static methods of two Java classes over JNI,
 * turning what they return into C++ values that tests compare and print. A test creates the JVM
 * first and then the RecordingService, whose constructor finds both classes and keeps them as
 * global references for the other members. Each later query takes the JNIEnv of the calling
 * thread, looks the method up by name, calls it and turns a Java exception into a JavaError. The
 * records stay on the Java side and are read anew on each request.
 */
#include "JvmTestSupport.h"

#include <cstdio>
#include <utility>

namespace velmora_bridge::test {

namespace {

using test_support::LocalFrame;
using test_support::modifiedUtf8;

// The helpers' one place to decide about a Java exception after their own calls: clear it and
// report it to the test as a C++ exception.
void throwIfJavaException(JNIEnv* env, const char* what) {
    // JNI permits few functions while an exception is pending, so this check has to come before
    // the next ordinary JNI call.
    if (auto text = takePendingException(env)) {
        throw JavaError(std::string(what) + ": " + *text);
    }
}

// The local reference dies with the frame, so the caller gets a global one, which is valid on
// every thread and must be released with DeleteGlobalRef.
jclass globalClass(JNIEnv* env, const char* name) {
    LocalFrame frame(env);
    jclass local = env->FindClass(name);
    throwIfJavaException(env, name);
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    // A null result need not come with a pending exception, hence the second throw for the case
    // where the first finds nothing.
    if (global == nullptr) {
        throwIfJavaException(env, "NewGlobalRef");
        throw JavaError(std::string("no global reference to ") + name);
    }
    return global;
}

// A method ID is not a reference and needs no release; it stays valid while the class is loaded,
// which the global class reference ensures. A missing method surfaces here as a JavaError, so
// callers never pass a null ID on.
jmethodID staticMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    jmethodID id = env->GetStaticMethodID(clazz, name, signature);
    throwIfJavaException(env, name);
    return id;
}

jint callInt(jclass clazz, const char* name) {
    JNIEnv* env = attachedEnv();
    jint result = env->CallStaticIntMethod(clazz, staticMethod(env, clazz, name, "()I"));
    throwIfJavaException(env, name);
    return result;
}

jlong callLong(jclass clazz, const char* name) {
    JNIEnv* env = attachedEnv();
    jlong result = env->CallStaticLongMethod(clazz, staticMethod(env, clazz, name, "()J"));
    throwIfJavaException(env, name);
    return result;
}

// Quotes keep the two cases apart: an absent value prints as null, the four-letter text as
// u"null".
void appendUnits(std::ostream& out, const std::optional<std::u16string>& units) {
    if (units) {
        out << "u\"" << describeUnits(*units) << '"';
    } else {
        out << "null";
    }
}

} // namespace

JavaVM* createJvm(const std::string& classPath) {
    return createJvm(classPath, JniChecks::On, {});
}

JavaVM* createJvm(const std::string& classPath, JniChecks checks,
                  const std::vector<std::string>& extraOptions) {
    // One small heap and the serial collector: quick to start on a small machine, and heap figures
    // after System.gc() that do not drift.
    std::vector<std::string> options = {"-Xmx256m", "-XX:+UseSerialGC"};
    if (!classPath.empty()) {
        options.push_back("-Djava.class.path=" + classPath);
    }
    // The extra options come last so that they can override the defaults: with -Xmx16m after
    // -Xmx256m, HotSpot takes 16 MB.
    options.insert(options.end(), extraOptions.begin(), extraOptions.end());
    return checks == JniChecks::On ? test_support::createCheckedJvm(options)
                                   : test_support::createJvmWithOptions(options);
}

JNIEnv* attachedEnv() {
    JavaVM* vm = nullptr;
    jsize count = 0;
    if (JNI_GetCreatedJavaVMs(&vm, 1, &count) != JNI_OK || count == 0) {
        throw std::runtime_error("no JVM in the process");
    }
    JNIEnv* env = nullptr;
    // GetEnv only looks the environment up and does not attach the thread, so a native thread must
    // have been attached before it uses these helpers.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10) != JNI_OK) {
        throw std::runtime_error("the calling thread is not attached to the JVM");
    }
    return env;
}

std::string describeUnits(const std::u16string& units) {
    std::string text;
    for (char16_t unit : units) {
        if (unit >= 0x20 && unit < 0x7F && unit != u'\\' && unit != u'"') {
            text.push_back(static_cast<char>(unit));
        } else {
            // A 16-bit unit needs at most four hex digits, so the escape takes six characters and
            // the terminator, seven of the eight bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
            text += escape;
        }
    }
    return text;
}

void PrintTo(const RecordedCall& call, std::ostream* out) {
    *out << call.method << '(';
    for (std::size_t i = 0; i < call.arguments.size(); ++i) {
        if (i != 0) {
            *out << ", ";
        }
        appendUnits(*out, call.arguments[i]);
    }
    *out << ')';
}

RecordedCall publishCall(std::u16string channel, std::u16string message, std::u16string extra) {
    return {"publish", {std::move(channel), std::move(message), std::move(extra)}};
}

// The flag is compared as text because a recorded call holds all its arguments as strings.
RecordedCall subscribeCall(std::u16string channel, bool subscriptionFlag) {
    return {"subscribe", {std::move(channel), subscriptionFlag ? u"true" : u"false"}};
}

RecordedCall unsubscribeCall(std::u16string channel, bool subscriptionFlag) {
    return {"unsubscribe", {std::move(channel), subscriptionFlag ? u"true" : u"false"}};
}

RecordingService::RecordingService() {
    JNIEnv* env = attachedEnv();
    m_serverPubSub = globalClass(env, "com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub");
    try {
        m_jvmProbe = globalClass(env, "com/quarvel/toolbox/shared/velmora_bridge/JvmProbe");
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the first
        // reference has to be released here.
        env->DeleteGlobalRef(m_serverPubSub);
        throw;
    }
}

RecordingService::~RecordingService() {
    // The JVM may have been destroyed by the test; then the references died with it.
    JavaVM* vm = nullptr;
    jsize count = 0;
    JNIEnv* env = nullptr;
    // Looks the environment up itself because attachedEnv throws, which would end the process from
    // a destructor. On a thread that is not attached, nothing is deleted.
    if (JNI_GetCreatedJavaVMs(&vm, 1, &count) == JNI_OK && count == 1 &&
        vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10) == JNI_OK) {
        env->DeleteGlobalRef(m_jvmProbe);
        env->DeleteGlobalRef(m_serverPubSub);
    }
}

int RecordingService::initializeCount() const {
    return callInt(m_serverPubSub, "initializeCount");
}

std::vector<RecordedCall> RecordingService::calls() const {
    JNIEnv* env = attachedEnv();
    jmethodID callMethod = staticMethod(env, m_serverPubSub, "callMethod", "(I)Ljava/lang/String;");
    jmethodID callArguments =
        staticMethod(env, m_serverPubSub, "callArguments", "(I)[Ljava/lang/String;");
    int count = callInt(m_serverPubSub, "callCount");
    std::vector<RecordedCall> calls;
    calls.reserve(static_cast<std::size_t>(count));
    for (jint index = 0; index < count; ++index) {
        // One frame per record, so that a long record list needs no more local references than one.
        LocalFrame frame(env);
        RecordedCall call;
        auto method =
            static_cast<jstring>(env->CallStaticObjectMethod(m_serverPubSub, callMethod, index));
        throwIfJavaException(env, "callMethod");
        call.method = modifiedUtf8(env, method);
        auto arguments = static_cast<jobjectArray>(
            env->CallStaticObjectMethod(m_serverPubSub, callArguments, index));
        throwIfJavaException(env, "callArguments");
        jsize argumentCount = env->GetArrayLength(arguments);
        for (jsize i = 0; i < argumentCount; ++i) {
            auto argument = static_cast<jstring>(env->GetObjectArrayElement(arguments, i));
            throwIfJavaException(env, "GetObjectArrayElement");
            // A Java null is kept as an empty optional, so it does not compare equal to an empty
            // string.
            if (argument == nullptr) {
                call.arguments.emplace_back(std::nullopt);
            } else {
                call.arguments.emplace_back(javaStringUnits(env, argument));
                // Releasing each string at once keeps the frame's local references few, however
                // many arguments a call has.
                env->DeleteLocalRef(argument);
            }
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// Ids come in the same index order as calls(), so the two results line up if nothing is recorded
// or cleared between them. A jlong creates no local reference, so no frame is needed.
std::vector<jlong> RecordingService::callThreadIds() const {
    JNIEnv* env = attachedEnv();
    jmethodID callThreadId = staticMethod(env, m_serverPubSub, "callThreadId", "(I)J");
    int count = callInt(m_serverPubSub, "callCount");
    std::vector<jlong> ids;
    for (jint index = 0; index < count; ++index) {
        ids.push_back(env->CallStaticLongMethod(m_serverPubSub, callThreadId, index));
        throwIfJavaException(env, "callThreadId");
    }
    return ids;
}

jlong RecordingService::totalCalls() const {
    return callLong(m_serverPubSub, "totalCalls");
}

void RecordingService::clear() const {
    JNIEnv* env = attachedEnv();
    env->CallStaticVoidMethod(m_serverPubSub, staticMethod(env, m_serverPubSub, "clear", "()V"));
    throwIfJavaException(env, "clear");
}

void RecordingService::setRecording(bool on) const {
    JNIEnv* env = attachedEnv();
    env->CallStaticVoidMethod(m_serverPubSub,
                              staticMethod(env, m_serverPubSub, "setRecording", "(Z)V"),
                              on ? JNI_TRUE : JNI_FALSE);
    throwIfJavaException(env, "setRecording");
}

void RecordingService::failNextCalls(const char* method, int count) const {
    JNIEnv* env = attachedEnv();
    // Frees the name string on return and on a throw alike; a native thread that stays attached
    // would otherwise collect one per call.
    LocalFrame frame(env);
    jstring name = env->NewStringUTF(method);
    throwIfJavaException(env, "NewStringUTF");
    env->CallStaticVoidMethod(
        m_serverPubSub,
        staticMethod(env, m_serverPubSub, "failNextCalls", "(Ljava/lang/String;I)V"), name,
        static_cast<jint>(count));
    throwIfJavaException(env, "failNextCalls");
}

int RecordingService::liveThreadCount() const {
    return callInt(m_jvmProbe, "liveThreadCount");
}

std::string RecordingService::liveThreadNames() const {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    auto names = static_cast<jstring>(env->CallStaticObjectMethod(
        m_jvmProbe, staticMethod(env, m_jvmProbe, "liveThreadNames", "()Ljava/lang/String;")));
    throwIfJavaException(env, "liveThreadNames");
    // The text is copied into the returned string before the frame's destructor releases the Java
    // string.
    return modifiedUtf8(env, names);
}

jlong RecordingService::heapUsedAfterGc() const {
    return callLong(m_jvmProbe, "heapUsedAfterGc");
}

// Holds threads back until the last expected one arrives. With three, the count goes 3, 2, 1 as
// two of them wait; the third brings it to 0, wakes them and passes straight through. It serves
// one round only, because the count is not reset.
void StartLine::arriveAndWait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (--m_waiting == 0) {
        m_released.notify_all();
        return;
    }
    // The lock is held from the decrement until the wait begins, so the wake-up cannot be missed,
    // and the condition guards against spurious ones.
    m_released.wait(lock, [this] { return m_waiting == 0; });
}

} // namespace velmora_bridge::test
