#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include "ExitGate.h"
#include "RegistryLock.h"

#include <tavi/tavi.h>

#include <boost/shared_ptr.hpp>

#include <jni.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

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

// What happens to Java exceptions, in one place.
//
// The caller's own exception, pending when a call starts, is set aside by CallerException for the
// call's Java work, so that no JNI call but the exception functions is made under it, and is thrown
// again, unchanged, as the call's last JNI call.
//
// An exception raised by the service or while its arguments are made:
//  - publish and unsubscribe: clearPendingJavaException clears it; its text is dropped, because
//    the facade reports nothing to its callers.
//  - subscribe: it only keeps the handler from being recorded and stays pending for the caller's
//    Java frames. When the caller's own exception was set aside, that one is pending afterwards and
//    subscribe's is attached to it with Throwable.addSuppressed, so that neither is lost.
//  - building the binding: cleared like publish, once, after all lookups.
void clearPendingJavaException(JNIEnv* env) {
    LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
    if (thrown) {
        throwableText(env, thrown.get());
    }
}

// Attaches `suppressed` to `primary` with Throwable.addSuppressed. Called with no exception
// pending, and leaves none: should attaching fail (no memory), `suppressed` is dropped.
void addSuppressed(JNIEnv* env, jthrowable primary, jthrowable suppressed) {
    jmethodID add = nullptr;
    {
        LocalRef<jclass> primaryClass(env, env->GetObjectClass(primary));
        add = env->GetMethodID(primaryClass.get(), "addSuppressed", "(Ljava/lang/Throwable;)V");
    }
    if (add != nullptr) {
        env->CallVoidMethod(primary, add, suppressed);
    }
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionClear();
    }
}

// Sets the caller's pending Java exception aside for the scope and throws it again at its end (see
// above). With none pending at the start, the scope costs one ExceptionCheck and does nothing else.
class CallerException {
public:
    explicit CallerException(JNIEnv* env) noexcept : m_env(env), m_exception(nullptr) {
        if (env->ExceptionCheck() == JNI_TRUE) {
            m_exception = env->ExceptionOccurred();
            env->ExceptionClear();
        }
    }

    ~CallerException() {
        if (m_exception == nullptr) {
            return;
        }
        LocalRef<jthrowable> raised(m_env, m_env->ExceptionOccurred());
        if (raised) {
            m_env->ExceptionClear();
            addSuppressed(m_env, m_exception, raised.get());
        }
        m_env->Throw(m_exception);
        m_env->DeleteLocalRef(m_exception);
    }

    CallerException(const CallerException&) = delete;
    CallerException& operator=(const CallerException&) = delete;

private:
    JNIEnv* m_env;
    jthrowable m_exception;
};

// Whether the text holds a U+0000: 32 units a step (std::u16string::find takes one at a time,
// which costs about as much as the copy that this test saves).
bool holdsZeroUnit(const std::u16string& text) {
    const char16_t* unit = text.data();
    const char16_t* const end = unit + text.size();
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; end - unit >= 32; unit += 32) {
        const auto* block = reinterpret_cast<const __m128i*>(unit);
        const __m128i first = _mm_or_si128(_mm_cmpeq_epi16(_mm_loadu_si128(block), zero),
                                           _mm_cmpeq_epi16(_mm_loadu_si128(block + 1), zero));
        const __m128i second = _mm_or_si128(_mm_cmpeq_epi16(_mm_loadu_si128(block + 2), zero),
                                            _mm_cmpeq_epi16(_mm_loadu_si128(block + 3), zero));
        if (_mm_movemask_epi8(_mm_or_si128(first, second)) != 0) {
            return true;
        }
    }
#endif
    return std::find(unit, end, u'\0') != end;
}

// Java sees a UTF-16 message up to its first U+0000, as it sees the narrow texts up to their first
// zero byte. Only a message that holds a U+0000 is copied, up to it; the copy lives only until the
// Java string exists. Any other message is handed over as it is, which nobody can tell apart.
jstring createStringUntilFirstZero(JNIEnv* env, const std::u16string& text) {
    if (!holdsZeroUnit(text)) {
        return tavi::dexoCreateStringFromUString(env, text);
    }
    const std::u16string untilFirstZero(text.c_str());
    return tavi::dexoCreateStringFromUString(env, untilFirstZero);
}

jboolean toJboolean(bool value) {
    return value ? JNI_TRUE : JNI_FALSE;
}

// The channels whose subscribe or unsubscribe is between its registry check and its registry
// change, as the addresses of those calls' own channel arguments: a facade call for such a channel
// returns at once instead of waiting for the one under way, which may be inside Java waiting for a
// lock that this caller holds. Rarely more than a few, so a list that keeps its capacity (and so
// allocates nothing once warm) is searched from end to end. Guarded by the registry lock
// (RegistryLock). Never destroyed: a call may still be inside at exit.
std::vector<const std::string*>& channelsUnderWay() {
    static auto* const channels = new std::vector<const std::string*>();
    return *channels;
}

// A subscribe or unsubscribe of one channel, from its registry check to its registry change. It
// is made under the registry lock once the channel was found not under way, and claims the
// channel until finish() or its end, which give the claim up under the registry lock again.
class ChannelChange {
public:
    // May throw std::bad_alloc; nothing is claimed then.
    ChannelChange(MessageHandlerRegistry& registry, const std::string& channel)
        : m_registry(registry), m_channel(channel) {
        channelsUnderWay().push_back(&m_channel);
    }

    // Without finish(), an entry that the change made (madeEntry) and that still holds no handler
    // is removed again.
    ~ChannelChange() {
        if (!m_finished) {
            finish([this] {
                if (m_madeEntry && m_registry.getChannelHandler(m_channel).handler == nullptr) {
                    m_registry.removeChannelHandler(m_channel);
                }
            });
        }
    }

    ChannelChange(const ChannelChange&) = delete;
    ChannelChange& operator=(const ChannelChange&) = delete;

    static bool isUnderWay(const std::string& channel) {
        const std::vector<const std::string*>& channels = channelsUnderWay();
        return std::any_of(channels.begin(), channels.end(),
                           [&channel](const std::string* other) { return *other == channel; });
    }

    void madeEntry() { m_madeEntry = true; }

    // Runs change() under the registry lock and gives the channel up.
    template <typename Change> void finish(Change change) {
        const detail::RegistryLock lock(m_registry);
        m_finished = true;
        std::vector<const std::string*>& channels = channelsUnderWay();
        *std::find(channels.begin(), channels.end(), &m_channel) = channels.back();
        channels.pop_back();
        change();
    }

private:
    MessageHandlerRegistry& m_registry;
    const std::string& m_channel;
    bool m_madeEntry = false;
    bool m_finished = false;
};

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

    ServerPubSubBinding(const ServerPubSubBinding&) = delete;
    ServerPubSubBinding& operator=(const ServerPubSubBinding&) = delete;

    // Sets the method IDs to null and gives the class's global reference to the host's safe
    // release. Run at exit or unload, and only when no call is inside the library; the binding's
    // storage itself is never destroyed.
    void release();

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

    // A Java call of `method` needs the class and the method's ID.
    bool canCall(jmethodID method) const { return method != nullptr && m_classRef; }

    // Runs body(env) inside a guard named for facade calls, with the caller's exception set aside,
    // when a Java call of `method` is possible; otherwise does nothing: no guard without class or
    // ID, no JNI call without environment.
    template <typename Body> void withJava(jmethodID method, Body body) const {
        if (!canCall(method)) {
            return;
        }
        tavi::JavaGuard guard(kUserThreadName);
        if (JNIEnv* env = guard.env()) {
            const CallerException callerException(env);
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
    const CallerException callerException(env);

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

void ServerPubSubBinding::release() {
    // The JVM may be gone: the host's safeGlobalRefDelete copes with that, so no guard is opened.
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
    if (!canCall(m_subscribeMethodID)) {
        return;
    }
    std::optional<ChannelChange> change;
    {
        const detail::RegistryLock lock(*registry);
        if (registry->getChannelHandler(channel).handler != nullptr ||
            ChannelChange::isUnderWay(channel)) {
            return;
        }
        change.emplace(*registry, channel);
        // The entry is made before Java is called, while memory may still be had, so that
        // recording the handler after a successful Java subscribe only overwrites it and cannot
        // fail. Until then it holds a null handler, so the channel counts as not subscribed.
        if (!lock.hasEntry(channel)) {
            registry->addChannelHandler(channel, nullptr, false);
            change->madeEntry();
        }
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
                change->finish(
                    [&] { registry->addChannelHandler(channel, handler, subscriptionFlag); });
            }
        }
        javaChannel.reset();
    });
}

void ServerPubSubBinding::unsubscribe(const std::string& channel) const {
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    if (!canCall(m_unsubscribeMethodID)) {
        return;
    }
    std::optional<ChannelChange> change;
    bool subscriptionFlag = false;
    {
        const detail::RegistryLock lock(*registry);
        const ChannelHandlerEntry& entry = registry->getChannelHandler(channel);
        if (entry.handler == nullptr || ChannelChange::isUnderWay(channel)) {
            return;
        }
        // The flag recorded at subscription, not a new one.
        subscriptionFlag = entry.subscriptionFlag;
        change.emplace(*registry, channel);
    }
    withJava(m_unsubscribeMethodID, [&](JNIEnv* env) {
        LocalRef<jstring> javaChannel(env, tavi::dexoCreateStringNative(env, channel.c_str()));
        if (!javaChannel) {
            // Java cannot be told (no memory for the string): the entry stays, so that a later
            // unsubscribe can tell it, and the OutOfMemoryError goes like any of unsubscribe's.
            clearPendingJavaException(env);
            return;
        }
        env->CallStaticVoidMethod(m_classRef.get(), m_unsubscribeMethodID, javaChannel.get(),
                                  toJboolean(subscriptionFlag));
        clearPendingJavaException(env);
        javaChannel.reset();
        // Java was told: the channel is given up whatever it answered.
        change->finish([&] { registry->removeChannelHandler(channel); });
    });
}

// The binding lives in storage that is never destroyed, so that a call still inside the library
// at exit never meets a destroyed object; the exit handler only releases what it holds.
alignas(ServerPubSubBinding) unsigned char s_bindingStorage[sizeof(ServerPubSubBinding)];

ServerPubSubBinding* storedBinding() {
    return std::launder(reinterpret_cast<ServerPubSubBinding*>(s_bindingStorage));
}

// Not built, being built by the thread s_builder, or built: the build is kept explicitly rather
// than by a function-local static or call_once, which would deadlock when initialize calls back
// into the facade on the building thread.
enum BuildState : int { kNotBuilt, kBeingBuilt, kBuilt };
std::atomic<int> s_buildState{kNotBuilt};
// The mutex has a trivial destructor; the condition variable is made once and never destroyed,
// since threads may be waiting on it when the process exits.
std::mutex s_buildMutex;
std::thread::id s_builder;

std::condition_variable& buildEnded() {
    static auto* const ended = new std::condition_variable();
    return *ended;
}

void releaseServerPubSubBinding() {
    if (detail::closeForExit()) {
        storedBinding()->release();
    }
}

// The slow way of getServerPubSubBinding: builds the binding, or waits for the thread that builds
// it. Gives null on the building thread itself, during the build (a call from inside initialize).
ServerPubSubBinding* buildServerPubSubBinding() {
    std::condition_variable& ended = buildEnded();
    const std::thread::id self = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> lock(s_buildMutex);
        for (;;) {
            const int state = s_buildState.load(std::memory_order_relaxed);
            if (state == kBuilt) {
                return storedBinding();
            }
            if (state == kNotBuilt) {
                break;
            }
            if (s_builder == self) {
                return nullptr;
            }
            ended.wait(lock);
        }
        s_buildState.store(kBeingBuilt, std::memory_order_relaxed);
        s_builder = self;
    }
    auto endBuild = [&](int state) {
        {
            const std::lock_guard<std::mutex> lock(s_buildMutex);
            s_builder = std::thread::id();
            s_buildState.store(state, std::memory_order_release);
        }
        ended.notify_all();
    };
    try {
        new (s_bindingStorage)
            ServerPubSubBinding(kServerPubSubClass, kPublishName, kPublishSignature, kSubscribeName,
                                kSubscribeSignature, kUnsubscribeName, kUnsubscribeSignature,
                                kInitializeName, kInitializeSignature);
    } catch (...) {
        // A waiting thread, or the next call, builds again.
        endBuild(kNotBuilt);
        throw;
    }
    // Registered right after the build, so it runs before the registry's exit handlers, which were
    // registered when the library was loaded.
    std::atexit(releaseServerPubSubBinding);
    endBuild(kBuilt);
    return storedBinding();
}

// The binding, built by the first call in the process; null while the calling thread itself is
// building it. A build that throws leaves it unbuilt and the next call builds it again.
ServerPubSubBinding* getServerPubSubBinding() {
    if (s_buildState.load(std::memory_order_acquire) == kBuilt) {
        return storedBinding();
    }
    return buildServerPubSubBinding();
}

// Runs call(binding) for a Java-bound facade call. The call runs inside an InFlightCall, so that
// the exit handlers release nothing under it, and does nothing once the library has closed for exit
// or while the calling thread itself is building the binding.
template <typename Call> void onBinding(Call call) {
    const detail::InFlightCall inFlight;
    if (!inFlight.entered()) {
        return;
    }
    if (const ServerPubSubBinding* binding = getServerPubSubBinding()) {
        call(*binding);
    }
}

} // namespace

void JavaInterfaceToWeb::publish(const std::string& channel, const std::string& message,
                                 const std::string& extra) {
    onBinding(
        [&](const ServerPubSubBinding& binding) { binding.publish(channel, message, extra); });
}

void JavaInterfaceToWeb::publish(const std::string& channel, const std::u16string& message,
                                 const std::string& extra) {
    onBinding(
        [&](const ServerPubSubBinding& binding) { binding.publish(channel, message, extra); });
}

void JavaInterfaceToWeb::subscribe(const std::string& channel, MessageHandler* handler,
                                   bool subscriptionFlag) {
    onBinding([&](const ServerPubSubBinding& binding) {
        binding.subscribe(channel, handler, subscriptionFlag);
    });
}

void JavaInterfaceToWeb::unsubscribe(const std::string& channel) {
    onBinding([&](const ServerPubSubBinding& binding) { binding.unsubscribe(channel); });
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
