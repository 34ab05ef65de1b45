/*
 * Looks up the Java class DeliveryProbe and calls its static methods through JNI, so that Java in
 * turn calls the native methods under test. A Probe holds the class as a global reference; its
 * calls build Java strings, look the method up by name and turn a Java exception into a C++ one.
 * Results come back either as the text Java returns or, for the host's own native method, through
 * a mutex-guarded result shared by the whole process. That second path needs registerHostMethod
 * before deliverThroughHost, and lastHostResult after it.
 */
#include "DeliveryProbe.h"

#include "JniTestSupport.h"

#include <velmora_bridge/delivery/NativeDelivery.h>

#include <algorithm>
#include <mutex>

namespace velmora_bridge::test {

using test_support::LocalFrame;
using test_support::throwIfJavaException;

namespace {

// NewString takes UTF-16 units with an explicit length, so embedded zeros and unpaired surrogates
// reach Java unchanged: the three units 'a', 0, 'b' make a string of length 3. An empty text
// becomes an empty Java string, and only std::nullopt becomes null.
jstring newString(JNIEnv* env, const std::optional<std::u16string>& units) {
    if (!units) {
        return nullptr;
    }
    jstring made = env->NewString(reinterpret_cast<const jchar*>(units->data()),
                                  static_cast<jsize>(units->size()));
    throwIfJavaException(env, "NewString");
    return made;
}

// Guards g_hostResult, which hostDeliver may write on one thread while a test reads it on another.
// The result starts as refused, which is what lastHostResult gives before the first host call.
std::mutex g_hostResultMutex;
delivery::DeliveryResult g_hostResult{delivery::Outcome::refused, nullptr, {}};

void JNICALL hostDeliver(JNIEnv* env, jclass, jstring channel, jstring message,
                         jboolean raiseFirst) {
    // The exception stays pending on purpose when deliverFromJava runs below. DeleteLocalRef is
    // one of the few JNI calls permitted in that state.
    if (raiseFirst == JNI_TRUE) {
        jclass type = env->FindClass("java/lang/IllegalStateException");
        env->ThrowNew(type, "raised by the host's native method");
        env->DeleteLocalRef(type);
    }
    delivery::DeliveryResult result = delivery::deliverFromJava(env, channel, message);
    // Locked only once the delivery has returned, so handlers run without this mutex held. With
    // several calls, the last to finish is the one kept.
    std::lock_guard<std::mutex> lock(g_hostResultMutex);
    g_hostResult = std::move(result);
}

} // namespace

Probe::Probe(JNIEnv* env) {
    LocalFrame frame(env);
    std::string name = kProbeClass;
    // FindClass wants slashes where the binary name has dots: "com.quarvel.toolbox" becomes
    // "com/quarvel/toolbox". ClassLoader.loadClass, in the other constructor, takes the dotted
    // name as it is.
    std::replace(name.begin(), name.end(), '.', '/');
    jclass found = env->FindClass(name.c_str());
    throwIfJavaException(env, "FindClass DeliveryProbe");
    m_class = test_support::globalOrThrow(env, found, "DeliveryProbe");
}

Probe::Probe(JNIEnv* env, jobject classLoader) {
    LocalFrame frame(env);
    jclass loaderClass = env->GetObjectClass(classLoader);
    jmethodID loadClass =
        env->GetMethodID(loaderClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
    throwIfJavaException(env, "ClassLoader.loadClass");
    jstring name = env->NewStringUTF(kProbeClass);
    throwIfJavaException(env, "NewStringUTF");
    auto found = static_cast<jclass>(env->CallObjectMethod(classLoader, loadClass, name));
    throwIfJavaException(env, "loadClass DeliveryProbe");
    m_class = test_support::globalOrThrow(env, found, "DeliveryProbe");
}

Probe::~Probe() {
    // Without an environment for this thread no JNI call can be made, so the global reference is
    // then left alone.
    if (JNIEnv* env = test_support::currentEnvOrNull()) {
        env->DeleteGlobalRef(m_class);
    }
}

jmethodID Probe::method(JNIEnv* env, const char* name, const char* signature) const {
    jmethodID id = env->GetStaticMethodID(m_class, name, signature);
    throwIfJavaException(env, name);
    return id;
}

std::string Probe::outcomeText(JNIEnv* env, jobject text) const {
    // Callers pass the Java call itself as the argument, so it has already run here; its exception
    // must surface before the returned text is read.
    throwIfJavaException(env, "DeliveryProbe");
    return test_support::modifiedUtf8(env, static_cast<jstring>(text));
}

std::string Probe::deliver(JNIEnv* env, const std::optional<std::u16string>& channel,
                           const std::optional<std::u16string>& message) const {
    LocalFrame frame(env);
    jmethodID id =
        method(env, "deliver",
               "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
    jstring channelString = newString(env, channel);
    jstring messageString = newString(env, message);
    return outcomeText(
        env, env->CallStaticObjectMethod(m_class, id, channelString, messageString, nullptr));
}

std::string Probe::deliverThroughHost(JNIEnv* env, const std::optional<std::u16string>& channel,
                                      const std::optional<std::u16string>& message,
                                      bool raiseFirst) const {
    LocalFrame frame(env);
    jmethodID id = method(env, "deliverThroughHostMethod",
                          "(Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;");
    jstring channelString = newString(env, channel);
    jstring messageString = newString(env, message);
    return outcomeText(env, env->CallStaticObjectMethod(m_class, id, channelString, messageString,
                                                        raiseFirst ? JNI_TRUE : JNI_FALSE));
}

std::string Probe::deliverOnNewThread(JNIEnv* env, const std::u16string& channel,
                                      const std::u16string& message) const {
    LocalFrame frame(env);
    jmethodID id = method(env, "deliverOnNewThread",
                          "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
                          "String;)Ljava/lang/String;");
    jstring threadName = env->NewStringUTF("probe delivery");
    throwIfJavaException(env, "NewStringUTF");
    return outcomeText(env,
                       env->CallStaticObjectMethod(m_class, id, newString(env, channel),
                                                   newString(env, message), nullptr, threadName));
}

std::string Probe::deliverRepeated(JNIEnv* env, const std::u16string& channel, char16_t unit,
                                   int length) const {
    LocalFrame frame(env);
    jmethodID id = method(env, "deliverRepeated", "(Ljava/lang/String;CI)Ljava/lang/String;");
    // The text crosses as one UTF-16 unit and a count, so no long string is built on the native
    // side.
    return outcomeText(env, env->CallStaticObjectMethod(m_class, id, newString(env, channel),
                                                        static_cast<jchar>(unit),
                                                        static_cast<jint>(length)));
}

void Probe::startDelivering(JNIEnv* env, int threads, const std::u16string& channel,
                            const std::u16string& message) const {
    LocalFrame frame(env);
    jmethodID id = method(env, "startDelivering", "(ILjava/lang/String;Ljava/lang/String;)V");
    env->CallStaticVoidMethod(m_class, id, static_cast<jint>(threads), newString(env, channel),
                              newString(env, message));
    throwIfJavaException(env, "DeliveryProbe.startDelivering");
}

void Probe::stopDelivering(JNIEnv* env) const {
    env->CallStaticVoidMethod(m_class, method(env, "stopDelivering", "()V"));
    throwIfJavaException(env, "DeliveryProbe.stopDelivering");
}

long long Probe::deliveriesMade(JNIEnv* env) const {
    // The value means nothing if the call raised, hence the check before it is returned.
    const jlong made = env->CallStaticLongMethod(m_class, method(env, "deliveriesMade", "()J"));
    throwIfJavaException(env, "DeliveryProbe.deliveriesMade");
    return made;
}

void Probe::registerHostMethod(JNIEnv* env) const {
    // The signature must match hostDeliver's parameters after the environment and class: two
    // strings and a boolean (Z), returning void (V).
    const JNINativeMethod natives[] = {
        {const_cast<char*>("deliverThroughHost"),
         const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Z)V"),
         reinterpret_cast<void*>(&hostDeliver)},
    };
    env->RegisterNatives(m_class, natives, 1);
    throwIfJavaException(env, "RegisterNatives deliverThroughHost");
}

delivery::DeliveryResult Probe::lastHostResult() {
    // The copy is made before the lock is released, so the caller's result is unaffected by later
    // host calls.
    std::lock_guard<std::mutex> lock(g_hostResultMutex);
    return g_hostResult;
}

} // namespace velmora_bridge::test
