/*
 * Starts one JVM for the whole test program and runs test code on threads that stand in different
 * relations to it. A global GoogleTest environment, registered during static initialisation, fills
 * g_vm when the test run begins, and the helpers below read that pointer. JNI lookups and calls go
 * through expectNoPendingException, which turns a Java exception into a test failure at the step
 * that raised it. JvmTest wraps a test in a local reference frame on the main thread, while
 * runOnThreadOfKind picks or creates a thread and hands it the test's function.
 */
#include "TaviTestHarness.h"

#include <exception>
#include <thread>
#include <vector>

namespace tavi_test {
namespace {

// Null until JvmEnvironment::SetUp succeeds. mainEnv tolerates null; envStatus and
// runOnThreadOfKind's attaching branch dereference it, so they need a running JVM.
JavaVM* g_vm = nullptr;

class JvmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        try {
            g_vm = velmora_bridge::test_support::createCheckedJvm(
                {"-XX:+UseSerialGC", "-XX:-UsePerfData", "-Xmx128m"});
        } catch (const std::exception& error) {
            // Becomes a fatal test failure instead of an exception leaving SetUp; g_vm then stays
            // null.
            FAIL() << error.what();
        }
    }
    // The JVM lives until the process ends, as in the host application.
};

// The initialiser runs before main, so the environment is registered before RUN_ALL_TESTS.
// GoogleTest owns the object and deletes it; the variable exists only to trigger the registration.
[[maybe_unused]] const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new JvmEnvironment);

// Returns a local reference that the caller must release, or null with a failure already recorded.
jclass findClassOrFail(JNIEnv* env, const char* name) {
    jclass found = env->FindClass(name);
    expectNoPendingException(env, name);
    return found;
}

} // namespace

JavaVM* javaVM() {
    return g_vm;
}

JNIEnv* mainEnv() {
    void* env = nullptr;
    if (g_vm == nullptr || g_vm->GetEnv(&env, JNI_VERSION_1_8) != JNI_OK) {
        return nullptr;
    }
    return static_cast<JNIEnv*>(env);
}

jint envStatus() {
    void* env = nullptr;
    return g_vm->GetEnv(&env, JNI_VERSION_1_8);
}

void expectNoPendingException(JNIEnv* env, const char* after) {
    if (auto pending = velmora_bridge::test_support::takePendingException(env)) {
        // Nonfatal, so the caller carries on after the report; a helper may go on with a null
        // result.
        ADD_FAILURE() << "Java exception pending after " << after << ": " << *pending;
    }
}

LocalRef<jthrowable> makeTestThrowable(JNIEnv* env, const char* message) {
    LocalRef<jclass> type(env, findClassOrFail(env, "java/lang/IllegalStateException"));
    jmethodID constructor = env->GetMethodID(type.get(), "<init>", "(Ljava/lang/String;)V");
    expectNoPendingException(env, "GetMethodID");
    LocalRef<jstring> text(env, env->NewStringUTF(message));
    expectNoPendingException(env, "NewStringUTF");
    jobject throwable = env->NewObject(type.get(), constructor, text.get());
    // The checks sit directly after the calls they name, because most JNI functions must not be
    // called while an exception is pending.
    expectNoPendingException(env, "NewObject");
    return LocalRef<jthrowable>(env, static_cast<jthrowable>(throwable));
}

namespace {

// JNI binds env to one thread, so this must be called with the calling thread's own env.
LocalRef<jobject> currentThread(JNIEnv* env) {
    LocalRef<jclass> type(env, findClassOrFail(env, "java/lang/Thread"));
    jmethodID method = env->GetStaticMethodID(type.get(), "currentThread", "()Ljava/lang/Thread;");
    expectNoPendingException(env, "GetStaticMethodID");
    jobject thread = env->CallStaticObjectMethod(type.get(), method);
    expectNoPendingException(env, "Thread.currentThread");
    return LocalRef<jobject>(env, thread);
}

} // namespace

std::string currentThreadName(JNIEnv* env) {
    LocalRef<jobject> thread = currentThread(env);
    LocalRef<jclass> type(env, findClassOrFail(env, "java/lang/Thread"));
    jmethodID method = env->GetMethodID(type.get(), "getName", "()Ljava/lang/String;");
    expectNoPendingException(env, "GetMethodID");
    LocalRef<jstring> name(env, static_cast<jstring>(env->CallObjectMethod(thread.get(), method)));
    expectNoPendingException(env, "Thread.getName");
    return velmora_bridge::test_support::modifiedUtf8(env, name.get());
}

bool currentThreadIsDaemon(JNIEnv* env) {
    LocalRef<jobject> thread = currentThread(env);
    LocalRef<jclass> type(env, findClassOrFail(env, "java/lang/Thread"));
    jmethodID method = env->GetMethodID(type.get(), "isDaemon", "()Z");
    expectNoPendingException(env, "GetMethodID");
    const jboolean daemon = env->CallBooleanMethod(thread.get(), method);
    expectNoPendingException(env, "Thread.isDaemon");
    return daemon == JNI_TRUE;
}

// Java counts the live threads in the caller's thread group and its subgroups, and calls the
// result an estimate; threads of other groups are missing from it.
jint activeThreadCount(JNIEnv* env) {
    LocalRef<jclass> type(env, findClassOrFail(env, "java/lang/Thread"));
    jmethodID method = env->GetStaticMethodID(type.get(), "activeCount", "()I");
    expectNoPendingException(env, "GetStaticMethodID");
    const jint count = env->CallStaticIntMethod(type.get(), method);
    expectNoPendingException(env, "Thread.activeCount");
    return count;
}

void runOnNativeThread(const std::function<void()>& function) {
    // Joining before returning lets the function capture the caller's locals by reference. An
    // exception that escapes the function ends the process, as in any std::thread.
    std::thread thread(function);
    thread.join();
}

const char* threadKindName(ThreadKind kind) {
    switch (kind) {
    case ThreadKind::JvmCreator:
        return "JvmCreator";
    case ThreadKind::AttachedByApplication:
        return "AttachedByApplication";
    case ThreadKind::AttachedByLibrary:
        return "AttachedByLibrary";
    case ThreadKind::Unattached:
        return "Unattached";
    }
    // Reached only for a value that is none of the enumerators. With no default label, compilers
    // can warn when a new kind lacks a case.
    return "?";
}

void runOnThreadOfKind(ThreadKind kind, const std::function<void()>& function) {
    switch (kind) {
    case ThreadKind::JvmCreator:
        // Runs on the calling thread, so this kind is true only if the caller is the main thread.
        function();
        return;
    case ThreadKind::AttachedByApplication:
        runOnNativeThread([&] {
            // The JNI struct takes a non-const char*, hence the cast. The null group puts the
            // thread in the JVM's main thread group.
            JavaVMAttachArgs arguments{JNI_VERSION_1_8, const_cast<char*>("application-thread"),
                                       nullptr};
            void* env = nullptr;
            // A fatal assertion returns only from this lambda: if attaching fails, the function is
            // skipped and the thread still ends and is joined.
            ASSERT_EQ(javaVM()->AttachCurrentThread(&env, &arguments), JNI_OK);
            function();
            // Checked before detaching, since afterwards the status would be JNI_EDETACHED
            // whatever the function did.
            EXPECT_EQ(envStatus(), JNI_OK) << "the library detached a thread it did not attach";
            javaVM()->DetachCurrentThread();
        });
        return;
    // Both kinds start the same way, and the assertion proves that the thread is unattached. They
    // differ only in whether the given function attaches it.
    case ThreadKind::AttachedByLibrary:
    case ThreadKind::Unattached:
        runOnNativeThread([&] {
            ASSERT_EQ(envStatus(), JNI_EDETACHED);
            function();
        });
        return;
    }
}

void JvmTest::SetUp() {
    env = mainEnv();
    ASSERT_NE(env, nullptr) << "no JVM";
    // Reserves room for at least 64 local references. Native code on the main thread has no Java
    // caller whose return would free them, so the frame keeps one test's references from piling up
    // into the next.
    ASSERT_EQ(env->PushLocalFrame(64), JNI_OK);
}

void JvmTest::TearDown() {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so env can be null here.
    if (env == nullptr) {
        return;
    }
    // Clearing the exception here charges it to this test and keeps it from reaching the next one
    // on the same thread.
    expectNoPendingException(env, "the test");
    env->PopLocalFrame(nullptr);
}

} // namespace tavi_test
