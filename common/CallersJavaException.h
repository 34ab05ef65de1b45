#ifndef VELMORA_BRIDGE_COMMON_CALLERS_JAVA_EXCEPTION_H
#define VELMORA_BRIDGE_COMMON_CALLERS_JAVA_EXCEPTION_H

// The Java exception that a caller had pending when it called a companion library, set aside for
// the call and pending again, the very same object, when the call ends: JNI forbids most calls
// while an exception is pending, and the caller's Java frames must still see theirs afterwards.
// Compiled into each library that includes it; never installed.

#include <jni.h>

namespace velmora_bridge::common {

class CallersJavaException {
public:
    // Takes the pending exception, if any, off the thread for the object's life.
    explicit CallersJavaException(JNIEnv* env) noexcept : m_env(env) {
        if (m_env->ExceptionCheck()) {
            m_throwable = m_env->ExceptionOccurred();
            m_env->ExceptionClear();
        }
    }
    // Makes the caller's exception pending again; the library's own calls have cleared theirs.
    ~CallersJavaException() {
        if (m_throwable != nullptr) {
            m_env->Throw(m_throwable);
            m_env->DeleteLocalRef(m_throwable);
        }
    }
    CallersJavaException(const CallersJavaException&) = delete;
    CallersJavaException& operator=(const CallersJavaException&) = delete;

    // The exception that was pending when the call began, or null.
    jthrowable get() const noexcept { return m_throwable; }

    // Keeps the caller's exception from being pending again at the end of the call.
    void drop() noexcept {
        if (m_throwable != nullptr) {
            m_env->DeleteLocalRef(m_throwable);
            m_throwable = nullptr;
        }
    }

private:
    JNIEnv* m_env;
    jthrowable m_throwable = nullptr;
};

} // namespace velmora_bridge::common

#endif
