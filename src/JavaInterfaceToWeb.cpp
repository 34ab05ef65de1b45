#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <tavi/tavi.h>

#include <boost/shared_ptr.hpp>

#include <jni.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <type_traits>

namespace velmora_bridge {

namespace {

// The Java service and what the facade calls of it.
constexpr const char* kServerPubSubClass = "com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub";
constexpr const char* kPublishName = "publish";
constexpr const char* kPublishSignature =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";
constexpr const char* kSubscribeName = "subscribe";
constexpr const char* kSubscribeSignature = "(Ljava/lang/String;Z)V";
constexpr const char* kUnsubscribeName = "unsubscribe";
constexpr const char* kUnsubscribeSignature = "(Ljava/lang/String;Z)V";
constexpr const char* kInitializeName = "initialize";
constexpr const char* kInitializeSignature = "()V";

// Names under which the host library attaches threads that are not attached yet.
constexpr const char* kBindingThreadName = "JavaInterfaceToWeb_Main_Thread";
constexpr const char* kUserThreadName = "JavaInterfaceToWeb_User_Thread";

// Owns one JNI local reference of the thread whose environment it was made with. reset() deletes it
// early, which the facade uses to delete its strings in the order they were made; the destructor
// deletes whatever is left when an exception unwinds the call. DeleteLocalRef is one of the JNI
// functions that may be called while a Java exception is pending.
template <typename Ref> class LocalRef {
public:
    LocalRef(JNIEnv* env, Ref ref) noexcept : m_env(env), m_ref(ref) {}
    ~LocalRef() { reset(); }

    LocalRef(LocalRef&& other) noexcept : m_env(other.m_env), m_ref(other.m_ref) {
        other.m_ref = nullptr;
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    LocalRef& operator=(LocalRef&&) = delete;

    Ref get() const noexcept { return m_ref; }
    explicit operator bool() const noexcept { return m_ref != nullptr; }

    void reset() noexcept {
        if (m_ref != nullptr) {
            m_env->DeleteLocalRef(m_ref);
            m_ref = nullptr;
        }
    }

private:
    JNIEnv* m_env;
    Ref m_ref;
};

// The global reference to the Java class. The deleter runs when the last copy of a non-empty handle
// goes, also when the handle holds null; a default-made handle calls nothing.
using GlobalClassRef = boost::shared_ptr<std::remove_pointer_t<jclass>>;
using GlobalRefDeleter = void (*)(jobject);
using GlobalRefCreator = jobject (JNIEnv::*)(jobject);

// Promotes `reference` to a global reference owned by the returned handle, or gives an empty handle
// when there is no environment, no reference or no running JVM. An exception raised while the
// reference is made is printed and cleared by ExceptionDescribe; the handle then holds null.
GlobalClassRef makeGlobalRef(JNIEnv* env, jclass reference, GlobalRefCreator create,
                             GlobalRefDeleter deleter) {
    GlobalClassRef result;
    if (env == nullptr || reference == nullptr) {
        return result;
    }
    tavi::JVMShutdownGuard shutdownGuard;
    if (!shutdownGuard.JVMRunning()) {
        return result;
    }
    jobject global = (env->*create)(reference);
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionDescribe();
    }
    // Should the handle's shared record not be allocated, the constructor applies the deleter to
    // the new reference before it throws.
    result = GlobalClassRef(static_cast<jclass>(global), deleter);
    return result;
}

// Reads the text of the pending exception `throwable` (as ExceptionOccurred gave it) and clears
// the exception. Gives an empty text, with nothing pending, when toString throws or gives null or
// its characters cannot be had. The caller keeps ownership of `throwable`.
std::string throwableText(JNIEnv* env, jthrowable throwable) {
    env->ExceptionClear();
    std::string text;
    jmethodID toString = nullptr;
    {
        LocalRef<jclass> throwableClass(env, env->GetObjectClass(throwable));
        toString = env->GetMethodID(throwableClass.get(), "toString", "()Ljava/lang/String;");
    }
    if (toString == nullptr) {
        env->ExceptionClear();
        return text;
    }
    LocalRef<jstring> javaText(env,
                               static_cast<jstring>(env->CallObjectMethod(throwable, toString)));
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionClear();
        return text;
    }
    if (!javaText) {
        return text;
    }
    const char* chars = env->GetStringUTFChars(javaText.get(), nullptr);
    if (chars == nullptr) {
        // The JVM could not provide the characters and has an OutOfMemoryError pending.
        env->ExceptionClear();
        return text;
    }
    try {
        text = chars;
    } catch (...) {
        env->ReleaseStringUTFChars(javaText.get(), chars);
        throw;
    }
    env->ReleaseStringUTFChars(javaText.get(), chars);
    return text;
}

// What happens to a Java exception after a call of the service, in one place:
//  - publish and unsubscribe: clearPendingJavaException clears it; its text is dropped, because
//    the facade reports nothing to its callers.
//  - subscribe: the exception only keeps the handler from being recorded and stays pending for the
//    caller's Java frames (see ServerPubSubBinding::subscribe).
//  - building the binding: cleared like publish, once, after all lookups.
void clearPendingJavaException(JNIEnv* env) {
    LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
    if (thrown) {
        throwableText(env, thrown.get());
    }
}

// Java sees a UTF-16 message up to its first U+0000, as it sees the narrow texts up to their first
// zero byte. The copy lives only until the Java string exists.
jstring createStringUntilFirstZero(JNIEnv* env, const std::u16string& text) {
    const std::u16string untilFirstZero(text.c_str());
    return tavi::dexoCreateStringFromUString(env, untilFirstZero);
}

jboolean toJboolean(bool value) {
    return value ? JNI_TRUE : JNI_FALSE;
}

// The one binding of the Java service class per process: a global reference to the class and the
// IDs of its static methods. Built by the first facade call, released at exit or unload; in
// between it is only read, so any thread may use it without a lock.
class ServerPubSubBinding {
public:
    ServerPubSubBinding(const char* className, const char* publishName,
                        const char* publishSignature, const char* subscribeName,
                        const char* subscribeSignature, const char* unsubscribeName,
                        const char* unsubscribeSignature, const char* initializeName,
                        const char* initializeSignature);
    ~ServerPubSubBinding();

    ServerPubSubBinding(const ServerPubSubBinding&) = delete;
    ServerPubSubBinding& operator=(const ServerPubSubBinding&) = delete;

    void publish(const std::string& channel, const std::string& message,
                 const std::string& extra) const;
    void publish(const std::string& channel, const std::u16string& message,
                 const std::string& extra) const;
    void subscribe(const std::string& channel, MessageHandler* handler,
                   bool subscriptionFlag) const;
    void unsubscribe(const std::string& channel) const;

private:
    // The steps of both publish overloads; makeMessage(env) makes the message's Java string.
    template <typename MakeMessage>
    void publishMessage(const std::string& channel, MakeMessage makeMessage,
                        const std::string& extra) const;

    // Runs body(env) inside a guard named for facade calls, when a Java call of `method` is
    // possible: it needs the class and the method's ID, and the guard must give an environment.
    // Otherwise nothing is done: no guard without class or ID, no JNI call without environment.
    template <typename Body> void withJava(jmethodID method, Body body) const {
        if (method == nullptr || !m_classRef) {
            return;
        }
        tavi::JavaGuard guard(kUserThreadName);
        if (JNIEnv* env = guard.env()) {
            body(env);
        }
    }

    GlobalClassRef m_classRef;
    jmethodID m_publishMethodID = nullptr;
    jmethodID m_subscribeMethodID = nullptr;
    jmethodID m_unsubscribeMethodID = nullptr;
};

ServerPubSubBinding::ServerPubSubBinding(
    const char* className, const char* publishName, const char* publishSignature,
    const char* subscribeName, const char* subscribeSignature, const char* unsubscribeName,
    const char* unsubscribeSignature, const char* initializeName, const char* initializeSignature) {
    tavi::JavaGuard guard(kBindingThreadName);
    JNIEnv* env = guard.env();
    if (env == nullptr) {
        return;
    }

    {
        LocalRef<jclass> found(env, tavi::dexoFindClass(className));
        tavi::logHelper("NewGlobalRef", found.get());
        m_classRef = makeGlobalRef(env, found.get(), &JNIEnv::NewGlobalRef,
                                   &tavi::detail::safeGlobalRefDelete);
    }

    // No exception is looked for between the class lookup and the end: an exception of initialize
    // or of a lookup stays pending (the host's lookup sets it aside while it works) and is cleared
    // once below. Without a class there is nothing to call or look up.
    if (jclass clazz = m_classRef.get()) {
        if (jmethodID initialize =
                tavi::dexoGetStaticMethod(clazz, initializeName, initializeSignature)) {
            env->CallStaticVoidMethod(clazz, initialize);
        }
        m_publishMethodID = tavi::dexoGetStaticMethod(clazz, publishName, publishSignature);
        m_subscribeMethodID = tavi::dexoGetStaticMethod(clazz, subscribeName, subscribeSignature);
        m_unsubscribeMethodID =
            tavi::dexoGetStaticMethod(clazz, unsubscribeName, unsubscribeSignature);
    }

    clearPendingJavaException(env);
}

ServerPubSubBinding::~ServerPubSubBinding() {
    // Runs at exit or unload, when the JVM may be gone: the host's safeGlobalRefDelete copes with
    // that, so no guard is opened here.
    m_publishMethodID = nullptr;
    m_subscribeMethodID = nullptr;
    m_unsubscribeMethodID = nullptr;
    m_classRef.reset();
}

template <typename MakeMessage>
void ServerPubSubBinding::publishMessage(const std::string& channel, MakeMessage makeMessage,
                                         const std::string& extra) const {
    withJava(m_publishMethodID, [&](JNIEnv* env) {
        // A string that could not be made leaves an exception pending, under which no further JNI
        // call but the exception functions may be made: the remaining strings and the call are
        // skipped.
        LocalRef<jstring> javaChannel(env, tavi::dexoCreateStringNative(env, channel.c_str()));
        LocalRef<jstring> javaMessage(env, javaChannel ? makeMessage(env) : nullptr);
        LocalRef<jstring> javaExtra(
            env, javaMessage ? tavi::dexoCreateStringNative(env, extra.c_str()) : nullptr);
        if (javaExtra) {
            env->CallStaticVoidMethod(m_classRef.get(), m_publishMethodID, javaChannel.get(),
                                      javaMessage.get(), javaExtra.get());
        }
        clearPendingJavaException(env);
        javaChannel.reset();
        javaMessage.reset();
        javaExtra.reset();
    });
}

void ServerPubSubBinding::publish(const std::string& channel, const std::string& message,
                                  const std::string& extra) const {
    publishMessage(
        channel,
        [&message](JNIEnv* env) { return tavi::dexoCreateStringNative(env, message.c_str()); },
        extra);
}

void ServerPubSubBinding::publish(const std::string& channel, const std::u16string& message,
                                  const std::string& extra) const {
    publishMessage(
        channel, [&message](JNIEnv* env) { return createStringUntilFirstZero(env, message); },
        extra);
}

void ServerPubSubBinding::subscribe(const std::string& channel, MessageHandler* handler,
                                    bool subscriptionFlag) const {
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    if (registry->getChannelHandler(channel).handler != nullptr) {
        return;
    }
    withJava(m_subscribeMethodID, [&](JNIEnv* env) {
        LocalRef<jstring> javaChannel(env, tavi::dexoCreateStringNative(env, channel.c_str()));
        if (javaChannel) {
            env->CallStaticVoidMethod(m_classRef.get(), m_subscribeMethodID, javaChannel.get(),
                                      toJboolean(subscriptionFlag));
            // A Java exception is left pending for the caller; only the local reference to the
            // throwable is given back.
            LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
            if (!thrown) {
                registry->addChannelHandler(channel, handler, subscriptionFlag);
            }
        }
        javaChannel.reset();
    });
}

void ServerPubSubBinding::unsubscribe(const std::string& channel) const {
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    const ChannelHandlerEntry& entry = registry->getChannelHandler(channel);
    if (entry.handler == nullptr) {
        return;
    }
    withJava(m_unsubscribeMethodID, [&](JNIEnv* env) {
        LocalRef<jstring> javaChannel(env, tavi::dexoCreateStringNative(env, channel.c_str()));
        if (javaChannel) {
            // The flag recorded at subscription, not a new one.
            env->CallStaticVoidMethod(m_classRef.get(), m_unsubscribeMethodID, javaChannel.get(),
                                      toJboolean(entry.subscriptionFlag));
        }
        clearPendingJavaException(env);
        javaChannel.reset();
        // The channel is given up whatever the Java side said.
        registry->removeChannelHandler(channel);
    });
}

// Built by the first call in the process; its destructor is registered to run at exit or unload
// right after the build, so it runs before the registry holder is destroyed. A build that throws
// leaves it unbuilt and the next call builds it again.
ServerPubSubBinding& getServerPubSubBinding() {
    static ServerPubSubBinding binding(
        kServerPubSubClass, kPublishName, kPublishSignature, kSubscribeName, kSubscribeSignature,
        kUnsubscribeName, kUnsubscribeSignature, kInitializeName, kInitializeSignature);
    return binding;
}

// Serialises the facade's own subscribe and unsubscribe calls from the registry lookup to the
// registry change. Re-entrant, so Java code that calls back into them on the same thread does not
// deadlock. Constant-initialised, so it is usable at any time, exit included.
std::recursive_mutex s_subscriptionMutex;

} // namespace

void JavaInterfaceToWeb::publish(const std::string& channel, const std::string& message,
                                 const std::string& extra) {
    getServerPubSubBinding().publish(channel, message, extra);
}

void JavaInterfaceToWeb::publish(const std::string& channel, const std::u16string& message,
                                 const std::string& extra) {
    getServerPubSubBinding().publish(channel, message, extra);
}

void JavaInterfaceToWeb::subscribe(const std::string& channel, MessageHandler* handler,
                                   bool subscriptionFlag) {
    const ServerPubSubBinding& binding = getServerPubSubBinding();
    const std::lock_guard<std::recursive_mutex> lock(s_subscriptionMutex);
    binding.subscribe(channel, handler, subscriptionFlag);
}

void JavaInterfaceToWeb::unsubscribe(const std::string& channel) {
    const ServerPubSubBinding& binding = getServerPubSubBinding();
    const std::lock_guard<std::recursive_mutex> lock(s_subscriptionMutex);
    binding.unsubscribe(channel);
}

void JavaInterfaceToWeb::replaceNewLineAndBackSlash(std::string& text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\\', '/');
}

void JavaInterfaceToWeb::replaceNewLineAndBackSlash(std::u16string& text) {
    std::replace(text.begin(), text.end(), u'\n', u' ');
    std::replace(text.begin(), text.end(), u'\\', u'/');
}

} // namespace velmora_bridge
