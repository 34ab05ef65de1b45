#include "tavi/tavi.h"

#include "Utf8.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace tavi {
namespace {

// The JNI version asked for when reading a thread's environment and when attaching.
constexpr jint kJniVersion = JNI_VERSION_1_6;

using GetCreatedJavaVMsFunction = jint (*)(JavaVM**, jsize, jsize*);

// JNI_GetCreatedJavaVMs of the libjvm.so that the process has loaded, or null while it has none.
// The library does not link libjvm.so: the host loads it, usually globally, so the symbol is
// found in the process; a libjvm.so loaded with RTLD_LOCAL is still found by its file name.
// Once found, the function is kept: HotSpot's libjvm.so is never unloaded (the RTLD_NOLOAD
// handle, which is never closed, also pins it). Until then every call looks again, since the
// host may load the JVM at any time.
GetCreatedJavaVMsFunction getCreatedJavaVMsFunction() {
    static std::atomic<GetCreatedJavaVMsFunction> cached{nullptr};
    GetCreatedJavaVMsFunction function = cached.load(std::memory_order_acquire);
    if (function != nullptr) {
        return function;
    }
    void* symbol = dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs");
    if (symbol == nullptr) {
        if (void* jvmLibrary = dlopen("libjvm.so", RTLD_NOLOAD | RTLD_LAZY)) {
            symbol = dlsym(jvmLibrary, "JNI_GetCreatedJavaVMs");
        }
    }
    function = reinterpret_cast<GetCreatedJavaVMsFunction>(symbol);
    if (function != nullptr) {
        cached.store(function, std::memory_order_release);
    }
    return function;
}

// The process's JVM, or null when none has been created or it has been destroyed (HotSpot then
// reports no VM).
JavaVM* runningJavaVM() {
    GetCreatedJavaVMsFunction getCreatedJavaVMs = getCreatedJavaVMsFunction();
    if (getCreatedJavaVMs == nullptr) {
        return nullptr;
    }
    JavaVM* vm = nullptr;
    jsize count = 0;
    if (getCreatedJavaVMs(&vm, 1, &count) != JNI_OK || count < 1) {
        return nullptr;
    }
    return vm;
}

// The process's JVM for the guards, found once and then kept: a process runs at most one JVM in
// its life (HotSpot cannot create another after DestroyJavaVM) and libjvm.so stays loaded, so the
// pointer stays valid. After DestroyJavaVM, HotSpot's GetEnv reports every thread detached, and
// the guard checks with runningJavaVM() before it would attach; so a guard then gives null, as
// it does before the JVM exists, when every call looks again.
JavaVM* guardJavaVM() {
    static std::atomic<JavaVM*> kept{nullptr};
    JavaVM* vm = kept.load(std::memory_order_acquire);
    if (vm == nullptr) {
        vm = runningJavaVM();
        if (vm != nullptr) {
            kept.store(vm, std::memory_order_release);
        }
    }
    return vm;
}

// The calling thread's environment if the thread is attached to vm, otherwise null. Never
// attaches.
JNIEnv* attachedEnv(JavaVM* vm) {
    void* env = nullptr;
    if (vm->GetEnv(&env, kJniVersion) != JNI_OK) {
        return nullptr;
    }
    return static_cast<JNIEnv*>(env);
}

// What the library knows about the calling thread. Trivially destructible, so it stays readable
// during the thread's final clean-up, after the detacher below has run.
struct ThreadState {
    int guardDepth = 0;
    // The environment of the thread's outermost open guard, which its nested guards share.
    JNIEnv* guardEnv = nullptr;
    // The JVM that this library attached the thread to, or null when it did not attach it.
    JavaVM* attachedBy = nullptr;
    // Set once the thread's detacher has run: the thread is ending and is not attached again.
    bool ending = false;
};

thread_local ThreadState t_state;

// Detaches, when the thread ends, a thread that this library attached. Only if the JVM still
// runs and the thread is still attached: after DestroyJavaVM, or when the application has
// detached the thread itself, there is nothing to do and touching the JVM could hang or crash.
// The thread_local's destructor runs at thread exit (before pthread key destructors, while the
// JVM's own per-thread data is intact); glibc keeps the library loaded until it has run.
struct ThreadDetacher {
    ThreadDetacher() = default;
    ThreadDetacher(const ThreadDetacher&) = delete;
    ThreadDetacher& operator=(const ThreadDetacher&) = delete;

    ~ThreadDetacher() {
        t_state.ending = true;
        JavaVM* vm = t_state.attachedBy;
        t_state.attachedBy = nullptr;
        if (vm != nullptr && runningJavaVM() == vm && attachedEnv(vm) != nullptr) {
            vm->DetachCurrentThread();
        }
    }
};

// Attaches the calling thread as a daemon thread with the given name and arranges its detaching
// at thread end. Returns the environment, or null when attaching is refused (for example on a
// JVM-internal thread during System.exit, or on a thread that is ending).
JNIEnv* attachAsDaemon(JavaVM* vm, const char* threadName, ThreadState& state) {
    if (state.ending || runningJavaVM() != vm) {
        return nullptr;
    }
    JavaVMAttachArgs arguments{};
    arguments.version = kJniVersion;
    arguments.name = const_cast<char*>(threadName);
    arguments.group = nullptr;
    void* env = nullptr;
    if (vm->AttachCurrentThreadAsDaemon(&env, &arguments) != JNI_OK || env == nullptr) {
        return nullptr;
    }
    // Touching the thread_local registers its destructor for this thread.
    thread_local ThreadDetacher detacher;
    static_cast<void>(detacher);
    state.attachedBy = vm;
    return static_cast<JNIEnv*>(env);
}

// Sets a pending Java exception aside for the calls of one operation and puts it back at the end
// of the scope, dropping any exception that the operation itself raised, so that no JNI call is
// made with an exception pending and the caller finds its own exception as it left it. With no
// exception pending at the start, the scope does nothing: what the operation raises stays pending.
class PendingExceptionScope {
public:
    explicit PendingExceptionScope(JNIEnv* env) : m_env(env), m_pending(nullptr) {
        if (m_env->ExceptionCheck()) {
            m_pending = m_env->ExceptionOccurred();
            m_env->ExceptionClear();
        }
    }

    ~PendingExceptionScope() {
        if (m_pending == nullptr) {
            return;
        }
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionClear();
        }
        m_env->Throw(m_pending);
        m_env->DeleteLocalRef(m_pending);
    }

    PendingExceptionScope(const PendingExceptionScope&) = delete;
    PendingExceptionScope& operator=(const PendingExceptionScope&) = delete;

private:
    JNIEnv* m_env;
    jthrowable m_pending;
};

// The thread name used when one of the lookups below has to attach the calling thread itself.
constexpr const char* kLookupThreadName = "tavi_lookup";

// Java strings are limited to what a jsize counts.
constexpr std::size_t kMaxJavaStringLength =
    static_cast<std::size_t>(std::numeric_limits<jsize>::max());

jstring newJavaString(JNIEnv* env, const char16_t* units, std::size_t length) {
    if (length > kMaxJavaStringLength) {
        if (jclass error = env->FindClass("java/lang/OutOfMemoryError")) {
            env->ThrowNew(error, "text too long for a Java string");
            env->DeleteLocalRef(error);
        }
        return nullptr;
    }
    static_assert(sizeof(jchar) == sizeof(char16_t), "jchar holds one UTF-16 code unit");
    return env->NewString(reinterpret_cast<const jchar*>(units), static_cast<jsize>(length));
}

// Texts up to this many bytes are decoded into a buffer on the stack, longer ones into one on the
// heap that lives only as long as the call.
constexpr std::size_t kStackBufferUnits = 2048;

// Decodes the size bytes of text (at most one code unit each) and makes the Java string. Kept out
// of line, so that the ASCII road does not set up the stack buffer.
__attribute__((noinline)) jstring newJavaStringFromUtf8(JNIEnv* env, const char* text,
                                                        std::size_t size) {
    if (size <= kStackBufferUnits) {
        char16_t units[kStackBufferUnits];
        return newJavaString(env, units, detail::utf16FromUtf8(text, size, units));
    }
    const std::unique_ptr<char16_t[]> units(new char16_t[size]);
    return newJavaString(env, units.get(), detail::utf16FromUtf8(text, size, units.get()));
}

} // namespace

// The calling thread's state is looked up once per constructor and once per destructor. The
// outermost guard asks GetEnv on every opening: the application may have detached the thread
// since the last guard, even one that this library attached. Nested guards reuse the outermost
// guard's environment, as the thread stays attached while a guard is open.
JavaGuard::JavaGuard(const char* threadName) : m_env(nullptr) {
    ThreadState& state = t_state;
    if (state.guardDepth++ != 0) {
        m_env = state.guardEnv;
        return;
    }
    if (JavaVM* vm = guardJavaVM()) {
        m_env = attachedEnv(vm);
        if (m_env == nullptr) {
            m_env = attachAsDaemon(vm, threadName, state);
        }
    }
    state.guardEnv = m_env;
}

JavaGuard::~JavaGuard() {
    ThreadState& state = t_state;
    if (--state.guardDepth != 0 || m_env == nullptr) {
        return;
    }
    state.guardEnv = nullptr;
    // Only the outermost guard of a thread that this library attached handles a pending
    // exception: such a thread has no Java frame to return to, so nobody else ever would. On any
    // other thread the exception belongs to the code that called into this one.
    JavaVM* vm = state.attachedBy;
    if (vm == nullptr || runningJavaVM() != vm) {
        return;
    }
    if (m_env->ExceptionCheck()) {
        m_env->ExceptionDescribe();
    }
}

JVMShutdownGuard::JVMShutdownGuard() : m_running(runningJavaVM() != nullptr) {}

JVMShutdownGuard::~JVMShutdownGuard() = default;

void logHelper(std::string operation, jobject reference) {
    if (std::getenv("TAVI_LOG") == nullptr) {
        return;
    }
    // One write per line, so that lines of concurrent callers do not mix.
    std::string line = "tavi: " + operation + " ";
    char value[32];
    std::snprintf(value, sizeof value, "%p\n", static_cast<void*>(reference));
    line += value;
    std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace detail {

void safeGlobalRefDelete(jobject globalReference) {
    if (globalReference == nullptr) {
        return;
    }
    // Deleting needs a running JVM and an environment. At process exit the JVM may be gone, or the
    // exit handlers may run on a thread the JVM does not know (a native thread, or the JVM's own VM
    // thread when Java called System.exit); attaching there could hang or crash. So the reference
    // is deleted only on a thread that is already attached, and otherwise left: it goes away with
    // the JVM or the process. DeleteGlobalRef may be called with an exception pending.
    JavaVM* vm = runningJavaVM();
    if (vm == nullptr) {
        return;
    }
    if (JNIEnv* env = attachedEnv(vm)) {
        env->DeleteGlobalRef(globalReference);
    }
}

} // namespace detail

jclass dexoFindClass(const char* className) {
    if (className == nullptr) {
        return nullptr;
    }
    std::string slashed(className);
    for (char& c : slashed) {
        if (c == '.') {
            c = '/';
        }
    }
    JavaGuard guard(kLookupThreadName);
    JNIEnv* env = guard.env();
    if (env == nullptr) {
        return nullptr;
    }
    PendingExceptionScope pending(env);
    return env->FindClass(slashed.c_str());
}

jmethodID dexoGetStaticMethod(jclass clazz, const char* name, const char* signature) {
    if (clazz == nullptr || name == nullptr || signature == nullptr) {
        return nullptr;
    }
    JavaGuard guard(kLookupThreadName);
    JNIEnv* env = guard.env();
    if (env == nullptr) {
        return nullptr;
    }
    PendingExceptionScope pending(env);
    return env->GetStaticMethodID(clazz, name, signature);
}

jstring dexoCreateStringNative(JNIEnv* env, const char* text) {
    if (env == nullptr) {
        return nullptr;
    }
    if (text == nullptr) {
        text = "";
    }
    // Pure ASCII is also modified UTF-8, which NewStringUTF reads directly, faster than NewString
    // reads the same text widened. Anything else is decoded here and given as UTF-16: NewString
    // takes decoded text in well under half the time that NewStringUTF takes to decode it, and
    // only decoding here turns supplementary characters into surrogate pairs and ill-formed bytes
    // into U+FFFD.
    const std::size_t asciiLength = detail::asciiPrefixLength(text);
    if (text[asciiLength] == '\0' && asciiLength <= kMaxJavaStringLength) {
        return env->NewStringUTF(text);
    }
    return newJavaStringFromUtf8(env, text, asciiLength + std::strlen(text + asciiLength));
}

jstring dexoCreateStringFromUString(JNIEnv* env, const std::u16string& text) {
    if (env == nullptr) {
        return nullptr;
    }
    return newJavaString(env, text.data(), text.size());
}

} // namespace tavi
