#ifndef TAVI_TESTS_TAVI_TEST_HARNESS_H
#define TAVI_TESTS_TAVI_TEST_HARNESS_H

// The harness of the host stand-in's own tests: the one JVM of the test program, created by a
// global test environment with -Xcheck:jni on the main thread (the thread that runs the tests), and
// small JNI helpers for the tests.

#include <jni.h>

#include "JniTestSupport.h"
#include "StderrCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavi_test {

JavaVM* javaVM();

// The environment of the main thread, which created the JVM and so is attached by it.
JNIEnv* mainEnv();

// The result of GetEnv on the calling thread: JNI_OK when attached, JNI_EDETACHED otherwise.
jint envStatus();

using velmora_bridge::test_support::javaStringUnits;
using velmora_bridge::test_support::LocalRef;

// Fails the current test, naming and clearing the exception, if one is pending.
void expectNoPendingException(JNIEnv* env, const char* after);

// A new java.lang.IllegalStateException with the given message (not thrown).
LocalRef<jthrowable> makeTestThrowable(JNIEnv* env, const char* message);

// Thread.currentThread().getName(), Thread.currentThread().isDaemon(), Thread.activeCount().
std::string currentThreadName(JNIEnv* env);
bool currentThreadIsDaemon(JNIEnv* env);
jint activeThreadCount(JNIEnv* env);

// Runs the function on a new native thread, which starts unattached, and waits for it to end.
void runOnNativeThread(const std::function<void()>& function);

// How a thread came to be attached to the JVM, for tests that depend on it.
enum class ThreadKind {
    JvmCreator,            // the main thread, which created the JVM
    AttachedByApplication, // a native thread that attached itself before using the library
    AttachedByLibrary,     // a native thread that the library's JavaGuard attaches
    Unattached,            // a native thread that nobody attaches
};
const char* threadKindName(ThreadKind kind);

// Runs the function on a thread of the given kind; for AttachedByApplication the thread attaches
// itself before and detaches itself after. The function opens its own guards.
void runOnThreadOfKind(ThreadKind kind, const std::function<void()>& function);

// Base of the tests that run on the main thread: a local frame around each test, and no Java
// exception may be left pending.
class JvmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    JNIEnv* env = nullptr;
};

} // namespace tavi_test

#endif
