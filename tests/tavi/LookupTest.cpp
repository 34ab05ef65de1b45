// Class and static method lookup, with and without a Java exception pending before the call.

#include "TaviTestHarness.h"

#include <tavi/tavi.h>

namespace tavi_test {
namespace {

// Takes the exception pending after a lookup and checks it: the one thrown before the lookup when
// `pendingBefore`, else one of the class `pendingAfter` (by its JNI name), or none when that is
// null.
void expectPendingAfterLookup(JNIEnv* env, jthrowable thrown, bool pendingBefore,
                              const char* pendingAfter) {
    // The reference is taken before the clear, which drops the pending exception. Clearing comes
    // before the checks because FindClass may not be called while an exception is pending.
    LocalRef<jthrowable> pending(env, env->ExceptionOccurred());
    env->ExceptionClear();

    // An exception from before the call outranks the lookup's own error. In MissingWithPending the
    // class is not found, yet the earlier throwable must be the one left, so that row's
    // pendingAfter is null and is not read.
    if (pendingBefore) {
        EXPECT_TRUE(env->IsSameObject(pending.get(), thrown))
            << "the exception pending before the call was not restored as it was";
    } else if (pendingAfter != nullptr) {
        LocalRef<jclass> expected(env, env->FindClass(pendingAfter));
        // IsInstanceOf answers true for a null object, so without this check a missing exception
        // would pass.
        ASSERT_NE(pending.get(), nullptr);
        EXPECT_TRUE(env->IsInstanceOf(pending.get(), expected.get())) << pendingAfter;
    } else {
        EXPECT_EQ(pending.get(), nullptr);
    }
}

struct FindClassCase {
    // Becomes the test's suffix in the suite, so it must be unique there and hold only letters,
    // digits or underscores.
    const char* name;
    const char* className;
    bool pendingBefore;
    const char* sameAs;       // the class found, by its JNI name, or null when none is found
    const char* pendingAfter; // the class of the exception pending after the call, or null
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test base beside the one of JvmTest.
class FindClass : public JvmTest, public ::testing::WithParamInterface<FindClassCase> {};

TEST_P(FindClass, FindsTheClassAndLeavesTheRightException) {
    const FindClassCase& c = GetParam();
    // Made in every case and before the Throw, as Java objects may not be created while an
    // exception is pending. The helper later compares it by identity, not by class.
    LocalRef<jthrowable> thrown = makeTestThrowable(env, "pending before the lookup");
    if (c.pendingBefore) {
        ASSERT_EQ(env->Throw(thrown.get()), JNI_OK);
    }
    LocalRef<jclass> found(env, tavi::dexoFindClass(c.className));
    // An ASSERT that fails in the helper returns only from the helper; this wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(
        expectPendingAfterLookup(env, thrown.get(), c.pendingBefore, c.pendingAfter));
    if (c.sameAs == nullptr) {
        EXPECT_EQ(found.get(), nullptr);
    } else {
        // The helper has cleared the exception, so FindClass may be called here even in
        // FoundWithPending. JNI's own answer is the measure: for Nested, java.util.Map$Entry must
        // give the class that java/util/Map$Entry gives, with the $ kept.
        LocalRef<jclass> expected(env, env->FindClass(c.sameAs));
        expectNoPendingException(env, c.sameAs);
        ASSERT_NE(found.get(), nullptr);
        EXPECT_TRUE(env->IsSameObject(found.get(), expected.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindClass,
    ::testing::Values(
        FindClassCase{"Dotted", "java.lang.String", false, "java/lang/String", nullptr},
        FindClassCase{"Nested", "java.util.Map$Entry", false, "java/util/Map$Entry", nullptr},
        FindClassCase{"AlreadySlashed", "java/lang/Integer", false, "java/lang/Integer", nullptr},
        FindClassCase{"Missing", "no.such.MissingClass", false, nullptr,
                      "java/lang/NoClassDefFoundError"},
        FindClassCase{"WrongCase", "java.lang.string", false, nullptr,
                      "java/lang/NoClassDefFoundError"},
        FindClassCase{"FoundWithPending", "java.lang.String", true, "java/lang/String", nullptr},
        FindClassCase{"MissingWithPending", "no.such.MissingClass", true, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<FindClassCase>& info) {
        return std::string(info.param.name);
    });

TEST(FindClassOnNativeThread, FindsSystemClassesInsideAndOutsideAGuard) {
    runOnThreadOfKind(ThreadKind::Unattached, [] {
        {
            tavi::JavaGuard guard("tavi-lookup-test");
            JNIEnv* env = guard.env();
            ASSERT_NE(env, nullptr);
            LocalRef<jclass> found(env, tavi::dexoFindClass("java.util.ArrayList"));
            expectNoPendingException(env, "dexoFindClass");
            EXPECT_NE(found.get(), nullptr);
        }
        // Without a guard of the caller the lookup gets the environment itself.
        jclass found = tavi::dexoFindClass("java.lang.Thread");
        // The raw local reference belongs to this thread's attachment, so it can be used below
        // only if the thread is still attached after the lookup returns.
        ASSERT_EQ(envStatus(), JNI_OK);
        tavi::JavaGuard guard("tavi-lookup-test");
        expectNoPendingException(guard.env(), "dexoFindClass");
        EXPECT_NE(found, nullptr);
        // Released by hand, because no JNIEnv was at hand to wrap the result in a LocalRef when
        // the lookup returned.
        guard.env()->DeleteLocalRef(found);
    });
}

struct StaticMethodCase {
    const char* name;
    // Passes null as the class; such rows expect a null ID and no new exception.
    bool nullClass;
    const char* method;
    const char* signature;
    bool pendingBefore;
    bool found;
    const char* pendingAfter; // with nothing pending before: the class of the lookup's error
};

class GetStaticMethod : public JvmTest, public ::testing::WithParamInterface<StaticMethodCase> {};

TEST_P(GetStaticMethod, FindsTheMethodAndLeavesTheRightException) {
    const StaticMethodCase& c = GetParam();
    LocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
    LocalRef<jthrowable> thrown = makeTestThrowable(env, "pending before the lookup");
    if (c.pendingBefore) {
        ASSERT_EQ(env->Throw(thrown.get()), JNI_OK);
    }
    jmethodID id =
        tavi::dexoGetStaticMethod(c.nullClass ? nullptr : stringClass.get(), c.method, c.signature);
    ASSERT_NO_FATAL_FAILURE(
        expectPendingAfterLookup(env, thrown.get(), c.pendingBefore, c.pendingAfter));
    if (!c.found) {
        EXPECT_EQ(id, nullptr);
        return;
    }
    // ASSERT rather than EXPECT, since calling through a null method ID is undefined.
    ASSERT_NE(id, nullptr);
    // The ID is the real one: String.valueOf(int).
    LocalRef<jstring> text(
        env, static_cast<jstring>(env->CallStaticObjectMethod(stringClass.get(), id, jint{42})));
    expectNoPendingException(env, "String.valueOf");
    EXPECT_EQ(javaStringUnits(env, text.get()), u"42");
}

// String has a method length, but not a static one, and valueOf exists, but not with a Thread
// parameter and a void return. Both must fail with NoSuchMethodError, like a name that does not
// exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetStaticMethod,
    ::testing::Values(
        StaticMethodCase{"Found", false, "valueOf", "(I)Ljava/lang/String;", false, true, nullptr},
        StaticMethodCase{"FoundWithPending", false, "valueOf", "(I)Ljava/lang/String;", true, true,
                         nullptr},
        StaticMethodCase{"Missing", false, "noSuchMethod", "()V", false, false,
                         "java/lang/NoSuchMethodError"},
        StaticMethodCase{"MissingWithPending", false, "noSuchMethod", "()V", true, false, nullptr},
        StaticMethodCase{"InstanceMethod", false, "length", "()I", false, false,
                         "java/lang/NoSuchMethodError"},
        StaticMethodCase{"WrongSignature", false, "valueOf", "(Ljava/lang/Thread;)V", false, false,
                         "java/lang/NoSuchMethodError"},
        StaticMethodCase{"NullClass", true, "valueOf", "(I)Ljava/lang/String;", false, false,
                         nullptr},
        StaticMethodCase{"NullClassWithPending", true, "valueOf", "(I)Ljava/lang/String;", true,
                         false, nullptr}),
    [](const ::testing::TestParamInfo<StaticMethodCase>& info) {
        return std::string(info.param.name);
    });

} // namespace
} // namespace tavi_test
