#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include "ChannelClaims.h"
#include "ExitGate.h"
#include "RunningJvm.h"
#include "StatusRecord.h"

#include <tavi/tavi.h>

#include <boost/shared_ptr.hpp>

#include <dlfcn.h>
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

namespace velmora_bridge {

namespace {

// ---------------------------------------------------------------------------------------------
// JNI helpers: owners of references, the caller's exception set aside, what happens to Java
// exceptions, and the Java strings of the calls.
// ---------------------------------------------------------------------------------------------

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

// The one place where the facade decides what happens to a pending Java exception; the rules
// callers see are docs/guarantees.md, "Results and Java exceptions". Here: the caller's own
// exception is set aside by CallerException, so that no JNI call but the exception functions is
// made under it; publish's, unsubscribe's and the build's are cleared by clearPendingJavaException
// and recorded for readBridgeStatus; subscribe's stays pending (addSuppressed joins it to the
// caller's).
//
// `raisedByCall`, when given, counts the exception as raised by the call's Java call, before its
// text is read (which may throw).
void clearPendingJavaException(JNIEnv* env, BridgeOperation operation, const std::string& channel,
                               const detail::InFlightCall* raisedByCall = nullptr) {
    LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
    if (!thrown) {
        return;
    }
    if (raisedByCall != nullptr) {
        raisedByCall->count(detail::Outcome::javaExceptions);
    }
    const std::string text = throwableText(env, thrown.get());
    detail::recordClearedException(operation, channel, text);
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

// ---------------------------------------------------------------------------------------------
// The binding of the Java service class: what it calls, how a facade call builds it and finds it.
// ---------------------------------------------------------------------------------------------

using detail::ChannelChange;
using detail::Outcome;
using detail::RegistryLock;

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
constexpr const char* kBuildThreadName = "JavaInterfaceToWeb_Main_Thread";
constexpr const char* kUserThreadName = "JavaInterfaceToWeb_User_Thread";

// The one binding of the Java service class per process: a global reference to the class and the
// IDs of its static methods. Built by a facade call once the class can be found, released at exit
// or unload; in between it is only read, so any thread may use it without a lock.
class ServerPubSubBinding {
public:
    ServerPubSubBinding(const char* className, const char* publishName,
                        const char* publishSignature, const char* subscribeName,
                        const char* subscribeSignature, const char* unsubscribeName,
                        const char* unsubscribeSignature, const char* initializeName,
                        const char* initializeSignature);

    ServerPubSubBinding(const ServerPubSubBinding&) = delete;
    ServerPubSubBinding& operator=(const ServerPubSubBinding&) = delete;

    // Whether the class was found and its global reference made.
    bool bound() const { return m_classRef.get() != nullptr; }

    // Sets the method IDs to null and gives the class's global reference to the host's safe
    // release. Run at exit or unload, and only when no call is inside the library; the binding's
    // storage itself is never destroyed.
    void release();

    void publish(const detail::InFlightCall& call, const std::string& channel,
                 const std::string& message, const std::string& extra) const;
    void publish(const detail::InFlightCall& call, const std::string& channel,
                 const std::u16string& message, const std::string& extra) const;
    void subscribe(const detail::InFlightCall& call, const std::string& channel,
                   MessageHandler* handler, bool subscriptionFlag) const;
    void unsubscribe(const detail::InFlightCall& call, const std::string& channel) const;

private:
    // The steps of both publish overloads; makeMessage(env) makes the message's Java string.
    template <typename MakeMessage>
    void publishMessage(const detail::InFlightCall& call, BridgeOperation operation,
                        const std::string& channel, MakeMessage makeMessage,
                        const std::string& extra) const;

    // A Java call of `method` needs the class and the method's ID.
    bool canCall(jmethodID method) const { return method != nullptr && m_classRef; }

    // Runs body(env) inside a guard named for facade calls, with the caller's exception set aside,
    // when a Java call of `method` is possible; otherwise counts why not and does nothing: no guard
    // without class or ID, no JNI call without environment.
    template <typename Body>
    void withJava(const detail::InFlightCall& call, jmethodID method, Body body) const {
        if (!canCall(method)) {
            call.count(Outcome::noBinding);
            return;
        }
        tavi::JavaGuard guard(kUserThreadName);
        if (JNIEnv* env = guard.env()) {
            const CallerException callerException(env);
            body(env);
        } else {
            call.count(Outcome::noEnvironment);
            noteWhetherJavaVMIsGone();
        }
    }

    // After a call of the bound class found no environment: reports the JVM destroyed when the
    // host no longer sees it running (DestroyJavaVM), rather than a thread the JVM would not
    // attach.
    static void noteWhetherJavaVMIsGone();

    GlobalClassRef m_classRef;
    jmethodID m_publishMethodID = nullptr;
    jmethodID m_subscribeMethodID = nullptr;
    jmethodID m_unsubscribeMethodID = nullptr;
};

ServerPubSubBinding::ServerPubSubBinding(
    const char* className, const char* publishName, const char* publishSignature,
    const char* subscribeName, const char* subscribeSignature, const char* unsubscribeName,
    const char* unsubscribeSignature, const char* initializeName, const char* initializeSignature) {
    tavi::JavaGuard guard(kBuildThreadName);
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
        std::uint32_t missing = 0;
        if (jmethodID initialize =
                tavi::dexoGetStaticMethod(clazz, initializeName, initializeSignature)) {
            env->CallStaticVoidMethod(clazz, initialize);
        } else {
            missing |= kMissingInitialize;
        }
        m_publishMethodID = tavi::dexoGetStaticMethod(clazz, publishName, publishSignature);
        m_subscribeMethodID = tavi::dexoGetStaticMethod(clazz, subscribeName, subscribeSignature);
        m_unsubscribeMethodID =
            tavi::dexoGetStaticMethod(clazz, unsubscribeName, unsubscribeSignature);
        missing |= (m_publishMethodID == nullptr ? kMissingPublish : 0) |
                   (m_subscribeMethodID == nullptr ? kMissingSubscribe : 0) |
                   (m_unsubscribeMethodID == nullptr ? kMissingUnsubscribe : 0);
        detail::bindingRecord().missingMethods.store(missing, std::memory_order_relaxed);
    }

    clearPendingJavaException(env, BridgeOperation::build, std::string());
}

void ServerPubSubBinding::noteWhetherJavaVMIsGone() {
    const tavi::JVMShutdownGuard shutdownGuard;
    if (!shutdownGuard.JVMRunning()) {
        detail::bindingRecord().state.store(static_cast<std::uint32_t>(BindingState::jvmDestroyed),
                                            std::memory_order_relaxed);
    }
}

void ServerPubSubBinding::release() {
    // The JVM may be gone: the host's safeGlobalRefDelete copes with that, so no guard is opened.
    m_publishMethodID = nullptr;
    m_subscribeMethodID = nullptr;
    m_unsubscribeMethodID = nullptr;
    m_classRef.reset();
}

template <typename MakeMessage>
void ServerPubSubBinding::publishMessage(const detail::InFlightCall& call,
                                         BridgeOperation operation, const std::string& channel,
                                         MakeMessage makeMessage, const std::string& extra) const {
    withJava(call, m_publishMethodID, [&](JNIEnv* env) {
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
            call.count(Outcome::reachedJava);
        } else {
            call.count(Outcome::noJavaString);
        }
        clearPendingJavaException(env, operation, channel, javaExtra ? &call : nullptr);
        javaChannel.reset();
        javaMessage.reset();
        javaExtra.reset();
    });
}

void ServerPubSubBinding::publish(const detail::InFlightCall& call, const std::string& channel,
                                  const std::string& message, const std::string& extra) const {
    publishMessage(
        call, BridgeOperation::publishNarrow, channel,
        [&message](JNIEnv* env) { return tavi::dexoCreateStringNative(env, message.c_str()); },
        extra);
}

void ServerPubSubBinding::publish(const detail::InFlightCall& call, const std::string& channel,
                                  const std::u16string& message, const std::string& extra) const {
    publishMessage(
        call, BridgeOperation::publishUtf16, channel,
        [&message](JNIEnv* env) { return createStringUntilFirstZero(env, message); }, extra);
}

void ServerPubSubBinding::subscribe(const detail::InFlightCall& call, const std::string& channel,
                                    MessageHandler* handler, bool subscriptionFlag) const {
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    if (!canCall(m_subscribeMethodID)) {
        call.count(Outcome::noBinding);
        return;
    }
    std::optional<ChannelChange> change;
    if (!detail::claimForSubscribe(RegistryLock(*registry), *registry, channel, call, change)) {
        return;
    }
    withJava(call, m_subscribeMethodID, [&](JNIEnv* env) {
        LocalRef<jstring> javaChannel(env, tavi::dexoCreateStringNative(env, channel.c_str()));
        if (!javaChannel) {
            // The OutOfMemoryError stays pending for the caller, as subscribe's exceptions do.
            call.count(Outcome::noJavaString);
            return;
        }
        env->CallStaticVoidMethod(m_classRef.get(), m_subscribeMethodID, javaChannel.get(),
                                  toJboolean(subscriptionFlag));
        call.count(Outcome::reachedJava);
        // A Java exception is left pending for the caller; only the local reference to the
        // throwable is given back.
        LocalRef<jthrowable> thrown(env, env->ExceptionOccurred());
        if (thrown) {
            call.count(Outcome::javaExceptions);
        } else {
            change->finish(
                [&] { registry->addChannelHandler(channel, handler, subscriptionFlag); });
        }
        thrown.reset();
        javaChannel.reset();
    });
}

// Once unsubscribe has told Java, no lookup finds the handler: the claim that hides it is made in
// the same critical section that reads the handler and its flag, after the guard and the Java
// string exist, so that no failure path follows it, and the entry goes after the Java call however
// that ends.
void ServerPubSubBinding::unsubscribe(const detail::InFlightCall& call,
                                      const std::string& channel) const {
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    if (!canCall(m_unsubscribeMethodID)) {
        call.count(Outcome::noBinding);
        return;
    }
    // Whether there is anything to do, before a guard is opened.
    if (detail::unsubscribedEntry(RegistryLock(*registry), *registry, channel, call) == nullptr) {
        return;
    }
    withJava(call, m_unsubscribeMethodID, [&](JNIEnv* env) {
        LocalRef<jstring> javaChannel(env, tavi::dexoCreateStringNative(env, channel.c_str()));
        if (!javaChannel) {
            // Java cannot be told (no memory for the string): the entry stays, so that a later
            // unsubscribe can tell it, and the OutOfMemoryError goes like any of unsubscribe's.
            clearPendingJavaException(env, BridgeOperation::unsubscribe, channel);
            call.count(Outcome::noJavaString);
            return;
        }
        std::optional<ChannelChange> change;
        bool subscriptionFlag = false;
        {
            // Checked again: another call may have changed the channel while the string was made.
            const RegistryLock lock(*registry);
            const ChannelHandlerEntry* entry =
                detail::unsubscribedEntry(lock, *registry, channel, call);
            if (entry == nullptr) {
                return;
            }
            // The flag recorded at subscription, not a new one.
            subscriptionFlag = entry->subscriptionFlag;
            change.emplace(lock, *registry, channel, ChannelChange::Kind::unsubscribe);
        }
        env->CallStaticVoidMethod(m_classRef.get(), m_unsubscribeMethodID, javaChannel.get(),
                                  toJboolean(subscriptionFlag));
        call.count(Outcome::reachedJava);
        // Should reading the exception's text throw, the change's end still removes the entry.
        clearPendingJavaException(env, BridgeOperation::unsubscribe, channel, &call);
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

// While no class is bound, a caller on a thread that is not attached to the JVM tries again at
// most once per interval: after an attempt that found no JVM or could not attach its thread, and
// after one that found no class. Calls between attempts do nothing and cost a few loads.
constexpr std::int64_t kNoEnvironmentRetryNanoseconds = 10'000'000;
constexpr std::int64_t kClassNotFoundRetryNanoseconds = 500'000'000;

// Not built, being built by the thread s_builder, or built (the class is bound). The build is
// kept explicitly rather than by a function-local static or call_once, which would deadlock when
// initialize calls back into the facade on the building thread, and which could not be tried
// again after an attempt that found no class.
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

// Set on a thread that a failed build attempt of this library had the host attach: such a
// thread keeps to the intervals.
__attribute__((tls_model("initial-exec"))) thread_local bool t_attachedForAttempt = false;

// Whether the calling thread is attached to the process's JVM (RunningJvm.h), by anyone. Never
// attaches.
bool attachedToJavaVM() {
    JavaVM* vm = detail::createdJavaVM();
    void* env = nullptr;
    return vm != nullptr && vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK;
}

void setBindingState(BindingState state) {
    detail::bindingRecord().state.store(static_cast<std::uint32_t>(state),
                                        std::memory_order_relaxed);
}

using detail::kAttemptUnderWay;

enum class Gate { attempt, wait, between };

// Whether an unattached caller may make the attempt that is due (at most one per interval wins,
// without a lock), must wait for the one under way, or comes between attempts.
Gate passGate() {
    std::atomic<std::int64_t>& next = detail::bindingRecord().nextAttempt;
    std::int64_t due = next.load(std::memory_order_relaxed);
    if (due == kAttemptUnderWay) {
        return Gate::wait;
    }
    if (detail::bridgeClock() < due) {
        return Gate::between;
    }
    return next.compare_exchange_strong(due, kAttemptUnderWay, std::memory_order_relaxed)
               ? Gate::attempt
               : Gate::wait;
}

// Waits, under s_buildMutex, while another thread builds and, when `forGate`, while an unattached
// caller's attempt is under way. Gives the build's state then: built, not built, or being built by
// the calling thread itself.
int awaitBuild(std::unique_lock<std::mutex>& lock, bool forGate) {
    const std::thread::id self = std::this_thread::get_id();
    const std::atomic<std::int64_t>& next = detail::bindingRecord().nextAttempt;
    for (;;) {
        const int state = s_buildState.load(std::memory_order_relaxed);
        if (state == kBeingBuilt) {
            if (s_builder == self) {
                // A call from inside initialize: the attempt under way is this thread's own.
                return state;
            }
        } else if (state == kBuilt || !forGate ||
                   next.load(std::memory_order_relaxed) != kAttemptUnderWay) {
            return state;
        }
        buildEnded().wait(lock);
    }
}

// Ends the calling thread's attempt: the build's state, the time from which unattached callers
// may try again, and a wake-up for every thread that waits for either.
void endAttempt(int state, std::int64_t nextAttempt) {
    {
        const std::lock_guard<std::mutex> lock(s_buildMutex);
        if (s_builder == std::this_thread::get_id()) {
            s_builder = std::thread::id();
        }
        detail::bindingRecord().nextAttempt.store(nextAttempt, std::memory_order_relaxed);
        s_buildState.store(state, std::memory_order_release);
    }
    buildEnded().notify_all();
}

// A failed attempt reports its state and says when unattached callers may try again.
void endFailedAttempt(BindingState state, std::int64_t retryNanoseconds) {
    setBindingState(state);
    endAttempt(kNotBuilt, detail::bridgeClock() + retryNanoseconds);
}

void releaseServerPubSubBinding() {
    if (detail::closeForExit()) {
        storedBinding()->release();
    }
}

// One attempt to build the binding: claims the build, or waits for the thread that builds and,
// should that fail, claims it itself. The claim is given up at once when the thread gets no
// environment (no JVM, or a thread the JVM will not attach).
ServerPubSubBinding* attemptBuild(const detail::InFlightCall& call, bool attachedBefore,
                                  bool holdsGate) {
    {
        std::unique_lock<std::mutex> lock(s_buildMutex);
        const int state = awaitBuild(lock, false);
        if (state != kNotBuilt) {
            lock.unlock();
            // An unattached caller's hold on the gate goes with the attempt it no longer makes.
            std::int64_t underWay = kAttemptUnderWay;
            if (holdsGate && detail::bindingRecord().nextAttempt.compare_exchange_strong(
                                 underWay, 0, std::memory_order_relaxed)) {
                buildEnded().notify_all();
            }
            if (state == kBuilt) {
                return storedBinding();
            }
            call.count(Outcome::insideBuild);
            return nullptr;
        }
        s_buildState.store(kBeingBuilt, std::memory_order_relaxed);
        s_builder = std::this_thread::get_id();
    }
    detail::BindingRecord& record = detail::bindingRecord();
    record.attempts.fetch_add(1, std::memory_order_relaxed);
    ServerPubSubBinding* binding = nullptr;
    try {
        // The environment is only probed here; the build opens its own guard inside this one.
        const tavi::JavaGuard probe(kBuildThreadName);
        if (probe.env() == nullptr) {
            endFailedAttempt(BindingState::noEnvironmentYet, kNoEnvironmentRetryNanoseconds);
            call.count(Outcome::noEnvironment);
            return nullptr;
        }
        binding = new (s_bindingStorage)
            ServerPubSubBinding(kServerPubSubClass, kPublishName, kPublishSignature, kSubscribeName,
                                kSubscribeSignature, kUnsubscribeName, kUnsubscribeSignature,
                                kInitializeName, kInitializeSignature);
    } catch (...) {
        // A waiting thread, or the next call, builds again at once.
        endAttempt(kNotBuilt, 0);
        throw;
    }
    if (!binding->bound()) {
        // Whatever the attempt made goes before the next one.
        binding->~ServerPubSubBinding();
        if (!attachedBefore) {
            t_attachedForAttempt = true;
        }
        endFailedAttempt(BindingState::classNotFound, kClassNotFoundRetryNanoseconds);
        call.count(Outcome::noBinding);
        return nullptr;
    }
    // Registered once, right after the build that bound the class, so it runs before the
    // registry's exit handlers, which were registered when the library was loaded.
    std::atexit(releaseServerPubSubBinding);
    setBindingState(record.missingMethods.load(std::memory_order_relaxed) == 0
                        ? BindingState::bound
                        : BindingState::boundMethodMissing);
    endAttempt(kBuilt, 0);
    return binding;
}

// The binding, once a facade call has built it; null, with the reason counted, while it is not
// built (see attemptBuild) and while the calling thread itself is building it. Once built, one
// load. Before, a thread attached by others tries at once; any other thread makes at most the one
// attempt per interval, and between attempts asks whether a JVM runs (RunningJvm.h), reads two
// atomics and the clock and returns.
ServerPubSubBinding* getServerPubSubBinding(const detail::InFlightCall& call) {
    if (s_buildState.load(std::memory_order_acquire) == kBuilt) {
        return storedBinding();
    }
    // Asked once per call, before the probe guard of an attempt may attach the thread. A thread
    // attached by someone other than a failed attempt (the thread that created the JVM, a Java
    // thread, a plugin's JNI_OnLoad, a thread the application attached) may have a class loader
    // that finds the class where another thread's did not.
    const bool attached = attachedToJavaVM();
    const bool attachedByOthers = attached && !t_attachedForAttempt;
    for (;;) {
        // Read again: another thread may have built the binding while this one asked the JVM.
        const int state = s_buildState.load(std::memory_order_acquire);
        if (state == kBuilt) {
            return storedBinding();
        }
        if (attachedByOthers) {
            return attemptBuild(call, attached, false);
        }
        const Gate gate = state == kBeingBuilt ? Gate::wait : passGate();
        if (gate == Gate::attempt) {
            return attemptBuild(call, attached, true);
        }
        if (gate == Gate::between) {
            call.count(Outcome::betweenAttempts);
            return nullptr;
        }
        std::unique_lock<std::mutex> lock(s_buildMutex);
        const int after = awaitBuild(lock, true);
        if (after == kBuilt) {
            return storedBinding();
        }
        if (after == kBeingBuilt) {
            call.count(Outcome::insideBuild);
            return nullptr;
        }
    }
}

// Runs call(binding, inFlight) for a Java-bound facade call. The call runs inside an InFlightCall,
// which counts it and keeps the exit handlers from releasing anything under it, and does nothing
// once the library has closed for exit, while no class is bound, or while the calling thread
// itself is building the binding.
template <typename Call> void onBinding(BridgeOperation operation, Call call) {
    const detail::InFlightCall inFlight(operation);
    if (!inFlight.entered()) {
        return;
    }
    if (const ServerPubSubBinding* binding = getServerPubSubBinding(inFlight)) {
        call(*binding, inFlight);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The facade's public calls.
// ---------------------------------------------------------------------------------------------

void JavaInterfaceToWeb::publish(const std::string& channel, const std::string& message,
                                 const std::string& extra) {
    onBinding(BridgeOperation::publishNarrow,
              [&](const ServerPubSubBinding& binding, const detail::InFlightCall& call) {
                  binding.publish(call, channel, message, extra);
              });
}

void JavaInterfaceToWeb::publish(const std::string& channel, const std::u16string& message,
                                 const std::string& extra) {
    onBinding(BridgeOperation::publishUtf16,
              [&](const ServerPubSubBinding& binding, const detail::InFlightCall& call) {
                  binding.publish(call, channel, message, extra);
              });
}

void JavaInterfaceToWeb::subscribe(const std::string& channel, MessageHandler* handler,
                                   bool subscriptionFlag) {
    onBinding(BridgeOperation::subscribe,
              [&](const ServerPubSubBinding& binding, const detail::InFlightCall& call) {
                  const detail::FacadeChannelName name(channel);
                  binding.subscribe(call, name.get(), handler, subscriptionFlag);
              });
}

void JavaInterfaceToWeb::unsubscribe(const std::string& channel) {
    onBinding(BridgeOperation::unsubscribe,
              [&](const ServerPubSubBinding& binding, const detail::InFlightCall& call) {
                  const detail::FacadeChannelName name(channel);
                  binding.unsubscribe(call, name.get());
              });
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
