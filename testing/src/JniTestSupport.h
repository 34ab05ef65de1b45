#ifndef VELMORA_BRIDGE_TESTING_JNI_TEST_SUPPORT_H
#define VELMORA_BRIDGE_TESTING_JNI_TEST_SUPPORT_H

// JNI helpers for tests that run inside a real JVM. Each makes its JNI calls on the calling
// thread, which must be attached, and leaves no local reference behind; a Java exception that one
// of its own calls raises is cleared and thrown on as JavaError.

#include <jni.h>

#include <optional>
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

// Takes the pending Java exception, if any: clears it and returns its toString(); std::nullopt
// when none was pending.
std::optional<std::string> takePendingException(JNIEnv* env);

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
