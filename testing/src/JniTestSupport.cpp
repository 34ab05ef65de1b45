/*
 * Helpers that let native test code start a JVM, run work on attached threads and turn Java
 * exceptions and strings into C++ values. After a JNI call that may raise, throwIfJavaException
 * moves the pending exception into a JavaError by way of takePendingException, so the next JNI
 * call starts with none pending. Local references mostly live in a LocalFrame, and what must
 * outlive it leaves as a C++ copy or a global reference. For checks around a call,
 * CallersException makes a known throwable pending and takePendingAfterwards compares what is
 * pending later with that object.
 */
#include "JniTestSupport.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace velmora_bridge::test_support {

// When this throws, the destructor does not run, so a frame that was never pushed is not popped.
LocalFrame::LocalFrame(JNIEnv* env, jint capacity) : m_env(env) {
    if (m_env->PushLocalFrame(capacity) != JNI_OK) {
        // The JVM is out of memory; its OutOfMemoryError says nothing more than this.
        m_env->ExceptionClear();
        throw JavaError("PushLocalFrame failed");
    }
}

LocalFrame::~LocalFrame() {
    // Null means that no reference is carried out into the outer frame. The JNI allows this call
    // while an exception is pending.
    m_env->PopLocalFrame(nullptr);
}

JavaVM* createCheckedJvm(const std::vector<std::string>& options) {
    std::vector<std::string> texts = {"-Xcheck:jni"};
    texts.insert(texts.end(), options.begin(), options.end());
    return createJvmWithOptions(texts);
}

// Unrecognized options are refused, so a JVM that does not know one of them, the one added here
// included, fails to start.
JavaVM* createJvmWithOptions(const std::vector<std::string>& options) {
    // Native access allowed up front: newer JDKs warn about it otherwise, and the warning would be
    // taken for a JNI warning. JavaVMOption takes the texts as char*.
    std::vector<std::string> texts = {"--enable-native-access=ALL-UNNAMED"};
    texts.insert(texts.end(), options.begin(), options.end());
    std::vector<JavaVMOption> jvmOptions;
    // Each entry points into a string of `texts`, which therefore must not change or go away
    // before JNI_CreateJavaVM returns.
    for (std::string& text : texts) {
        jvmOptions.push_back(JavaVMOption{text.data(), nullptr});
    }
    JavaVMInitArgs arguments{};
    arguments.version = JNI_VERSION_1_8;
    arguments.nOptions = static_cast<jint>(jvmOptions.size());
    arguments.options = jvmOptions.data();
    arguments.ignoreUnrecognized = JNI_FALSE;

    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    const jint result = JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &arguments);
    if (result != JNI_OK) {
        throw std::runtime_error("JNI_CreateJavaVM failed with " + std::to_string(result));
    }
    return vm;
}

JavaVM* createdJvm() {
    JavaVM* vm = nullptr;
    jsize count = 0;
    if (JNI_GetCreatedJavaVMs(&vm, 1, &count) != JNI_OK || count == 0) {
        return nullptr;
    }
    return vm;
}

JNIEnv* attachedEnv() {
    JavaVM* vm = createdJvm();
    if (vm == nullptr) {
        throw std::runtime_error("no JVM in the process");
    }
    JNIEnv* env = nullptr;
    // GetEnv only reports the environment and never attaches, so a thread that is not attached
    // fails here.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10) != JNI_OK) {
        throw std::runtime_error("the calling thread is not attached to the JVM");
    }
    return env;
}

JNIEnv* currentEnvOrNull() {
    JavaVM* vm = createdJvm();
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10) != JNI_OK) {
        return nullptr;
    }
    return env;
}

// The exception is cleared before toString is looked up and called, because the JNI forbids most
// calls while one is pending.
std::optional<std::string> takePendingException(JNIEnv* env) {
    if (!env->ExceptionCheck()) {
        return std::nullopt;
    }
    // A local frame may be pushed while an exception is pending; the throwable lives in it.
    LocalFrame frame(env);
    jthrowable throwable = env->ExceptionOccurred();
    env->ExceptionClear();
    jclass clazz = env->GetObjectClass(throwable);
    jmethodID toString = env->GetMethodID(clazz, "toString", "()Ljava/lang/String;");
    // Stays as the result when toString cannot be found or itself throws.
    std::string text = "<toString failed>";
    if (toString != nullptr) {
        auto javaText = static_cast<jstring>(env->CallObjectMethod(throwable, toString));
        if (!env->ExceptionCheck()) {
            text = modifiedUtf8(env, javaText);
        }
    }
    // Clears what the lookup, toString or the reading of its text may have raised, so nothing is
    // pending on return.
    env->ExceptionClear();
    return text;
}

void throwIfJavaException(JNIEnv* env, const char* what) {
    if (auto text = takePendingException(env)) {
        throw JavaError(std::string(what) + ": " + *text);
    }
}

void runOnApplicationThread(const char* name, const std::function<void(JNIEnv*)>& work) {
    JavaVM* vm = createdJvm();
    if (vm == nullptr) {
        throw std::runtime_error("no JVM in the process");
    }
    std::exception_ptr failure;
    // A C++ exception that left the thread's function would end the process, so it is carried out
    // in `failure`. join() orders that write before the read below.
    std::thread([&] {
        JNIEnv* env = nullptr;
        JavaVMAttachArgs arguments{JNI_VERSION_10, const_cast<char*>(name), nullptr};
        if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &arguments) != JNI_OK) {
            failure = std::make_exception_ptr(std::runtime_error("AttachCurrentThread failed"));
            return;
        }
        try {
            work(env);
        } catch (...) {
            failure = std::current_exception();
        }
        // A Java exception left pending is dropped here without notice to the caller; only what
        // `work` throws in C++ is passed on.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
        vm->DetachCurrentThread();
    }).join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

namespace {

// The frame frees the class, the text and the local exception on return; the global reference
// survives it and belongs to the caller.
jthrowable newRuntimeException(JNIEnv* env, const std::string& message) {
    LocalFrame frame(env);
    jclass clazz = env->FindClass("java/lang/RuntimeException");
    throwIfJavaException(env, "RuntimeException");
    jmethodID constructor = env->GetMethodID(clazz, "<init>", "(Ljava/lang/String;)V");
    throwIfJavaException(env, "RuntimeException(String)");
    jstring text = env->NewStringUTF(message.c_str());
    throwIfJavaException(env, "NewStringUTF");
    jobject exception = env->NewObject(clazz, constructor, text);
    throwIfJavaException(env, "new RuntimeException");
    return globalOrThrow(env, static_cast<jthrowable>(exception), "the exception");
}

} // namespace

CallersException::CallersException(JNIEnv* env, const std::string& message)
    : m_throwable(newRuntimeException(env, message)) {}

CallersException::CallersException(JNIEnv* env, jthrowable throwable)
    : m_throwable(globalOrThrow(env, throwable, "the exception")) {}

CallersException::~CallersException() {
    if (JNIEnv* env = currentEnvOrNull()) {
        env->DeleteGlobalRef(m_throwable);
    }
}

void CallersException::raise() const {
    // Throws the held object itself, not a copy, which is what lets takePendingAfterwards
    // recognise it by identity.
    attachedEnv()->Throw(m_throwable);
}

// The local reference stays valid after the clearing; the caller frees it, or a frame of the
// caller's does.
jthrowable takePendingThrowable(JNIEnv* env) {
    jthrowable pending = env->ExceptionOccurred();
    if (pending != nullptr) {
        env->ExceptionClear();
    }
    return pending;
}

namespace {

// Calls the Throwable method, which takes no argument and returns an object, on the throwable;
// the result and the class's reference live in the caller's local frame.
jobject callThrowableMethod(JNIEnv* env, jthrowable throwable, const char* name,
                            const char* signature) {
    // The method is looked up on Throwable, yet CallObjectMethod dispatches on the object's own
    // class, so an overridden toString is the one that runs.
    jclass clazz = env->FindClass("java/lang/Throwable");
    throwIfJavaException(env, "Throwable");
    jmethodID method = env->GetMethodID(clazz, name, signature);
    throwIfJavaException(env, name);
    jobject result = env->CallObjectMethod(throwable, method);
    throwIfJavaException(env, name);
    return result;
}

} // namespace

std::string throwableText(JNIEnv* env, jthrowable throwable) {
    LocalFrame frame(env);
    auto text = static_cast<jstring>(
        callThrowableMethod(env, throwable, "toString", "()Ljava/lang/String;"));
    return modifiedUtf8(env, text);
}

// arrayTexts deletes each element once its text is taken, so a long array does not fill the frame.
std::vector<std::string> suppressedTexts(JNIEnv* env, jthrowable throwable) {
    LocalFrame frame(env);
    auto suppressed = static_cast<jobjectArray>(
        callThrowableMethod(env, throwable, "getSuppressed", "()[Ljava/lang/Throwable;"));
    return arrayTexts<jthrowable>(env, suppressed, throwableText);
}

// Prints, for example: nothing, suppressing 0. Each suppressed text follows in square brackets.
void PrintTo(const PendingAfterwards& afterwards, std::ostream* out) {
    *out << afterwards.pending << ", suppressing " << afterwards.suppressed.size();
    for (const std::string& text : afterwards.suppressed) {
        *out << " [" << text << "]";
    }
}

PendingAfterwards takePendingAfterwards(JNIEnv* env, const CallersException& callers) {
    jthrowable pending = takePendingThrowable(env);
    if (pending == nullptr) {
        return {"nothing", {}};
    }
    // Deletes the reference also when one of the calls below throws JavaError.
    LocalRef<jthrowable> owned(env, pending);
    PendingAfterwards afterwards;
    // References to one object may differ in value, as this local and the caller's global one do,
    // so IsSameObject has to compare them.
    afterwards.pending = env->IsSameObject(pending, callers.get()) == JNI_TRUE
                             ? "the caller's exception"
                             : "another exception: " + throwableText(env, pending);
    afterwards.suppressed = suppressedTexts(env, pending);
    return afterwards;
}

// `text` must not be null, unlike for modifiedUtf8. The region is copied straight into the
// string's own buffer, so there is nothing to release.
std::u16string javaStringUnits(JNIEnv* env, jstring text) {
    const jsize length = env->GetStringLength(text);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(units.data()));
    throwIfJavaException(env, "GetStringRegion");
    return units;
}

std::string modifiedUtf8(JNIEnv* env, jstring text) {
    if (text == nullptr) {
        return "null";
    }
    const char* chars = env->GetStringUTFChars(text, nullptr);
    // Null means that the JVM could not provide the characters; its pending error is cleared and a
    // placeholder returned.
    if (chars == nullptr) {
        env->ExceptionClear();
        return "<no characters>";
    }
    // Copying up to the first zero byte loses nothing, since modified UTF-8 writes U+0000 as C0
    // 80. The copy must come before the release.
    std::string result(chars);
    env->ReleaseStringUTFChars(text, chars);
    return result;
}

std::string describeUnits(const std::u16string& units) {
    std::string text;
    for (char16_t unit : units) {
        if (unit >= 0x20 && unit < 0x7F && unit != u'\\' && unit != u'"') {
            text.push_back(static_cast<char>(unit));
        } else {
            // Room for the backslash, the u, four hex digits and the terminator, seven in all; a
            // 16-bit unit never needs more digits.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
            text += escape;
        }
    }
    return text;
}

} // namespace velmora_bridge::test_support
