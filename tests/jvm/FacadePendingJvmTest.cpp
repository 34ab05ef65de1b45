// A Java exception of the caller's pending when a facade call starts, inside a real JVM
// (-Xcheck:jni) on the test kit (velmora_bridge/testing/GoogleTest.h) with its recording
// ServerPubSub: on the main thread, which the application attached when it created the JVM, and on
// a native thread that the application attached itself. The call works as if nothing were pending,
// and afterwards the very same exception is pending again, with an exception that the service
// threw during the call among those it suppressed. The fixture is FacadeKitFixture.h's; the
// caller's exception and what is pending afterwards are the JNI test helpers' (JniTestSupport.h).
//
// The binding is built before each test, with nothing pending: the first call of a process that
// finds an exception pending is a scenario of its own.

#include "FacadeKitFixture.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace velmora_bridge::test {
namespace {

using test_support::CallersException;
using test_support::PendingAfterwards;
using test_support::takePendingAfterwards;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testkit::ServiceCall;
using testkit::ServiceMethod;

// The two kinds of thread whose pending exception belongs to the caller's Java frames: the main
// thread, attached when the application created the JVM, and a native thread that the application
// attached itself.
enum class CallerThread { Main, AttachedByApplication };

std::string callerThreadName(const ::testing::TestParamInfo<CallerThread>& info) {
    return info.param == CallerThread::Main ? "main_thread" : "thread_attached_by_application";
}

// Runs `work` with the environment of a thread of the given kind, and waits for it.
void runOn(CallerThread thread, const std::function<void(JNIEnv*)>& work) {
    if (thread == CallerThread::Main) {
        work(test_support::attachedEnv());
    } else {
        test_support::runOnApplicationThread("application thread", work);
    }
}

class FacadeBuilt : public FacadeInJvm {
protected:
    void SetUp() override {
        FacadeInJvm::SetUp();
        JavaInterfaceToWeb::publish("build", "the binding", "");
        kit().clear();
    }
};

MessageHandler g_pendingHandler;

struct PendingAtEntryCase {
    const char* name;
    // Run with nothing pending, before the caller's exception is raised.
    void (*prepare)();
    // Run with the caller's exception pending.
    void (*act)();
    std::vector<::testing::Matcher<const ServiceCall&>> expected;
    MessageHandler* handlerAfterwards;
};

const PendingAtEntryCase kPendingAtEntryCases[] = {
    {"narrow_publish",
     [] {},
     [] { JavaInterfaceToWeb::publish("pending", "m", "e"); },
     {publishCall(u"pending", u"m", u"e")},
     nullptr},
    {"utf16_publish",
     [] {},
     [] { JavaInterfaceToWeb::publish("pending", u"m\u00e9", "e"); },
     {publishCall(u"pending", u"m\u00e9", u"e")},
     nullptr},
    {"subscribe",
     [] {},
     [] { JavaInterfaceToWeb::subscribe("pending", &g_pendingHandler, true); },
     {subscribeCall(u"pending", true)},
     &g_pendingHandler},
    {"unsubscribe",
     [] { JavaInterfaceToWeb::subscribe("pending", &g_pendingHandler, false); },
     [] { JavaInterfaceToWeb::unsubscribe("pending"); },
     {subscribeCall(u"pending", false), unsubscribeCall(u"pending", false)},
     nullptr},
};

class PendingAtEntry
    : public FacadeBuilt,
      public ::testing::WithParamInterface<std::tuple<PendingAtEntryCase, CallerThread>> {};

TEST_P(PendingAtEntry, CallWorksAndLeavesTheCallersExceptionPendingUnchanged) {
    const auto& [c, thread] = GetParam();
    runOn(thread, [&c](JNIEnv* env) {
        c.prepare();
        CallersException callers(env, "the caller's own exception");
        callers.raise();
        c.act();
        // -Xcheck:jni reports any other JNI call the facade made while it was pending.
        EXPECT_EQ(takePendingAfterwards(env, callers),
                  (PendingAfterwards{"the caller's exception", {}}));
        EXPECT_THAT(kit().calls(), ElementsAreArray(c.expected));
        EXPECT_EQ(entryOf("pending").handler, c.handlerAfterwards);
        // Nothing left subscribed for the kit's fixture to find.
        JavaInterfaceToWeb::unsubscribe("pending");
    });
}

INSTANTIATE_TEST_SUITE_P(Operations, PendingAtEntry,
                         ::testing::Combine(::testing::ValuesIn(kPendingAtEntryCases),
                                            ::testing::Values(CallerThread::Main,
                                                              CallerThread::AttachedByApplication)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_on_" +
                                    callerThreadName({std::get<1>(info.param), 0});
                         });

class PendingFromEarlierSubscribe : public FacadeBuilt,
                                    public ::testing::WithParamInterface<CallerThread> {};

TEST_P(PendingFromEarlierSubscribe, NextSubscribeIsRecordedAndItsUnsubscribeReachesJava) {
    runOn(GetParam(), [](JNIEnv* env) {
        MessageHandler bad;
        MessageHandler good;
        failNextCall(ServiceMethod::subscribe);
        JavaInterfaceToWeb::subscribe("bad", &bad, true);
        // The exception of "bad" is left pending; a handle on it tells it apart afterwards.
        const test_support::LocalRef<jthrowable> raised(env,
                                                        test_support::takePendingThrowable(env));
        ASSERT_NE(raised.get(), nullptr);
        CallersException first(env, raised.get());
        first.raise();

        JavaInterfaceToWeb::subscribe("good", &good, true);
        EXPECT_EQ(takePendingAfterwards(env, first),
                  (PendingAfterwards{"the caller's exception", {}}));
        EXPECT_THAT(kit().calls(),
                    ElementsAre(subscribeCall(u"bad", true), subscribeCall(u"good", true)));
        EXPECT_EQ(&entryOf("bad"), emptyEntry());
        EXPECT_EQ(entryOf("good").handler, &good);

        JavaInterfaceToWeb::unsubscribe("good");
        EXPECT_THAT(kit().calls(),
                    ElementsAre(subscribeCall(u"bad", true), subscribeCall(u"good", true),
                                unsubscribeCall(u"good", true)));
        EXPECT_EQ(&entryOf("good"), emptyEntry());
    });
}

TEST_P(PendingFromEarlierSubscribe, SubscribeThatRaisesAttachesItsExceptionToTheCallersOne) {
    runOn(GetParam(), [](JNIEnv* env) {
        MessageHandler handler;
        failNextCall(ServiceMethod::subscribe);
        CallersException callers(env, "the caller's own exception");
        callers.raise();

        JavaInterfaceToWeb::subscribe("raises", &handler, true);
        EXPECT_EQ(takePendingAfterwards(env, callers),
                  (PendingAfterwards{"the caller's exception", {kFailureText}}));
        EXPECT_THAT(kit().calls(), ElementsAre(subscribeCall(u"raises", true)));
        EXPECT_EQ(&entryOf("raises"), emptyEntry());
    });
}

INSTANTIATE_TEST_SUITE_P(Threads, PendingFromEarlierSubscribe,
                         ::testing::Values(CallerThread::Main, CallerThread::AttachedByApplication),
                         callerThreadName);

} // namespace
} // namespace velmora_bridge::test
