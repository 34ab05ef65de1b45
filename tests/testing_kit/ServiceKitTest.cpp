// The test kit inside one JVM that it starts: what it reads back of the service's calls, the
// misbehaviour it asks of the service, delivery to a native handler, waiting, and the status as
// changes since a clear.

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/testing/ServiceKit.h>

#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <functional>
#include <thread>

namespace velmora_bridge {
// The application defines its handlers; these tests need only their addresses.
class MessageHandler {};
} // namespace velmora_bridge

namespace velmora_bridge::testkit {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<ServiceCall>;

ServiceKit& kit() {
    return ServiceKit::instance();
}

// GoogleTest runs this SetUp once, before the first test, so one JVM serves every test in the
// executable.
class KitEnvironment : public ::testing::Environment {
public:
    // The order matters: a publish made before the JVM exists finds no environment, and calls
    // right after it may be dropped until the next binding attempt is due.
    void SetUp() override {
        ServiceKit::start();
        // Binds the class, so that each test sees only its own calls.
        JavaInterfaceToWeb::publish("bind", "", "");
    }
};

// The kit is a single instance for the whole process, so a request left standing, such as an
// exception on every call, would reach into the next test. Clearing on both sides keeps each test
// apart from its neighbours, even when one of them stops early at a failed ASSERT.
class ServiceKitTest : public ::testing::Test {
protected:
    void SetUp() override { kit().clear(); }
    void TearDown() override { kit().clear(); }
};

TEST_F(ServiceKitTest, RecordsEachCallInOrderWithItsTextsAndFlags) {
    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("room", &handler, false);
    // The message is UTF-16 while channel and extra are narrow, which picks the UTF-16 publish. A
    // lone surrogate has no UTF-8 form, so only this way can it reach the service unchanged; it
    // turns into U+FFFD (EF BF BD) when messageUtf8 converts the record.
    JavaInterfaceToWeb::publish("room", std::u16string(u"lone \xD800 end"), "x\xC3\xA9");
    JavaInterfaceToWeb::unsubscribe("room");
    const Calls calls = kit().calls();
    // Stops the test here when a call is lacking, because the checks below index the list.
    ASSERT_EQ(calls.size(), 3u) << kit().describeReceived();
    EXPECT_EQ(calls[0].method, ServiceMethod::subscribe);
    EXPECT_EQ(calls[0].channel, u"room");
    EXPECT_FALSE(calls[0].subscriptionFlag);
    EXPECT_EQ(calls[1].method, ServiceMethod::publish);
    EXPECT_EQ(calls[1].message, u"lone \xD800 end");
    EXPECT_EQ(calls[1].messageUtf8(), "lone \xEF\xBF\xBD end");
    // The two bytes C3 A9 arrive as the one unit 00E9, so narrow texts are decoded as UTF-8 and
    // not widened byte by byte.
    EXPECT_EQ(calls[1].extra, u"x\u00E9");
    EXPECT_EQ(calls[1].extraUtf8(), "x\xC3\xA9");
    EXPECT_EQ(calls[2].method, ServiceMethod::unsubscribe);
    EXPECT_FALSE(calls[2].subscriptionFlag);
    EXPECT_EQ(kit().calls(ServiceMethod::publish).size(), 1u);
}

TEST(Utf8FromUtf16, PairsAreJoinedAndLoneSurrogatesReplaced) {
    struct Case {
        std::u16string units;
        std::string utf8;
    };
    // U+1F600 is the pair D83D DE00 and becomes four bytes. In D83D D83D DE00 the first unit is
    // replaced alone and the second still joins DE00: a high surrogate without a partner must not
    // swallow the unit after it. A pair in the wrong order gives two replacements, and U+FFFF is
    // encoded like any other unit.
    const Case cases[] = {
        {u"", ""},
        {u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\xD83D", "\xEF\xBF\xBD"},
        {u"\xDE00x", "\xEF\xBF\xBDx"},
        {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8FromUtf16(c.units), c.utf8)
            << describeCall({ServiceMethod::publish, c.units});
    }
}

TEST_F(ServiceKitTest, TellsNativeThreadsFromThreadsJavaStarted) {
    // Joined at once, so that this publish is recorded first and is publishes[0] below.
    std::thread([] { JavaInterfaceToWeb::publish("native", "", ""); }).join();
    // Runs while deliver is at work, on the thread that Java started, so its publish is the second
    // one recorded.
    kit().setDeliverToHandler([](MessageHandler&, const std::string&, const std::string&) {
        JavaInterfaceToWeb::publish("java", "", "");
    });
    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("in", &handler, true);
    // The subscription has to be in place by now, since the handler is looked up at delivery. The
    // last argument names the delivery thread and is compared with the recorded name below.
    ASSERT_TRUE(kit().deliver("in", "m", 10s, "kit delivery thread"));
    JavaInterfaceToWeb::unsubscribe("in");
    const Calls publishes = kit().calls(ServiceMethod::publish);
    ASSERT_EQ(publishes.size(), 2u) << kit().describeReceived();
    EXPECT_FALSE(publishes[0].thread.startedByJava);
    EXPECT_TRUE(publishes[1].thread.startedByJava);
    EXPECT_EQ(publishes[1].thread.name, "kit delivery thread");
    // The subscribe came from the test's own thread, which is native. The call to at() throws if
    // nothing was recorded, where an index would read past the end.
    EXPECT_FALSE(kit().calls(ServiceMethod::subscribe).at(0).thread.startedByJava);
}

TEST_F(ServiceKitTest, ThrowsOnTheNextCallOrOnEveryCall) {
    struct Case {
        bool everyCall;
        std::uint64_t exceptions;
    };
    // Three publishes follow each request: the one for the next call is used up by the first of
    // them and gives 1 exception, the standing one gives 3.
    for (const Case c : {Case{false, 1}, Case{true, 3}}) {
        // Without this the second round would add to the first, and reachedJava would read 6
        // instead of 3.
        kit().clear();
        if (c.everyCall) {
            kit().throwOnEveryCall(ServiceMethod::publish, "java.io.IOException", "disk gone");
        } else {
            kit().throwOnNextCall(ServiceMethod::publish, "java.io.IOException", "disk gone");
        }
        // Publish clears the service's exception itself, so the loop can call again without
        // tidying up in between.
        for (int i = 0; i < 3; ++i) {
            JavaInterfaceToWeb::publish("c", "m", "");
        }
        const StatusChanges changes = kit().statusChanges();
        EXPECT_EQ(changes.of(BridgeOperation::publishNarrow).javaExceptions, c.exceptions)
            << describeStatusChanges(changes);
        // A call that throws has still reached Java, so this is 3 in both rounds.
        EXPECT_EQ(changes.of(BridgeOperation::publishNarrow).reachedJava, 3u);
        EXPECT_EQ(changes.clearedExceptions, c.exceptions);
        // In the first round two calls succeed after the one that threw, and the text of the last
        // cleared exception outlasts them.
        EXPECT_STREQ(changes.lastClearedException.text, "java.io.IOException: disk gone");
        // Every call is recorded, also those that threw.
        EXPECT_EQ(kit().calls(ServiceMethod::publish).size(), 3u);
    }
}

TEST_F(ServiceKitTest, ClearEndsEveryRequestAndStartsTheStatusAfresh) {
    kit().throwOnEveryCall(ServiceMethod::publish, "java.lang.IllegalStateException", "no");
    kit().delayCalls(ServiceMethod::publish, 10s);
    JavaInterfaceToWeb::publish("c", "m", "");
    kit().clear();
    EXPECT_TRUE(kit().calls().empty());
    EXPECT_EQ(kit().statusChanges().of(BridgeOperation::publishNarrow).calls, 0u);
    JavaInterfaceToWeb::publish("c", "m", "");
    const StatusChanges changes = kit().statusChanges();
    // The binding is a state and not a count, so clear does not reset it: the class stays bound
    // while the counts start again from zero.
    EXPECT_EQ(changes.binding, BindingState::bound);
    EXPECT_EQ(changes.of(BridgeOperation::publishNarrow).calls, 1u);
    EXPECT_EQ(changes.of(BridgeOperation::publishNarrow).javaExceptions, 0u);
    EXPECT_EQ(changes.clearedExceptions, 0u);
}

TEST_F(ServiceKitTest, RefusesAnExceptionClassItCannotMake) {
    // The first name cannot be found. String can be constructed from a text but is not a
    // Throwable, so a check of the constructor alone would let it through.
    for (const char* name : {"no.such.Class", "java.lang.String", "java.lang.Object"}) {
        // The refusal comes with the request itself, before any service call is made.
        EXPECT_THROW(kit().throwOnNextCall(ServiceMethod::publish, name, "x"), KitError) << name;
    }
}

TEST_F(ServiceKitTest, ADelayedMethodTakesAtLeastItsDelayAndTheOthersDoNot) {
    MessageHandler handler;
    // Subscribe stands first, so that in every round unsubscribe has a subscription to end.
    const std::pair<ServiceMethod, std::function<void()>> steps[] = {
        {ServiceMethod::subscribe, [&] { JavaInterfaceToWeb::subscribe("slow", &handler, true); }},
        {ServiceMethod::publish, [] { JavaInterfaceToWeb::publish("slow", "m", ""); }},
        {ServiceMethod::unsubscribe, [] { JavaInterfaceToWeb::unsubscribe("slow"); }},
    };
    // Each method is delayed in turn while all three are called, nine calls in all. The 150 ms
    // bound applies from both sides, so a delay that lands on the wrong method fails as well.
    for (const auto& delayed : steps) {
        kit().clear();
        kit().delayCalls(delayed.first, 150ms);
        for (const auto& step : steps) {
            const auto before = std::chrono::steady_clock::now();
            step.second();
            const auto took = std::chrono::steady_clock::now() - before;
            if (step.first == delayed.first) {
                EXPECT_GE(took, 150ms) << serviceMethodName(step.first);
            } else {
                EXPECT_LT(took, 150ms) << serviceMethodName(step.first) << " while "
                                       << serviceMethodName(delayed.first) << " is delayed";
            }
        }
    }
}

TEST_F(ServiceKitTest, DeliveryLooksTheHandlerUpAtTheMomentOfDelivery) {
    MessageHandler first;
    std::vector<std::pair<MessageHandler*, std::string>> seen;
    kit().setDeliverToHandler(
        [&](MessageHandler& handler, const std::string& channel, const std::string& message) {
            // Noted before the throw, so the delivery that fails is counted in seen too.
            seen.emplace_back(&handler, channel + ":" + message);
            if (message == "fail") {
                throw std::runtime_error("handler broke");
            }
        });
    // Nothing is subscribed yet: the result is false, carries no handler and says why.
    const Delivery none = kit().deliver("d", "before");
    EXPECT_FALSE(none);
    EXPECT_EQ(none.handler, nullptr);
    EXPECT_NE(none.problem.find("no handler"), std::string::npos) << none.problem;
    JavaInterfaceToWeb::subscribe("d", &first, true);
    const Delivery delivered = kit().deliver("d", "gr\xC3\xBC\xC3\x9F");
    EXPECT_TRUE(delivered) << delivered.problem;
    EXPECT_EQ(delivered.handler, &first);
    // The handler's exception does not leave deliver. It becomes the problem text, and the handler
    // is still reported because the lookup had succeeded.
    const Delivery broken = kit().deliver("d", "fail");
    EXPECT_EQ(broken.handler, &first);
    EXPECT_NE(broken.problem.find("handler broke"), std::string::npos) << broken.problem;
    JavaInterfaceToWeb::unsubscribe("d");
    EXPECT_FALSE(kit().deliver("d", "after"));
    // Only the two deliveries made during the subscription got through; "before" and "after" never
    // reached the handler.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(&first, std::string("d:gr\xC3\xBC\xC3\x9F")));
}

TEST_F(ServiceKitTest, WaitForSeesCallsFromOtherThreadsAndSaysWhatCameWhenItFails) {
    std::thread later([] {
        // The pause lets waitFor begin, as a rule, before the call is made.
        std::this_thread::sleep_for(20ms);
        JavaInterfaceToWeb::publish("late", "one", "");
    });
    const Check arrived =
        kit().waitFor([](const Calls& calls) { return !calls.empty(); }, 10s, "a publish");
    // Joined ahead of the checks, because destroying a thread that is still joinable ends the
    // process.
    later.join();
    EXPECT_TRUE(arrived) << arrived.message();
    // Only one call was ever made, so this wait has to run its full 30 ms and fail.
    const Check missing = kit().waitFor([](const Calls& calls) { return calls.size() >= 2; }, 30ms,
                                        "a second publish");
    ASSERT_FALSE(missing);
    // The message has to explain the failure by itself: what was awaited and for how long, the
    // numbered calls with their kind of thread, and the counts.
    for (const char* part :
         {"waited 30 ms for a second publish", "1. publish(\"late\", \"one\", \"\")", "(native)",
          "publishNarrow: calls 1, reachedJava 1"}) {
        EXPECT_NE(missing.message().find(part), std::string::npos) << missing.message();
    }
}

TEST_F(ServiceKitTest, AJavaExceptionOfTheCallerIsPendingAgainAfterAKitCall) {
    // The JVM's main thread may carry an exception of the host's own code into a kit call.
    JavaInterfaceToWeb::publish("c", "m", "");
    kit().throwOnNextCall(ServiceMethod::subscribe, "java.lang.IllegalStateException", "mine");
    MessageHandler handler;
    // Subscribe leaves the service's exception pending for the caller.
    JavaInterfaceToWeb::subscribe("pending", &handler, true);
    // JNI allows only a few functions while an exception is pending, so reading the records here
    // works only if the kit first sets it aside. The two calls are the publish and the subscribe
    // that threw.
    EXPECT_EQ(kit().calls().size(), 2u);
    EXPECT_EQ(kit().statusChanges().of(BridgeOperation::subscribe).javaExceptions, 1u);
    // Still pending: the kit's calls set it aside and put it back.
    JavaVM* vm = nullptr;
    jsize count = 0;
    ASSERT_EQ(JNI_GetCreatedJavaVMs(&vm, 1, &count), JNI_OK);
    JNIEnv* env = nullptr;
    // GetEnv does not attach a thread; it succeeds because this one is attached already.
    ASSERT_EQ(vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8), JNI_OK);
    EXPECT_TRUE(env->ExceptionCheck());
    // Later tests run on this same thread and would otherwise inherit the exception.
    env->ExceptionClear();
}

} // namespace
} // namespace velmora_bridge::testkit

// The environment must be registered before RUN_ALL_TESTS. GoogleTest takes ownership of it and
// deletes it, hence the bare new.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new velmora_bridge::testkit::KitEnvironment);
    return RUN_ALL_TESTS();
}
