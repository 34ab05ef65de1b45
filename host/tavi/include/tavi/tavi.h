#ifndef TAVI_TAVI_H
#define TAVI_TAVI_H

// The host application's Java-interface library: the JNI environment of the calling thread, a JVM
// shutdown guard, class and static method lookup, Java strings, reference logging and safe release
// of global references. It never creates a JVM and does not link libjvm.so; it works with the one
// JVM that the process runs, found with JNI_GetCreatedJavaVMs. Without a JVM every operation
// makes no JNI call and gives null (or false). All operations may be called from any thread.

#include <jni.h>

#include <string>

#define TAVI_EXPORT __attribute__((visibility("default")))

namespace tavi {

// The calling thread's JNI environment for the life of the guard, or null when the process runs no
// JVM or the thread cannot be attached (a JVM-internal thread, a thread in its final clean-up).
// A thread that is not attached is attached once, as a daemon thread with the given name, and
// stays attached until the thread ends. A null name lets the JVM name the thread.
//
// Guards nest: a guard opened inside another on the same thread shares the outer guard's
// environment, so the thread must stay attached while a guard is open. Between guards the
// application may detach the thread, even one that this library attached: the next guard finds
// that out and attaches it again. The JVM is found once and then kept; after DestroyJavaVM every
// guard gives null, on every thread.
//
// When the outermost guard of a thread that this library attached closes with a Java exception
// pending, the exception is described and cleared (no Java frame will ever see it). On a thread
// that was attached by someone else, a pending exception is left for that thread's caller.
//
// The guard does not manage local references: those made on a thread that this library attached
// live until they are deleted or the thread ends. A guard is opened and closed on the same thread.
// A thread that this library attached is detached when it ends, if the JVM still runs then.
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

// JVMRunning() is true while a JVM exists in the process and has not been destroyed, as seen when
// the guard was opened. The guard does not hold off the JVM's shutdown and does not attach the
// calling thread.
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

// Logs a reference operation: one line "tavi: <operation> <reference as a pointer>" on standard
// error when the environment variable TAVI_LOG is set (to any value, the empty one included),
// nothing otherwise.
TAVI_EXPORT void logHelper(std::string operation, jobject reference);

namespace detail {

// Releases a global reference. Null does nothing. Safe at any time, process exit included: the
// reference is deleted only when the JVM runs and the calling thread is already attached to it.
// When the JVM is gone or the calling thread is not attached (a native thread, or the JVM's own VM
// thread that runs the exit handlers after System.exit) the reference is left to die with the JVM
// or the process; this function never attaches a thread. May be called with an exception pending.
TAVI_EXPORT void safeGlobalRefDelete(jobject globalReference);

} // namespace detail

// The class with the given dotted name ("a.b.C", nested classes as "a.b.C$D"), as a local
// reference of the calling thread's environment, or null with the JVM's error
// (NoClassDefFoundError) pending when it is not found, or null without error when there is no JVM
// or the name is null. On a thread that the JVM did not start only the system class loader is
// searched. A Java exception pending before the call is set aside for the lookup and restored
// afterwards; the lookup's own error is then dropped. Called outside any JavaGuard on an unattached
// thread, it attaches the thread like a guard would, and that guard's closing rule applies.
TAVI_EXPORT jclass dexoFindClass(const char* className);

// The static method's ID, or null. A null class, name or signature gives null without any JNI call.
// With no exception pending before the call, a failed lookup leaves its NoSuchMethodError pending.
// May be called while a Java exception is pending: that exception is set aside for the lookup and
// restored afterwards, and the lookup's own error is dropped. The thread rules are those of
// dexoFindClass.
TAVI_EXPORT jmethodID dexoGetStaticMethod(jclass clazz, const char* name, const char* signature);

// A new Java string (a local reference the caller deletes) from zero-terminated UTF-8 text. Each
// invalid or truncated UTF-8 sequence becomes U+FFFD (one per maximal ill-formed subpart, as the
// Unicode standard recommends); characters outside the BMP become surrogate pairs. Null text is
// taken as empty; a null environment gives null. Null with the JVM's OutOfMemoryError pending
// when the string cannot be made. As for JNI's own string functions, no Java exception may be
// pending at the call: the check would cost a JVM transition on every string of every message.
// Pure ASCII is checked in one scan and given to NewStringUTF; other text is measured and then
// decoded in one pass, up to 2 KiB without allocating, longer texts into memory that is freed
// before the return (std::bad_alloc passes through when it cannot be had).
TAVI_EXPORT jstring dexoCreateStringNative(JNIEnv* env, const char* text);

// A new Java string (a local reference the caller deletes) holding the given UTF-16 code units
// exactly, U+0000 and unpaired surrogates included. Otherwise as dexoCreateStringNative.
TAVI_EXPORT jstring dexoCreateStringFromUString(JNIEnv* env, const std::u16string& text);

} // namespace tavi

#endif
