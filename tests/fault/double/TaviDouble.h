#ifndef VELMORA_BRIDGE_TESTS_FAULT_TAVI_DOUBLE_H
#define VELMORA_BRIDGE_TESTS_FAULT_TAVI_DOUBLE_H

// Control of the test double of the host's Java-interface library (libzqtavi.so). The double
// implements every declaration of tavi/tavi.h without a JVM: its JavaGuard hands out a fake JNIEnv
// per thread whose function table records each call, and it models just enough of Java (references,
// a pending exception per thread, the ServerPubSub methods) to check how the bridge uses them.
// It also defines the invocation interface's JNI_GetCreatedJavaVMs, which the bridge looks up
// itself: it always answers that the process runs no JVM, and its calls show in the trace, so that
// a scenario sees when the bridge looks for the JVM.
//
// What the double records, in one trace of lines, in call order: every tavi operation, every JNI
// call with its arguments and result, and the notes of the observer. References are written
// "<kind>#<number>" (class, global, string, throwable), numbered from 1 in order of creation;
// method IDs by their method's name.
//
// What the double reports as a violation (also written into the trace as "VIOLATION: ..."):
//  - a JNI call outside a JavaGuard that gave an environment, or with another thread's environment;
//  - a JNI call other than ExceptionOccurred, ExceptionCheck, ExceptionClear, ExceptionDescribe,
//    DeleteLocalRef and ReleaseStringUTFChars while a Java exception is pending, and a call of
//    dexoCreateStringNative or dexoCreateStringFromUString then (the host forbids it);
//  - a null class or method ID handed to dexoGetStaticMethod or to a JNI call;
//  - a reference that is unknown, deleted, of the wrong kind or another thread's local reference;
//  - NewGlobalRef outside a JVMShutdownGuard whose JVMRunning() said true;
//  - a local reference or string characters still held when the outermost guard of a thread
//    closes;
//  - safeGlobalRefDelete of a reference that was already released.
// A JNI function that the double does not provide aborts the process with a message naming it.
//
// Threads: every operation may be called from any thread. The programming functions take effect
// for the next matching call on any thread. The observer, the release hook and the characters hook
// are set while no other thread uses the double.

#include <jni.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavi_double {

// The host calls whose next use can be made to throw a C++ std::runtime_error.
enum class HostCall {
    FindClass,
    CreateStringNative,
    CreateStringFromUString,
    CallStaticVoidMethod,
    // The JavaGuard constructor, before it attaches anything.
    JavaGuard,
};

// How a throwable raised by a programmed Java exception answers when its text is read.
enum class ThrowableText {
    // toString gives "<class>: <message>" and its characters can be had.
    Readable,
    // toString itself raises a java.lang.RuntimeException.
    ToStringThrows,
    // toString gives null.
    ToStringNull,
    // GetStringUTFChars on the text gives null, with an OutOfMemoryError pending.
    CharsUnavailable,
};

// The next `count` JavaGuards opened hold no environment.
void withoutEnvironmentForNextGuards(int count);

// The `nth` next call (1 = the very next) of `call` throws std::runtime_error, whose text names
// the call ("programmed failure of dexoCreateStringNative", ...).
void throwFromHost(HostCall call, int nth = 1);

// The `nth` next call of `call` (CreateStringNative or CreateStringFromUString) gives null and
// leaves a java.lang.OutOfMemoryError pending, as when the JVM cannot make the string.
void failStringCreation(HostCall call, int nth = 1);

// The next dexoFindClass gives null and leaves a java.lang.NoClassDefFoundError pending.
void nextClassNotFound();

// dexoFindClass waits this long before it answers or throws (to make concurrent first calls meet).
void setFindClassDelay(std::chrono::milliseconds delay);

// What the JVMShutdownGuards opened from now on say (true from the start).
void setJvmRunning(bool running);

// The next NewGlobalRef gives null and leaves a java.lang.OutOfMemoryError pending.
void nextNewGlobalRefRaises();

// dexoGetStaticMethod finds no method of this name from now on: it gives null and, when no
// exception was pending, leaves a java.lang.NoSuchMethodError pending.
void setStaticMethodMissing(const std::string& name);

// The next static call of the named method ("initialize", "publish", "subscribe", "unsubscribe")
// returns with a java.lang.IllegalStateException pending, whose text behaves as `text` says. Its
// message is `message`, or "programmed failure of <method>" when that is empty.
void raiseAfterNextStaticCall(const std::string& method,
                              ThrowableText text = ThrowableText::Readable,
                              const std::string& message = std::string());

// From now on every static call of the named method, on any number of threads at once, returns
// with a java.lang.IllegalStateException pending whose text is readable and whose message is the
// call's first string argument (for publish, its channel). Takes no lock of the double.
void raiseAfterEveryStaticCall(const std::string& method);

// Makes a new java.lang.RuntimeException with the message the calling thread's pending exception,
// as the thread's own Java frames would leave it. Called inside a JavaGuard that gave an
// environment; that guard stands for the Java frames of a thread attached by the application, so
// the exception stays pending until the thread clears it or its outermost guard closes.
void raisePendingException(const std::string& message);

// The calling thread's pending exception, as an identity that stays the same for as long as that
// very throwable is pending (also when it was taken with ExceptionOccurred, cleared and thrown
// again with Throw), or null when none is pending.
const void* pendingException();

// What the observer is told: where it is called and the last static call of the calling thread
// inside the current guard (empty method when there was none).
struct ObservedCall {
    // "DeleteLocalRef", "~JavaGuard", or "CallStaticVoidMethod" (inside the static call itself).
    std::string event;
    std::string method;
    // The text of the call's first string argument and its boolean argument, if any.
    std::string channel;
    bool flag = false;
};

// Called after each DeleteLocalRef, at the start of each ~JavaGuard of a guard that had an
// environment, and inside each CallStaticVoidMethod of a known method, once its line is in the
// trace and before the method raises its programmed exception and returns: the place of the
// service's own code, from which it may call the bridge. Called on the calling thread; a
// non-empty result is written into the trace as "note: <result>". An empty function removes the
// observer.
void setObserver(std::function<std::string(const ObservedCall&)> observer);

// Called at the end of each GetStringUTFChars that gave characters, on the calling thread, as the
// last thing before the characters are returned (nothing of the double allocates after it). An
// empty function removes the hook.
void setAfterCharsHook(std::function<void()> hook);

// Called inside safeGlobalRefDelete, after the call has been recorded, with its argument.
void setReleaseHook(std::function<void(jobject)> hook);

// Whether calls are written into the trace (true from the start). Violations and counts are kept
// either way; without the trace the double's calls share no lock between threads, apart from the
// model of the Java subscriptions, a thread's first call and a violation.
void setTracing(bool tracing);

// The trace recorded since the last call, which is then emptied.
std::vector<std::string> takeTrace();

// Every violation recorded so far.
std::vector<std::string> violations();

// How often the named static method was called through CallStaticVoidMethod.
long staticCalls(const std::string& method);

// How often safeGlobalRefDelete was called, and its argument on the last call.
long releaseCalls();
jobject lastReleased();

// How often JNI_GetCreatedJavaVMs was called.
long javaVMLookups();

// The reference that the last successful NewGlobalRef gave, or null.
jobject lastGlobalRef();

// The trace's name of a reference ("global#2", "null").
std::string describe(jobject reference);

// The Java side as the double's ServerPubSub sees it: which channels its subscribe and
// unsubscribe calls left subscribed, and every inconsistency seen by them: a subscribe of a
// channel that Java holds already, an unsubscribe of a channel that it does not hold or with
// another flag than the one subscribed, and two such calls running at the same time.
std::vector<std::string> javaSubscriptions();
std::vector<std::string> javaInconsistencies();

} // namespace tavi_double

#endif
