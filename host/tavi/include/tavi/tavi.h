#ifndef TAVI_TAVI_H
#define TAVI_TAVI_H

// The host application's Java-interface library: the JNI environment of the calling thread, a JVM
// shutdown guard, class and static method lookup, Java strings, reference logging and safe release
// of global references. It never creates a JVM; it works with the one the process runs.

#include <jni.h>

#include <string>

#define TAVI_EXPORT __attribute__((visibility("default")))

namespace tavi {

// The calling thread's JNI environment for the life of the guard, or null when the process runs no
// JVM. A thread that is not attached is attached once, as a daemon thread with the given name, and
// stays attached until the thread ends. Guards nest.
//
// When the outermost guard of a thread that this library attached closes with a Java exception
// pending, the exception is described and cleared (no Java frame will ever see it). On a thread
// that was attached by someone else, a pending exception is left for that thread's caller.
class TAVI_EXPORT JavaGuard {
public:
    explicit JavaGuard(const char* threadName);
    ~JavaGuard();

    JavaGuard(const JavaGuard&) = delete;
    JavaGuard& operator=(const JavaGuard&) = delete;

    // The environment, or null when Java is not available; then the caller makes no JNI call.
    JNIEnv* env() const { return m_env; }

private:
    JNIEnv* m_env;
};

// JVMRunning() is true while a JVM exists in the process and has not been destroyed.
class TAVI_EXPORT JVMShutdownGuard {
public:
    JVMShutdownGuard();
    ~JVMShutdownGuard();

    JVMShutdownGuard(const JVMShutdownGuard&) = delete;
    JVMShutdownGuard& operator=(const JVMShutdownGuard&) = delete;

    bool JVMRunning() const { return m_running; }

private:
    bool m_running;
};

// Logs a reference operation: one line on standard error when the environment variable TAVI_LOG
// is set, nothing otherwise.
TAVI_EXPORT void logHelper(std::string operation, jobject reference);

namespace detail {

// Releases a global reference. Null does nothing. Safe at any time, process exit included: when the
// JVM is gone or the calling thread is not attached, the reference is left to die with the process.
TAVI_EXPORT void safeGlobalRefDelete(jobject globalReference);

} // namespace detail

// The class with the given dotted name ("a.b.C"), as a local reference, or null with the JVM's
// error pending when it is not found (or null without error when there is no JVM).
TAVI_EXPORT jclass dexoFindClass(const char* className);

// The static method's ID, or null. May be called while a Java exception is pending: that exception
// is set aside for the lookup and restored afterwards.
TAVI_EXPORT jmethodID dexoGetStaticMethod(jclass clazz, const char* name, const char* signature);

// A new Java string (a local reference the caller deletes) from zero-terminated UTF-8 text. Each
// invalid or truncated UTF-8 sequence becomes U+FFFD; characters outside the BMP become surrogate
// pairs.
TAVI_EXPORT jstring dexoCreateStringNative(JNIEnv* env, const char* text);

// A new Java string (a local reference the caller deletes) holding the given UTF-16 code units.
TAVI_EXPORT jstring dexoCreateStringFromUString(JNIEnv* env, const std::u16string& text);

} // namespace tavi

#endif
