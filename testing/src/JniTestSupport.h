#ifndef VELMORA_BRIDGE_TESTING_JNI_TEST_SUPPORT_H
#define VELMORA_BRIDGE_TESTING_JNI_TEST_SUPPORT_H

// JNI helpers for tests that run inside a real JVM. Each makes its JNI calls on the calling
// thread, which must be attached, and leaves no local reference behind unless it returns one; a
// Java exception that one of its own calls raises is cleared and thrown on as JavaError.

#include <jni.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora_bridge::test_support {

// A Java exception raised by one of the helpers' own calls, with the throwable's toString().
class JavaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owns one local reference of the given environment; deletes it at the end of its scope.
template <typename T> class LocalRef {
public:
    LocalRef(JNIEnv* env, T reference) : m_env(env), m_reference(reference) {}
    ~LocalRef() {
        if (m_reference != nullptr) {
            m_env->DeleteLocalRef(m_reference);
        }
    }
    LocalRef(LocalRef&& other) noexcept
        : m_env(other.m_env), m_reference(std::exchange(other.m_reference, nullptr)) {}
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    LocalRef& operator=(LocalRef&&) = delete;

    T get() const { return m_reference; }

private:
    JNIEnv* m_env;
    T m_reference;
};

// Every local reference made inside the scope is freed when it ends. Throws JavaError when the
// frame cannot be pushed.
class LocalFrame {
public:
    explicit LocalFrame(JNIEnv* env, jint capacity = 16);
    ~LocalFrame();

    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

private:
    JNIEnv* m_env;
};

// Creates the process's JVM on the calling thread, which stays attached, with exactly `options`;
// unrecognized options are an error. Throws std::runtime_error when the JVM cannot be created.
JavaVM* createJvmWithOptions(const std::vector<std::string>& options);

// As createJvmWithOptions, with -Xcheck:jni before `options`.
JavaVM* createCheckedJvm(const std::vector<std::string>& options);

// The calling thread's environment; throws std::runtime_error when there is no JVM or the thread
// is not attached.
JNIEnv* attachedEnv();

// The process's JVM, or null when none was created.
JavaVM* createdJvm();

// The calling thread's environment, or null when there is no JVM or the thread is not attached.
JNIEnv* currentEnvOrNull();

// Takes the pending Java exception, if any: clears it and returns its toString(); std::nullopt
// when none was pending.
std::optional<std::string> takePendingException(JNIEnv* env);

// The helpers' one place to decide about a Java exception after their own calls: takes it and
// throws JavaError with `what` and its toString().
void throwIfJavaException(JNIEnv* env, const char* what);

// A global reference to `local` (a jclass, a jthrowable, ...), or a JavaError naming `what` when
// none can be made.
template <typename Ref> Ref globalOrThrow(JNIEnv* env, Ref local, const std::string& what) {
    auto global = static_cast<Ref>(env->NewGlobalRef(local));
    if (global == nullptr) {
        throwIfJavaException(env, "NewGlobalRef");
        throw JavaError("no global reference to " + what);
    }
    return global;
}

// Runs `work` on a new native thread that attaches itself to the JVM (as the application's own
// threads do, so the thread counts as attached by the application) under the given name, and
// detaches it afterwards, clearing whatever `work` left pending; waits for it and throws on what
// `work` threw. `work` gets the thread's environment.
void runOnApplicationThread(const char* name, const std::function<void(JNIEnv*)>& work);

// Owns a global reference to an exception of the caller's, which a test makes pending before a
// facade call to tell afterwards whether that very object is pending again. Keeps no environment:
// each member uses the calling thread's, and the destructor leaks the reference when the thread is
// not attached or the JVM is gone.
class CallersException {
public:
    // A new java.lang.RuntimeException with the given message, not thrown. Throws JavaError when
    // it cannot be made.
    CallersException(JNIEnv* env, const std::string& message);
    // The given throwable, of which the caller keeps its own reference.
    CallersException(JNIEnv* env, jthrowable throwable);
    // May run while an exception is pending (DeleteGlobalRef may).
    ~CallersException();

    CallersException(const CallersException&) = delete;
    CallersException& operator=(const CallersException&) = delete;

    // Makes it the calling thread's pending exception.
    void raise() const;
    jthrowable get() const { return m_throwable; }

private:
    jthrowable m_throwable;
};

// The pending Java exception as a new local reference, cleared; null when none was pending.
jthrowable takePendingThrowable(JNIEnv* env);

// The toString() of the throwable.
std::string throwableText(JNIEnv* env, jthrowable throwable);

// The toString() of each exception that getSuppressed() gives for the throwable, in order.
std::vector<std::string> suppressedTexts(JNIEnv* env, jthrowable throwable);

// What is pending after a call: "nothing", "the caller's exception" (the very object, by
// IsSameObject) or "another exception: <toString()>", and the texts of the exceptions suppressed by
// it.
struct PendingAfterwards {
    std::string pending;
    std::vector<std::string> suppressed;

    bool operator==(const PendingAfterwards& other) const {
        return pending == other.pending && suppressed == other.suppressed;
    }
};

// Writes it for a failure message (GoogleTest finds it by its name).
void PrintTo(const PendingAfterwards& afterwards, std::ostream* out);

// What is pending on the calling thread, compared with the caller's exception; takes it, so that
// nothing is pending after.
PendingAfterwards takePendingAfterwards(JNIEnv* env, const CallersException& callers);

// The text of each element of a Java object array, in order: each element read as an Element,
// turned into text by toText(env, element) and its local reference deleted at once.
template <typename Element, typename ToText>
std::vector<std::string> arrayTexts(JNIEnv* env, jobjectArray array, ToText toText) {
    std::vector<std::string> texts;
    const jsize count = env->GetArrayLength(array);
    for (jsize i = 0; i < count; ++i) {
        auto element = static_cast<Element>(env->GetObjectArrayElement(array, i));
        throwIfJavaException(env, "GetObjectArrayElement");
        texts.push_back(toText(env, element));
        env->DeleteLocalRef(element);
    }
    return texts;
}

// The UTF-16 units of a Java string, read with GetStringLength and GetStringRegion, exactly as
// Java holds them (lone surrogates included).
std::u16string javaStringUnits(JNIEnv* env, jstring text);

// The modified UTF-8 of a Java string as GetStringUTFChars gives it; "null" for a null string.
std::string modifiedUtf8(JNIEnv* env, jstring text);

// UTF-16 units written for a failure message: printable ASCII as is, every other unit as \uXXXX
// (a backslash and a double quote too), so that lone surrogates and control characters show.
std::string describeUnits(const std::u16string& units);

} // namespace velmora_bridge::test_support

#endif
