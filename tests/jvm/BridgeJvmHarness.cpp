/*
 * Lets native test code drive a real JVM through JNI and be called back by it. The way in is
 * RecordingService, which holds global references to three Java classes and turns its operations
 * into static method calls on them. The way back is a set of native methods that run the function
 * objects kept in one process-wide NativeHookFunctions. Errors cross in both directions: a Java
 * exception becomes a C++ one after a JNI call, and a C++ exception from a hook becomes a Java
 * one. A JVM must exist before a RecordingService is made or hooks are installed, and hooks must
 * be in place before Java code is told to call them.
 */
#include "BridgeJvmHarness.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <utility>

namespace velmora_bridge::test {

namespace {

using test_support::arrayTexts;
using test_support::globalOrThrow;
using test_support::LocalFrame;
using test_support::modifiedUtf8;
using test_support::throwIfJavaException;

// The class of the JNI name ("a/b/C"), found by FindClass or, when a loader is given, by the
// loader's loadClass.
jclass globalClass(JNIEnv* env, const char* name, jobject classLoader = nullptr) {
    // JNI's FindClass takes slashes but ClassLoader.loadClass takes dots, so "a/b/C" is turned
    // into "a.b.C" for the loader. Both ways give a global reference that the caller deletes.
    if (classLoader != nullptr) {
        std::string binaryName(name);
        std::replace(binaryName.begin(), binaryName.end(), '/', '.');
        return loadClassThrough(env, classLoader, binaryName.c_str());
    }
    // The local class reference ends with this frame, so the global one is made before the return.
    LocalFrame frame(env);
    jclass local = env->FindClass(name);
    throwIfJavaException(env, name);
    return globalOrThrow(env, local, name);
}

// Looks the id up anew for each use. A wrong name or signature leaves a Java exception pending and
// a null id, and the check throws before that id can reach a call.
jmethodID staticMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    jmethodID id = env->GetStaticMethodID(clazz, name, signature);
    throwIfJavaException(env, name);
    return id;
}

// The id is found while the call's arguments are evaluated, so a missing method throws before the
// call is made. After a Java exception the value of `result` means nothing, which is why it is
// returned only once the check has passed.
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

// The quotes keep a null argument apart from a string that spells null: the first prints as null,
// the second as u"null".
void appendUnits(std::ostream& out, const std::optional<std::u16string>& units) {
    if (units) {
        out << "u\"" << describeUnits(*units) << '"';
    } else {
        out << "null";
    }
}

} // namespace

JavaVM* createJvm(const std::string& classPath, const std::vector<std::string>& extraOptions) {
    return createJvm(classPath, JniChecks::On, extraOptions);
}

JavaVM* createJvm(const std::string& classPath, JniChecks checks,
                  const std::vector<std::string>& extraOptions) {
    // One small heap and the serial collector: quick to start on a small machine, and heap figures
    // after System.gc() that do not drift.
    std::vector<std::string> options = {"-Xmx256m", "-XX:+UseSerialGC"};
    // An empty path adds no option at all, since "-Djava.class.path=" would set the property to an
    // empty text instead of leaving the JVM its default.
    if (!classPath.empty()) {
        options.push_back("-Djava.class.path=" + classPath);
    }
    // The order matters, because the JVM lets the later of two equal settings win. With the path
    // "a.jar" and the extra option "-Xmx64m" the list is -Xmx256m, -XX:+UseSerialGC,
    // -Djava.class.path=a.jar, -Xmx64m, and the heap limit is 64 MB.
    options.insert(options.end(), extraOptions.begin(), extraOptions.end());
    return checks == JniChecks::On ? test_support::createCheckedJvm(options)
                                   : test_support::createJvmWithOptions(options);
}

// Calls the loader's own loadClass through reflection-free JNI. Each step is checked before the
// next, since most JNI functions must not be called while a Java exception is pending.
jclass loadClassThrough(JNIEnv* env, jobject classLoader, const char* name) {
    LocalFrame frame(env);
    jclass loaderClass = env->FindClass("java/lang/ClassLoader");
    throwIfJavaException(env, "ClassLoader");
    jmethodID loadClass =
        env->GetMethodID(loaderClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
    throwIfJavaException(env, "ClassLoader.loadClass");
    jstring javaName = env->NewStringUTF(name);
    throwIfJavaException(env, "NewStringUTF");
    jobject loaded = env->CallObjectMethod(classLoader, loadClass, javaName);
    throwIfJavaException(env, name);
    return globalOrThrow(env, static_cast<jclass>(loaded), name);
}

namespace {

// The first call creates the hooks, and the language makes that creation safe between threads.
// Later reads and the assignment in installNativeHooks share no lock.
NativeHookFunctions& nativeHooks() {
    // Never destroyed: Java threads may still call a hook while the process exits.
    static NativeHookFunctions* const hooks = new NativeHookFunctions;
    return *hooks;
}

// Runs a hook; a C++ exception becomes a Java exception of the calling Java frame.
template <typename Hook> void runHook(JNIEnv* env, Hook hook) {
    // A C++ exception must not unwind into the JVM's frames, so it ends here. Catching
    // std::exception rather than everything matters: a hook may end its thread with pthread_exit,
    // whose forced unwinding in glibc passes this handler, while a catch (...) that swallowed it
    // would abort the process.
    try {
        hook();
    } catch (const std::exception& error) {
        // An exception that is already pending in Java is kept, as FindClass and ThrowNew must not
        // run on top of it. ThrowNew only marks the exception; Java sees it when the native method
        // returns.
        if (!env->ExceptionCheck()) {
            env->ThrowNew(env->FindClass("java/lang/RuntimeException"), error.what());
        }
    }
}

void JNICALL nativeDuringCall(JNIEnv* env, jclass, jstring event, jstring channel) {
    runHook(env, [&] {
        // Calling an empty std::function would throw std::bad_function_call, which runHook would
        // hand to Java as a RuntimeException. The test makes a hook that was not given do nothing.
        if (nativeHooks().duringCall) {
            nativeHooks().duringCall(modifiedUtf8(env, event), modifiedUtf8(env, channel));
        }
    });
}

void JNICALL nativePublish(JNIEnv* env, jclass, jstring channel, jstring message) {
    runHook(env, [&] {
        if (nativeHooks().publish) {
            nativeHooks().publish(modifiedUtf8(env, channel), modifiedUtf8(env, message));
        }
    });
}

jboolean JNICALL nativeLookUp(JNIEnv* env, jclass, jstring channel) {
    // Stays true when there is no hook. It also stays true when the hook throws, but then Java
    // gets the exception and not the answer.
    bool right = true;
    runHook(env, [&] {
        if (nativeHooks().lookUp) {
            right = nativeHooks().lookUp(modifiedUtf8(env, channel));
        }
    });
    return right ? JNI_TRUE : JNI_FALSE;
}

} // namespace

// Registers on the NativeHooks class that the calling thread's FindClass finds. A separate copy
// defined by a class loader that was passed to RecordingService is a different class and gets
// nothing from this call.
void installNativeHooks(NativeHookFunctions hooks) {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    jclass clazz = env->FindClass("com/quarvel/toolbox/shared/velmora_bridge/NativeHooks");
    throwIfJavaException(env, "NativeHooks");
    // Each entry must match the Java declaration in name and signature, and the C++ function must
    // match the signature: "(Ljava/lang/String;)Z" takes one string and returns a jboolean.
    const JNINativeMethod methods[] = {
        {const_cast<char*>("duringCall"),
         const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;)V"),
         reinterpret_cast<void*>(&nativeDuringCall)},
        {const_cast<char*>("publish"), const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;)V"),
         reinterpret_cast<void*>(&nativePublish)},
        {const_cast<char*>("lookUp"), const_cast<char*>("(Ljava/lang/String;)Z"),
         reinterpret_cast<void*>(&nativeLookUp)},
    };
    env->RegisterNatives(clazz, methods, sizeof methods / sizeof methods[0]);
    throwIfJavaException(env, "RegisterNatives");
    // Comes last, so a failed registration leaves the former hooks in place. A further install
    // registers the same functions again and in effect only exchanges the hooks.
    nativeHooks() = std::move(hooks);
}

// GoogleTest finds this function through the argument's namespace and uses it to show a record
// when a comparison fails.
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

// Builds the expected side of a comparison with calls(). An `extra` of u"" matches an empty Java
// string but not a null one, which is recorded as std::nullopt.
RecordedCall publishCall(std::u16string channel, std::u16string message, std::u16string extra) {
    return {"publish", {std::move(channel), std::move(message), std::move(extra)}};
}

// The flag becomes text, as in the records: subscribeCall(u"a", true) has the arguments u"a" and
// u"true".
RecordedCall subscribeCall(std::u16string channel, bool subscriptionFlag) {
    return {"subscribe", {std::move(channel), subscriptionFlag ? u"true" : u"false"}};
}

RecordedCall unsubscribeCall(std::u16string channel, bool subscriptionFlag) {
    return {"unsubscribe", {std::move(channel), subscriptionFlag ? u"true" : u"false"}};
}

RecordingService::RecordingService() : RecordingService(nullptr) {}

// A class loader's own copy of the classes has its own static state, so counts and records read
// through this object belong to that copy.
RecordingService::RecordingService(jobject classLoader) {
    JNIEnv* env = attachedEnv();
    m_serverPubSub =
        globalClass(env, "com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub", classLoader);
    // When a constructor throws, the object's destructor does not run, so the reference taken so
    // far has to be given back here.
    try {
        m_jvmProbe =
            globalClass(env, "com/quarvel/toolbox/shared/velmora_bridge/JvmProbe", classLoader);
    } catch (...) {
        env->DeleteGlobalRef(m_serverPubSub);
        throw;
    }
    // By now two references are held, and both must go if the third class cannot be found. A
    // further class would need the same step with three.
    try {
        m_nativeHooks =
            globalClass(env, "com/quarvel/toolbox/shared/velmora_bridge/NativeHooks", classLoader);
    } catch (...) {
        env->DeleteGlobalRef(m_jvmProbe);
        env->DeleteGlobalRef(m_serverPubSub);
        throw;
    }
}

RecordingService::~RecordingService() {
    // The JVM may have been destroyed by the test; then the references died with it.
    if (JNIEnv* env = test_support::currentEnvOrNull()) {
        env->DeleteGlobalRef(m_nativeHooks);
        env->DeleteGlobalRef(m_jvmProbe);
        env->DeleteGlobalRef(m_serverPubSub);
    }
}

int RecordingService::initializeCount() const {
    return callInt(m_serverPubSub, "initializeCount");
}

std::vector<RecordedCall> RecordingService::calls() const {
    JNIEnv* env = attachedEnv();
    // The ids are looked up once for the whole loop. They stay valid while the class is loaded,
    // which the global reference ensures.
    jmethodID callMethod = staticMethod(env, m_serverPubSub, "callMethod", "(I)Ljava/lang/String;");
    jmethodID callArguments =
        staticMethod(env, m_serverPubSub, "callArguments", "(I)[Ljava/lang/String;");
    // Read once, so calls recorded while the loop runs are left out of the result.
    int count = callInt(m_serverPubSub, "callCount");
    std::vector<RecordedCall> calls;
    // An upper limit, because the count includes initialize: four records with one initialize
    // among them give three results.
    calls.reserve(static_cast<std::size_t>(count));
    for (jint index = 0; index < count; ++index) {
        // One frame per record, so that a long record list needs no more local references than one.
        LocalFrame frame(env);
        RecordedCall call;
        auto method =
            static_cast<jstring>(env->CallStaticObjectMethod(m_serverPubSub, callMethod, index));
        throwIfJavaException(env, "callMethod");
        call.method = modifiedUtf8(env, method);
        // The recording class also records initialize; these tests count it apart.
        if (call.method == "initialize") {
            continue;
        }
        auto arguments = static_cast<jobjectArray>(
            env->CallStaticObjectMethod(m_serverPubSub, callArguments, index));
        throwIfJavaException(env, "callArguments");
        jsize argumentCount = env->GetArrayLength(arguments);
        for (jsize i = 0; i < argumentCount; ++i) {
            auto argument = static_cast<jstring>(env->GetObjectArrayElement(arguments, i));
            throwIfJavaException(env, "GetObjectArrayElement");
            // Null and empty strings stay apart: null becomes std::nullopt, "" an empty text.
            if (argument == nullptr) {
                call.arguments.emplace_back(std::nullopt);
            } else {
                call.arguments.emplace_back(javaStringUnits(env, argument));
                env->DeleteLocalRef(argument);
            }
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// Makes its own pass over the records and skips the same ones, so entry i belongs to calls()[i] as
// long as nothing is recorded or cleared between the two. For initialize, publish, subscribe,
// entry 0 is the thread of the publish.
std::vector<jlong> RecordingService::callThreadIds() const {
    JNIEnv* env = attachedEnv();
    jmethodID callThreadId = staticMethod(env, m_serverPubSub, "callThreadId", "(I)J");
    jmethodID callMethod = staticMethod(env, m_serverPubSub, "callMethod", "(I)Ljava/lang/String;");
    int count = callInt(m_serverPubSub, "callCount");
    std::vector<jlong> ids;
    for (jint index = 0; index < count; ++index) {
        // In the order of calls(), which leaves initialize out.
        LocalFrame frame(env);
        auto method =
            static_cast<jstring>(env->CallStaticObjectMethod(m_serverPubSub, callMethod, index));
        throwIfJavaException(env, "callMethod");
        if (modifiedUtf8(env, method) == "initialize") {
            continue;
        }
        // If the call raised an exception, the value just stored is meaningless, but the check
        // below throws and the vector is dropped with it.
        ids.push_back(env->CallStaticLongMethod(m_serverPubSub, callThreadId, index));
        throwIfJavaException(env, "callThreadId");
    }
    return ids;
}

jlong RecordingService::totalCalls() const {
    return callLong(m_serverPubSub, "totalCalls");
}

// Const, like the setters, because nothing in this object changes. The state is static in the Java
// class, so other RecordingService objects for the same class see the change.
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
    LocalFrame frame(env);
    jstring name = env->NewStringUTF(method);
    throwIfJavaException(env, "NewStringUTF");
    // The arguments travel through C varargs, which do not adapt them to the Java signature. The
    // casts give them the exact types that the signature names, here jint for "I".
    env->CallStaticVoidMethod(
        m_serverPubSub,
        staticMethod(env, m_serverPubSub, "failNextCalls", "(Ljava/lang/String;I)V"), name,
        static_cast<jint>(count));
    throwIfJavaException(env, "failNextCalls");
}

void RecordingService::delayCalls(const char* method, std::chrono::milliseconds delay) const {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    jstring name = env->NewStringUTF(method);
    throwIfJavaException(env, "NewStringUTF");
    // For every channel: the last argument, the one channel to delay, is null.
    env->CallStaticVoidMethod(
        m_serverPubSub,
        staticMethod(env, m_serverPubSub, "delayCalls", "(Ljava/lang/String;JLjava/lang/String;)V"),
        name, static_cast<jlong>(delay.count()), nullptr);
    throwIfJavaException(env, "delayCalls");
}

namespace {

// Calls a static void method of the class whose only parameter is a string (null for null text).
void callWithString(jclass clazz, const char* name, const char* text) {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    jstring javaText = nullptr;
    // A null text reaches Java as null and is not replaced by an empty string.
    if (text != nullptr) {
        javaText = env->NewStringUTF(text);
        throwIfJavaException(env, "NewStringUTF");
    }
    env->CallStaticVoidMethod(clazz, staticMethod(env, clazz, name, "(Ljava/lang/String;)V"),
                              javaText);
    throwIfJavaException(env, name);
}

// Needs no local frame, since it creates no Java object.
void callWithBoolean(jclass clazz, const char* name, bool on) {
    JNIEnv* env = attachedEnv();
    env->CallStaticVoidMethod(clazz, staticMethod(env, clazz, name, "(Z)V"),
                              on ? JNI_TRUE : JNI_FALSE);
    throwIfJavaException(env, name);
}

} // namespace

jlong RecordingService::totalCallsOf(const char* method) const {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    jstring name = env->NewStringUTF(method);
    throwIfJavaException(env, "NewStringUTF");
    jlong result = env->CallStaticLongMethod(
        m_serverPubSub, staticMethod(env, m_serverPubSub, "totalCallsOf", "(Ljava/lang/String;)J"),
        name);
    throwIfJavaException(env, "totalCallsOf");
    return result;
}

std::vector<std::string> RecordingService::subscribedChannels() const {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    auto channels = static_cast<jobjectArray>(env->CallStaticObjectMethod(
        m_serverPubSub,
        staticMethod(env, m_serverPubSub, "subscribedChannels", "()[Ljava/lang/String;")));
    throwIfJavaException(env, "subscribedChannels");
    // The texts are copied into C++ strings before the frame releases the Java array.
    return arrayTexts<jstring>(env, channels, modifiedUtf8);
}

void RecordingService::setCallbackInInitialize(bool on) const {
    callWithBoolean(m_serverPubSub, "setCallbackInInitialize", on);
}

// The named channel's callbacks arrive in nativeDuringCall on the thread that made the call, so a
// hook can block or end that thread in the middle of a bridge call.
void RecordingService::setCallbackChannel(const char* channel) const {
    callWithString(m_serverPubSub, "setCallbackChannel", channel);
}

// Together with setCallbackChannel this can hold threads inside Java: a subscribe whose hook
// blocks keeps the class lock, and subscribes of other channels wait for it.
void RecordingService::setSubscribeHoldsClassLock(bool on) const {
    callWithBoolean(m_serverPubSub, "setSubscribeHoldsClassLock", on);
}

void RecordingService::startDelivery(const char* channel, std::chrono::milliseconds timeout) const {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    jstring javaChannel = env->NewStringUTF(channel);
    throwIfJavaException(env, "NewStringUTF");
    env->CallStaticVoidMethod(
        m_serverPubSub,
        staticMethod(env, m_serverPubSub, "startDelivery", "(Ljava/lang/String;J)V"), javaChannel,
        static_cast<jlong>(timeout.count()));
    throwIfJavaException(env, "startDelivery");
}

std::string RecordingService::deliveryOutcome() const {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    auto outcome = static_cast<jstring>(env->CallStaticObjectMethod(
        m_serverPubSub,
        staticMethod(env, m_serverPubSub, "deliveryOutcome", "()Ljava/lang/String;")));
    throwIfJavaException(env, "deliveryOutcome");
    return modifiedUtf8(env, outcome);
}

// Blocks the calling thread in Java. A false answer is an ordinary result that the caller has to
// look at; only a Java exception throws.
bool RecordingService::joinDelivery(std::chrono::milliseconds timeout) const {
    JNIEnv* env = attachedEnv();
    jboolean ended = env->CallStaticBooleanMethod(
        m_serverPubSub, staticMethod(env, m_serverPubSub, "joinDelivery", "(J)Z"),
        static_cast<jlong>(timeout.count()));
    throwIfJavaException(env, "joinDelivery");
    return ended == JNI_TRUE;
}

void RecordingService::startJavaCallers(int threads, const std::vector<std::string>& channels,
                                        int callsPerThread, std::chrono::milliseconds duration,
                                        bool daemon) const {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    jclass stringClass = env->FindClass("java/lang/String");
    throwIfJavaException(env, "String");
    // The slots start as null and are filled below, one for each channel.
    jobjectArray names =
        env->NewObjectArray(static_cast<jsize>(channels.size()), stringClass, nullptr);
    throwIfJavaException(env, "NewObjectArray");
    for (std::size_t i = 0; i < channels.size(); ++i) {
        jstring name = env->NewStringUTF(channels[i].c_str());
        throwIfJavaException(env, "NewStringUTF");
        // Cannot raise an exception: the index is below the array's length and the element is a
        // String, as the array requires.
        env->SetObjectArrayElement(names, static_cast<jsize>(i), name);
        // The array now keeps the string alive. Without this delete, a list of 1000 channels would
        // hold 1000 local references at once.
        env->DeleteLocalRef(name);
    }
    // The five arguments follow the signature's order: int, String array, int, long, boolean. A
    // duration given as std::chrono::minutes(1) arrives as 60000. The threads call back through
    // nativePublish and nativeLookUp.
    env->CallStaticVoidMethod(
        m_nativeHooks,
        staticMethod(env, m_nativeHooks, "startJavaCallers", "(I[Ljava/lang/String;IJZ)V"),
        static_cast<jint>(threads), names, static_cast<jint>(callsPerThread),
        static_cast<jlong>(duration.count()), daemon ? JNI_TRUE : JNI_FALSE);
    throwIfJavaException(env, "startJavaCallers");
}

RecordingService::JavaCallerCounts RecordingService::joinJavaCallers() const {
    JNIEnv* env = attachedEnv();
    LocalFrame frame(env);
    auto counts = static_cast<jlongArray>(env->CallStaticObjectMethod(
        m_nativeHooks, staticMethod(env, m_nativeHooks, "joinJavaCallers", "()[J")));
    throwIfJavaException(env, "joinJavaCallers");
    // Java's array must hold the numbers in the order of JavaCallerCounts' members, since they are
    // matched by position alone: {7, 5, 0, 0} means 7 published and 5 lookups. An array shorter
    // than four makes the copy raise an exception, which the check below throws on.
    jlong values[4] = {};
    env->GetLongArrayRegion(counts, 0, 4, values);
    throwIfJavaException(env, "GetLongArrayRegion");
    return {values[0], values[1], values[2], values[3]};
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
    return modifiedUtf8(env, names);
}

// Readings are meant to be compared with each other, which relies on the serial collector that
// createJvm selects. Extra options that choose another collector would change what they show.
jlong RecordingService::heapUsedAfterGc() const {
    return callLong(m_jvmProbe, "heapUsedAfterGc");
}

} // namespace velmora_bridge::test
