// Releasing global references: observed through a weak reference and a full collection, since the
// object is reachable only through the global reference under test.

#include "TaviTestHarness.h"

#include <tavi/tavi.h>

namespace tavi_test {
namespace {

// Whether the weak reference's object is gone after up to the given number of System.gc() calls.
bool collected(JNIEnv* env, jweak weak, int attempts) {
    // System.gc() is a request, so the collection is tried repeatedly. A weak global reference
    // compares equal to null once its object has been collected, which ends the loop early.
    LocalRef<jclass> system(env, env->FindClass("java/lang/System"));
    jmethodID gc = env->GetStaticMethodID(system.get(), "gc", "()V");
    expectNoPendingException(env, "GetStaticMethodID");
    for (int i = 0; i < attempts; ++i) {
        env->CallStaticVoidMethod(system.get(), gc);
        expectNoPendingException(env, "System.gc");
        if (env->IsSameObject(weak, nullptr)) {
            return true;
        }
    }
    return false;
}

struct ReleaseCase {
    const char* name;
    ThreadKind kind;
    bool pendingException; // a Java exception is pending when the release is made
    // Whether the release is expected to delete the reference; it also sets how many collections
    // the test allows.
    bool deleted;
};

class GlobalRef : public JvmTest, public ::testing::WithParamInterface<ReleaseCase> {};

// Makes an object held by one global reference, releases that reference on a thread of the given
// kind, then looks through the weak reference to see whether the object went away.
TEST_P(GlobalRef, DeletedOnlyOnAnAttachedThread) {
    const ReleaseCase& c = GetParam();
    LocalRef<jclass> objectClass(env, env->FindClass("java/lang/Object"));
    jobject global = nullptr;
    jweak weak = nullptr;
    {
        // The local reference ends with this block; if it lived on, it would keep the object alive
        // and hide the effect of the release.
        LocalRef<jobject> object(env, env->AllocObject(objectClass.get()));
        ASSERT_NE(object.get(), nullptr);
        global = env->NewGlobalRef(object.get());
        weak = env->NewWeakGlobalRef(object.get());
    }
    ASSERT_FALSE(collected(env, weak, 1)) << "the global reference should keep the object";

    runOnThreadOfKind(c.kind, [&c, global] {
        // No JavaGuard here, since the thread must still be detached when the release is made and
        // also afterwards.
        if (c.kind == ThreadKind::Unattached) {
            tavi::detail::safeGlobalRefDelete(global);
            EXPECT_EQ(envStatus(), JNI_EDETACHED) << "the release attached the thread";
            return;
        }
        tavi::JavaGuard guard("tavi-release");
        JNIEnv* threadEnv = guard.env();
        // Made before the Throw, because JNI forbids creating objects while an exception is
        // pending.
        LocalRef<jthrowable> thrown = makeTestThrowable(threadEnv, "pending during the release");
        if (c.pendingException) {
            ASSERT_EQ(threadEnv->Throw(thrown.get()), JNI_OK);
        }
        tavi::detail::safeGlobalRefDelete(global);
        // ExceptionOccurred may be called with an exception pending, but IsSameObject may not, so
        // the exception is saved and cleared before the comparison. With none pending, both sides
        // are null and compare equal.
        LocalRef<jthrowable> pending(threadEnv, threadEnv->ExceptionOccurred());
        threadEnv->ExceptionClear();
        EXPECT_EQ(pending.get() != nullptr, c.pendingException);
        EXPECT_TRUE(
            threadEnv->IsSameObject(pending.get(), c.pendingException ? thrown.get() : nullptr));
    });

    // A collection that is expected gets up to 10 attempts and stops at the first success; one
    // that must not happen always uses all its attempts, so it gets 3.
    EXPECT_EQ(collected(env, weak, c.deleted ? 10 : 3), c.deleted);
    // The unattached release left the reference valid, so the test deletes it here. The object's
    // collection afterwards shows that this reference alone had kept it alive.
    if (!c.deleted) {
        env->DeleteGlobalRef(global);
        EXPECT_TRUE(collected(env, weak, 10));
    }
    env->DeleteWeakGlobalRef(weak);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, GlobalRef,
    ::testing::Values(ReleaseCase{"JvmCreator", ThreadKind::JvmCreator, false, true},
                      ReleaseCase{"JvmCreatorWithPending", ThreadKind::JvmCreator, true, true},
                      ReleaseCase{"AttachedByLibrary", ThreadKind::AttachedByLibrary, false, true},
                      ReleaseCase{"AttachedByApplication", ThreadKind::AttachedByApplication, false,
                                  true},
                      ReleaseCase{"Unattached", ThreadKind::Unattached, false, false}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

// A null release must leave the thread's attachment as it was: JNI_OK on the creator's thread,
// JNI_EDETACHED on the unattached one.
TEST(GlobalRefNull, ReleasingNullDoesNothingOnAnyThread) {
    for (ThreadKind kind : {ThreadKind::JvmCreator, ThreadKind::Unattached}) {
        SCOPED_TRACE(threadKindName(kind));
        runOnThreadOfKind(kind, [kind] {
            tavi::detail::safeGlobalRefDelete(nullptr);
            EXPECT_EQ(envStatus(), kind == ThreadKind::JvmCreator ? JNI_OK : JNI_EDETACHED);
        });
    }
    expectNoPendingException(mainEnv(), "safeGlobalRefDelete(nullptr)");
}

} // namespace
} // namespace tavi_test
