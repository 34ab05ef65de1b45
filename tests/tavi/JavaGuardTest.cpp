// The calling thread's environment: attaching, nesting, the closing rule for pending exceptions,
// detaching at thread end, and the shutdown guard.

#include "TaviTestHarness.h"

#include <tavi/tavi.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tavi_test {
namespace {

TEST(JavaGuard, AttachesAnUnattachedThreadOnceAsANamedDaemon) {
    runOnThreadOfKind(ThreadKind::AttachedByLibrary, [] {
        JNIEnv* firstEnv = nullptr;
        jobject firstThread = nullptr; // a global reference to the first guard's Thread
        for (int i = 0; i < 50; ++i) {
            tavi::JavaGuard guard("tavi-test-worker");
            JNIEnv* env = guard.env();
            ASSERT_NE(env, nullptr);
            LocalRef<jclass> threadClass(env, env->FindClass("java/lang/Thread"));
            jmethodID current =
                env->GetStaticMethodID(threadClass.get(), "currentThread", "()Ljava/lang/Thread;");
            LocalRef<jobject> thread(env, env->CallStaticObjectMethod(threadClass.get(), current));
            expectNoPendingException(env, "Thread.currentThread");
            if (i == 0) {
                firstEnv = env;
                firstThread = env->NewGlobalRef(thread.get());
                EXPECT_TRUE(currentThreadIsDaemon(env));
            }
            EXPECT_EQ(env, firstEnv);
            EXPECT_TRUE(env->IsSameObject(thread.get(), firstThread)) << "attached again";
            EXPECT_EQ(currentThreadName(env), "tavi-test-worker");
        }
        EXPECT_EQ(envStatus(), JNI_OK) << "the thread should stay attached until it ends";
        tavi::JavaGuard guard("tavi-test-worker");
        guard.env()->DeleteGlobalRef(firstThread);
    });
}

TEST(JavaGuard, NestedGuardsShareOneEnvironment) {
    for (ThreadKind kind : {ThreadKind::JvmCreator, ThreadKind::AttachedByApplication,
                            ThreadKind::AttachedByLibrary}) {
        SCOPED_TRACE(threadKindName(kind));
        runOnThreadOfKind(kind, [] {
            tavi::JavaGuard outer("tavi-nested");
            ASSERT_NE(outer.env(), nullptr);
            {
                tavi::JavaGuard inner("tavi-nested-inner");
                EXPECT_EQ(inner.env(), outer.env());
                tavi::JavaGuard innermost(nullptr);
                EXPECT_EQ(innermost.env(), outer.env());
            }
            // The outer guard's environment is still usable after the inner ones closed.
            LocalRef<jclass> found(outer.env(), outer.env()->FindClass("java/lang/Object"));
            expectNoPendingException(outer.env(), "FindClass");
            EXPECT_NE(found.get(), nullptr);
        });
    }
}

// The application may detach a thread that a guard attached: the next guard does not take the
// thread for attached because it attached it once, but finds it detached and attaches it again.
TEST(JavaGuard, ThreadDetachedByTheApplicationIsAttachedAgain) {
    runOnNativeThread([] {
        {
            tavi::JavaGuard guard("tavi-detached");
            ASSERT_NE(guard.env(), nullptr);
        }
        ASSERT_EQ(javaVM()->DetachCurrentThread(), JNI_OK);
        ASSERT_EQ(envStatus(), JNI_EDETACHED);
        tavi::JavaGuard guard("tavi-attached-again");
        JNIEnv* env = guard.env();
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(envStatus(), JNI_OK);
        EXPECT_EQ(currentThreadName(env), "tavi-attached-again");
        LocalRef<jclass> found(env, env->FindClass("java/lang/Object"));
        expectNoPendingException(env, "FindClass");
        EXPECT_NE(found.get(), nullptr);
    });
}

TEST(JavaGuard, MainThreadGetsTheEnvironmentItAlreadyHas) {
    tavi::JavaGuard guard("tavi-main");
    EXPECT_EQ(guard.env(), mainEnv());
    EXPECT_EQ(currentThreadName(guard.env()), "main");
}

// The live thread count comes back to its start after many short-lived native threads, each
// attached by its one guard: each thread is detached when it ends, not left behind.
TEST(JavaGuard, ShortLivedThreadsAreDetachedWhenTheyEnd) {
    const jint start = activeThreadCount(mainEnv());
    constexpr int kThreads = 100;
    std::vector<jint> seen(kThreads, -1);
    for (int i = 0; i < kThreads; ++i) {
        runOnNativeThread([&seen, i] {
            tavi::JavaGuard guard("tavi-short-lived");
            ASSERT_NE(guard.env(), nullptr);
            seen[i] = activeThreadCount(guard.env());
        });
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], start + 1) << "thread " << i;
    }
    // Detaching completes before the thread ends; the deadline only guards against a slow JVM.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (activeThreadCount(mainEnv()) != start && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(activeThreadCount(mainEnv()), start);
}

struct PolicyCase {
    ThreadKind kind;
    bool describedAndCleared;
};

class ExceptionPolicy : public ::testing::TestWithParam<PolicyCase> {};

// An exception left pending inside the guards of a thread that the library attached is described
// and cleared when the outermost guard closes; on any other thread it stays for the caller. Inner
// guards never touch it.
TEST_P(ExceptionPolicy, OutermostGuardHandlesPendingExceptionOnlyOnItsOwnThreads) {
    const PolicyCase& c = GetParam();
    runOnThreadOfKind(c.kind, [&c] {
        StderrCapture capture;
        {
            tavi::JavaGuard outer("tavi-policy");
            JNIEnv* env = outer.env();
            ASSERT_NE(env, nullptr);
            {
                tavi::JavaGuard inner("tavi-policy");
                LocalRef<jthrowable> thrown = makeTestThrowable(env, "tavi-policy-exception");
                ASSERT_EQ(env->Throw(thrown.get()), JNI_OK);
            }
            EXPECT_TRUE(env->ExceptionCheck()) << "an inner guard handled the exception";
        }
        const std::string described = capture.finish();

        tavi::JavaGuard after("tavi-policy");
        const bool stillPending = after.env()->ExceptionCheck() == JNI_TRUE;
        after.env()->ExceptionClear();
        EXPECT_EQ(stillPending, !c.describedAndCleared);
        EXPECT_EQ(described.find("tavi-policy-exception") != std::string::npos,
                  c.describedAndCleared)
            << "standard error: " << described;
    });
}

INSTANTIATE_TEST_SUITE_P(Threads, ExceptionPolicy,
                         ::testing::Values(PolicyCase{ThreadKind::AttachedByLibrary, true},
                                           PolicyCase{ThreadKind::JvmCreator, false},
                                           PolicyCase{ThreadKind::AttachedByApplication, false}),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) {
                             return std::string(threadKindName(info.param.kind));
                         });

TEST(JVMShutdownGuard, ReportsTheRunningJvmWithoutAttaching) {
    for (ThreadKind kind : {ThreadKind::JvmCreator, ThreadKind::Unattached}) {
        SCOPED_TRACE(threadKindName(kind));
        runOnThreadOfKind(kind, [kind] {
            tavi::JVMShutdownGuard guard;
            EXPECT_TRUE(guard.JVMRunning());
            EXPECT_EQ(envStatus(), kind == ThreadKind::JvmCreator ? JNI_OK : JNI_EDETACHED);
        });
    }
}

} // namespace
} // namespace tavi_test
