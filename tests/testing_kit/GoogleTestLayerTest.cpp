// The test kit's GoogleTest layer (velmora_bridge/testing/GoogleTest.h) in the JVM that its
// environment starts: the options and the delivery function it passes on, the fixture's clear and
// its checks of what a test left behind, what the matchers match, and the failure messages, which
// must list what the service received as a developer would write it.

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/testing/GoogleTest.h>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <string>
#include <thread>

namespace velmora_bridge {
// The application defines its handlers; these tests need only their addresses.
class MessageHandler {};
} // namespace velmora_bridge

namespace velmora_bridge::testkit {
namespace {

using namespace std::chrono_literals;
using ::testing::Ge;
using ::testing::Not;
using ::testing::StartsWith;
using Calls = std::vector<ServiceCall>;

// What the environment's delivery function saw last.
std::string g_delivered;

// The value of a system property of the JVM, or "(null)".
std::string systemProperty(const char* name) {
    // The second argument is the room in the buffer, one entry, while count receives how many
    // virtual machines exist. Requiring exactly 1 rules out reading vm while it is still null.
    JavaVM* vm = nullptr;
    jsize count = 0;
    if (JNI_GetCreatedJavaVMs(&vm, 1, &count) != JNI_OK || count != 1) {
        return "(no JVM)";
    }
    JNIEnv* env = nullptr;
    // GetEnv only looks up the environment and never attaches, so a thread that is not attached to
    // the JVM gets the marker text instead of a value.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) {
        return "(not attached)";
    }
    jclass system = env->FindClass("java/lang/System");
    jmethodID getProperty =
        env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring key = env->NewStringUTF(name);
    auto value = static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, key));
    // An unset property comes back as a null string, which skips the copy below and leaves this
    // default.
    std::string text = "(null)";
    // A pending exception has to be cleared before the JNI string functions below may be called.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        text = "(threw)";
    }
    if (value != nullptr) {
        const char* chars = env->GetStringUTFChars(value, nullptr);
        // The assignment copies the characters, so the result stays valid after the buffer is
        // released on the next line.
        text = chars;
        env->ReleaseStringUTFChars(value, chars);
        env->DeleteLocalRef(value);
    }
    // The local references are deleted by hand because no return to Java follows that would free
    // them while the native test thread goes on.
    env->DeleteLocalRef(key);
    env->DeleteLocalRef(system);
    return text;
}

class GoogleTestLayerTest : public ServiceKitTest {};

// A test of the fixture inside a test: constructing and destroying one runs its checks. The
// statements of EXPECT_NONFATAL_FAILURE may use no local variable, hence the functions.
struct InnerTest : ServiceKitTest {
    // The base test class declares this pure virtual, so an empty body is needed to construct the
    // fixture directly. GoogleTest never registers or runs this struct as a test.
    void TestBody() override {}
};

// It has static lifetime, so the functions below can pass its address without a local variable,
// and the address stays valid after they return.
MessageHandler g_handler;

// The inner fixture comes first because its constructor clears earlier throw requests. The
// exception then arises during its lifetime, and the destructor finds it at the closing brace.
void leaveAnExceptionPending() {
    InnerTest inner;
    ServiceKit::instance().throwOnNextCall(ServiceMethod::subscribe,
                                           "java.lang.IllegalStateException", "refused by Java");
    JavaInterfaceToWeb::subscribe("refused", &g_handler, true);
}

// The quotes in the channel name make the failure text show that names are escaped when they are
// reported.
void leaveAChannelSubscribed() {
    InnerTest inner;
    JavaInterfaceToWeb::subscribe("left \"open\"", &g_handler, true);
}

// The order is the reverse of leaveAnExceptionPending: the exception exists before the inner
// fixture does, so it is the constructor that must report it.
void beginWithAnExceptionPending() {
    ServiceKit::instance().throwOnNextCall(ServiceMethod::subscribe,
                                           "java.lang.IllegalStateException", "from before");
    JavaInterfaceToWeb::subscribe("before", &g_handler, true);
    InnerTest inner;
}

// Each test runs in a process of its own (CTest's discovery), so this one is the first of its
// program: the binding's initialize that its first call makes is not among its calls.
TEST_F(GoogleTestLayerTest, AnExactSequenceHoldsAlsoForTheFirstTestOfAProgram) {
    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("in", &handler, true);
    JavaInterfaceToWeb::publish("out", "hello", "");
    // ElementsAre fixes both the order and the number of calls, so one additional recorded call
    // would fail it. The third argument of publish is left out of the matcher and therefore not
    // checked.
    EXPECT_THAT(kit().calls(),
                ::testing::ElementsAre(IsSubscribe("in"), IsPublish("out", "hello")));
    // Without this the fixture would report a channel left subscribed. It also has to happen while
    // the local handler still exists.
    JavaInterfaceToWeb::unsubscribe("in");
}

TEST_F(GoogleTestLayerTest, TheFixtureFailsATestThatLeftAnExceptionPendingAndTakesIt) {
    // The macro demands exactly one non-fatal failure that contains the text, so a second report
    // from the fixture would fail this test as well.
    EXPECT_NONFATAL_FAILURE(leaveAnExceptionPending(),
                            "a Java exception pending on its thread: "
                            "java.lang.IllegalStateException: refused by Java");
    // The inner fixture must have taken the exception away, or the outer fixture would find it at
    // the end of this test and report it again.
    EXPECT_EQ(kit().pendingException(), std::nullopt);
    EXPECT_NONFATAL_FAILURE(beginWithAnExceptionPending(),
                            "was pending on the test's thread before the test began");
    EXPECT_EQ(kit().pendingException(), std::nullopt);
    // This channel was subscribed before the inner fixture was constructed, so it is undone here
    // and not left to that fixture.
    JavaInterfaceToWeb::unsubscribe("before");
}

TEST_F(GoogleTestLayerTest, TheFixtureFailsATestThatLeftAChannelSubscribedAndUnsubscribesIt) {
    MessageHandler before;
    // This subscription is older than the inner fixture and serves as the control: it must survive
    // the cleanup that removes the inner test's own channel.
    JavaInterfaceToWeb::subscribe("held before", &before, true);
    EXPECT_NONFATAL_FAILURE(leaveAChannelSubscribed(),
                            "the channel \"left \\\"open\\\"\" subscribed in Java");
    // The failure is placed at the test, not in the kit's header.
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        // EXPECT_NONFATAL_FAILURE checks only the kind and the text of a failure. Running the
        // function again under a reporter gives access to the file and line as well.
        leaveAChannelSubscribed();
    }
    // ASSERT ends the test here if nothing was intercepted, so index 0 is valid in the lines
    // below.
    ASSERT_EQ(failures.size(), 1);
    EXPECT_STREQ(failures.GetTestPartResult(0).file_name(), __FILE__);
    // The inner fixture is not a registered test, so the current test is still the outer one, and
    // the expected line is that of its TEST_F.
    EXPECT_EQ(failures.GetTestPartResult(0).line_number(),
              ::testing::UnitTest::GetInstance()->current_test_info()->line());
    // Only the inner test's channel was undone; the next test subscribes it afresh.
    EXPECT_EQ(kit().subscribedChannels(), std::vector<std::string>{"held before"});
    JavaInterfaceToWeb::subscribe("left \"open\"", &before, true);
    EXPECT_THAT(kit().calls(), Received(IsSubscribe("left \"open\"")));
    JavaInterfaceToWeb::unsubscribe("left \"open\"");
    JavaInterfaceToWeb::unsubscribe("held before");
}

TEST_F(GoogleTestLayerTest, TheEnvironmentPassesTheOptionsAndTheDeliveryFunctionOn) {
    // The value comes from the -D option that main adds, so reading it back shows that the option
    // reached the JVM.
    EXPECT_EQ(systemProperty("velmora.kit.layer"), "passed");
    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("in", &handler, true);
    EXPECT_TRUE(kit().deliver("in", "hello"));
    JavaInterfaceToWeb::unsubscribe("in");
    // The delivery function given in main joins channel and message with a colon: "in" and "hello"
    // become "in:hello".
    EXPECT_EQ(g_delivered, "in:hello");
}

TEST_F(GoogleTestLayerTest, ConstructingTheFixtureClearsTheRecordingAndTheRequests) {
    kit().throwOnEveryCall(ServiceMethod::publish, "java.lang.IllegalStateException", "left over");
    JavaInterfaceToWeb::publish("before", "m", "");
    // The recording must hold something first, or finding it empty after the inner fixture is
    // constructed would prove nothing. It also shows that a call told to throw is still recorded.
    ASSERT_EQ(kit().calls().size(), 1u);
    InnerTest next;
    EXPECT_TRUE(kit().calls().empty()) << kit().describeReceived();
    JavaInterfaceToWeb::publish("after", "m", "");
    // Zero shows that the request to throw on every call is gone. Had it survived the constructor,
    // the publish to "after" would be counted here.
    EXPECT_EQ(kit().statusChanges().of(BridgeOperation::publishNarrow).javaExceptions, 0u);
}

TEST(GoogleTestLayerMatchers, MatchWhatTheyDescribe) {
    // The message ends in a lone high surrogate, which no valid UTF-8 can express. The matchers
    // compare it as U+FFFD, so a row below expects the bytes EF BF BD in its place.
    const ServiceCall publish{ServiceMethod::publish, u"chat/out", u"pong \xD800", u"room"};
    const ServiceCall subscribe{ServiceMethod::subscribe, u"chat/in", {}, {}, true};
    const ServiceCall unsubscribe{ServiceMethod::unsubscribe, u"chat/in", {}, {}, false};
    struct Case {
        // This is a reference, so the calls above must outlive the table.
        const ServiceCall& call;
        ::testing::Matcher<const ServiceCall&> matcher;
        bool matches;
    };
    // An argument left out of a matcher is not checked: IsPublish("chat/out") accepts any message,
    // and IsSubscribe("chat/in") accepts either value of the flag. The rows with a wrong channel,
    // message, third text, flag or method each show one reason to refuse.
    const Case cases[] = {
        {publish, IsPublish("chat/out"), true},
        {publish, IsPublish("chat/out", "pong \xEF\xBF\xBD", "room"), true},
        {publish, IsPublish("chat/out", StartsWith("pong")), true},
        {publish, IsPublish("chat/in"), false},
        {publish, IsPublish("chat/out", "pong"), false},
        {publish, IsPublish("chat/out", StartsWith("pong"), "lobby"), false},
        {publish, IsSubscribe("chat/out"), false},
        {subscribe, IsSubscribe("chat/in"), true},
        {subscribe, IsSubscribe("chat/in", true), true},
        {subscribe, IsSubscribe("chat/in", false), false},
        {subscribe, IsUnsubscribe("chat/in"), false},
        {unsubscribe, IsUnsubscribe("chat/in", false), true},
        {unsubscribe, IsUnsubscribe("chat/in", true), false},
        {unsubscribe, IsPublish("chat/in"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.matcher.Matches(c.call), c.matches)
            << describeCall(c.call) << " against "
            << ::testing::DescribeMatcher<const ServiceCall&>(c.matcher);
    }
    // Two of the three calls are publishes, so the counts 2 and Ge(2) hold and 1 does not. Without
    // a count, one matching call is enough.
    const Calls calls = {publish, subscribe, publish};
    EXPECT_THAT(calls, Received(IsPublish("chat/out")));
    EXPECT_THAT(calls, Received(IsPublish("chat/out"), 2u));
    EXPECT_THAT(calls, Received(IsPublish("chat/out"), Ge(2u)));
    EXPECT_THAT(calls, Not(Received(IsPublish("chat/out"), 1u)));
    EXPECT_THAT(calls, Not(Received(IsUnsubscribe("chat/in"))));
    // A count of 0 states absence, which holds here just as the negated matcher on the line before
    // does.
    EXPECT_THAT(calls, Received(IsUnsubscribe("chat/in"), 0u));
    EXPECT_THAT(Calls{}, Not(Received(IsPublish("chat/out"))));
}

TEST_F(GoogleTestLayerTest, AFailedMatcherListsWhatTheServiceReceived) {
    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("room", &handler, false);
    JavaInterfaceToWeb::publish("room", "pong42", "lobby");
    JavaInterfaceToWeb::unsubscribe("room");
    // The checks below share this text, so it must match the listing exactly, line ends included.
    // The thread is "main" because the calls are made on the thread that runs the tests.
    const std::string received = "  Actual: 3 calls:\n"
                                 "  1. subscribe(\"room\", false) on thread \"main\" (native)\n"
                                 "  2. publish(\"room\", \"pong42\", \"lobby\") on thread \"main\" "
                                 "(native)\n"
                                 "  3. unsubscribe(\"room\", false) on thread \"main\" (native)\n";
    // The expected "pong 42" differs from the published "pong42" by one space, so none of the
    // three calls matches.
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(kit().calls(), Received(IsPublish("room", "pong 42"))),
                            received + ", of which 0 match");
    EXPECT_NONFATAL_FAILURE(
        EXPECT_THAT(kit().calls(), Received(IsPublish("room", "pong 42"))),
        "Expected: holds a call that is a publish whose channel is equal to \"room\", message is "
        "equal to \"pong 42\"\n");
    // One publish was received and two are demanded, so the message must give the number that did
    // match.
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(kit().calls(), Received(IsPublish("room"), 2u)),
                            "and the number of them is equal to 2\n" + received +
                                ", of which 1 match");
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(kit().calls(), Not(Received(IsSubscribe("room", false)))),
                            "does not hold a call that is a subscribe");
    // Any matcher of the calls lists them.
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(kit().calls(), ::testing::IsEmpty()), received);
    // Element numbers start at 0, so #2 is the unsubscribe: it was recorded with false and the
    // matcher wants true.
    EXPECT_NONFATAL_FAILURE(
        EXPECT_THAT(kit().calls(), ::testing::ElementsAre(IsSubscribe("room"), IsPublish("room"),
                                                          IsUnsubscribe("room", true))),
        received + ", whose element #2 doesn't match");
}

TEST(GoogleTestLayerTexts, AreWrittenAsACppLiteral) {
    // A \x escape takes in every hex digit after it, so a lone surrogate before "A" or "9" needs
    // the literal closed and reopened, while "z" can follow directly. The text with an embedded
    // zero gives its length, 23 units, because a plain literal would end at the zero. Characters
    // that would be invisible or ambiguous are expected as escapes, but U+FFFD as itself.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"plain text 42", "\"plain text 42\""},
        {u"{\"a\":\"b\\\\c\"}", "\"{\\\"a\\\":\\\"b\\\\\\\\c\\\"}\""},
        {u"line\nnext\ttab\rback", "\"line\\nnext\\ttab\\rback\""},
        {u"gr\u00FC\u00DF \u20AC \U0001F600 \u4E2D \uFFFD",
         "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD \xEF\xBF\xBD\""},
        {std::u16string(u"nul \0 bell \a del \x7F c1 \x85", 23),
         "\"nul \\u0000 bell \\u0007 del \\u007F c1 \\u0085\""},
        {u"zw\u200Bsp\u00A0bom\uFEFF", "\"zw\\u200Bsp\\u00A0bom\\uFEFF\""},
        {u"private \uE000 \U000F0000 non \uFFFF", "\"private \\uE000 \\U000F0000 non \\uFFFF\""},
        {u"lone \xD800 end", "\"lone \\xD800 end\""},
        {u"\xDC00"
         u"A",
         "\"\\xDC00\" \"A\""},
        {u"\xD83D"
         u"9",
         "\"\\xD83D\" \"9\""},
        {u"\xD83Dz", "\"\\xD83Dz\""},
        {u"\xDE00\xD83D", "\"\\xDE00\\xD83D\""},
    };
    for (const auto& [units, literal] : cases) {
        EXPECT_EQ(quotedText(units), literal);
    }
}

TEST(GoogleTestLayerTexts, ALongListShowsItsStartAndItsEndAndCountsTheRest) {
    Calls calls;
    for (int i = 1; i <= 1000; ++i) {
        const std::string text = std::to_string(i);
        // Decimal digits are ASCII, so widening each char gives the right UTF-16 unit. The fields
        // not given stay empty, which is why the thread name is "" in the listing.
        calls.push_back({ServiceMethod::publish, std::u16string(text.begin(), text.end())});
    }
    const std::string listed = describeCalls(calls);
    EXPECT_THAT(listed, StartsWith("  1. publish(\"1\", \"\", \"\")"));
    EXPECT_THAT(listed, ::testing::HasSubstr("  20. publish(\"20\", \"\", \"\") on thread \"\" "
                                             "(native)\n  ... 970 calls left out (21 to 990) ...\n"
                                             "  991. publish(\"991\""));
    EXPECT_THAT(listed, ::testing::EndsWith("  1000. publish(\"1000\", \"\", \"\") on thread \"\" "
                                            "(native)\n"));
    // Each shown call takes one line and the omission note one more: 20 + 10 + 1 = 31. The 970
    // left out are calls 21 to 990.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'),
              static_cast<long>(kListedCallsAtStart + kListedCallsAtEnd + 1));
    // This is the boundary case: 30 calls are exactly as many as the start and the end can show
    // together, so nothing may be left out. Resizing keeps the first 30, so the last one listed is
    // "30".
    calls.resize(kListedCallsAtStart + kListedCallsAtEnd);
    const std::string whole = describeCalls(calls);
    EXPECT_THAT(whole, Not(::testing::HasSubstr("left out")));
    EXPECT_THAT(whole,
                ::testing::EndsWith("  30. publish(\"30\", \"\", \"\") on thread \"\" (native)\n"));
}

TEST_F(GoogleTestLayerTest, AsAssertionCarriesTheCheckAndItsMessage) {
    EXPECT_TRUE(asAssertion(Check::passed()));
    const Check failed = Check::failed("what went wrong");
    EXPECT_FALSE(asAssertion(failed));
    // The message belongs to a temporary result, which lives until the comparison in this
    // statement is done.
    EXPECT_STREQ(asAssertion(failed).message(), "what went wrong");
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(asAssertion(failed)), "what went wrong");
}

TEST_F(GoogleTestLayerTest, WaitForCallsSeesCallsFromOtherThreadsAndSaysWhatCameWhenItFails) {
    std::thread later([] {
        // The delay lets the wait normally begin before the call arrives, so that a check made
        // only once would miss it.
        std::this_thread::sleep_for(20ms);
        JavaInterfaceToWeb::publish("late", "one", "");
    });
    // The 10 seconds are an upper limit, not a fixed delay. EXPECT and not ASSERT is needed here,
    // since returning before join would destroy a joinable thread and terminate the program.
    EXPECT_TRUE(waitForCalls(Received(IsPublish("late", "one")), 10s));
    later.join();
    // Only one such publish was made, so a count of 2 cannot be reached and the wait runs to its
    // timeout.
    const ::testing::AssertionResult missing = waitForCalls(Received(IsPublish("late"), 2u), 30ms);
    EXPECT_FALSE(missing);
    // The failure text must hold three things: what was waited for, the calls that did arrive, and
    // the bridge's own counts for the operation.
    for (const char* part : {"waited 30 ms for the calls received to match: holds calls that are a "
                             "publish whose channel is equal to "
                             "\"late\", and the number of them is equal to 2",
                             "1. publish(\"late\", \"one\", \"\") on thread",
                             "publishNarrow: calls 1, reachedJava 1"}) {
        EXPECT_THAT(missing.message(), ::testing::HasSubstr(part));
    }
    // Nothing is ever published to "never", yet the message still lists the unrelated call, which
    // shows a developer what came instead.
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(waitForCalls(Received(IsPublish("never")), 10ms)),
                            "1. publish(\"late\", \"one\", \"\")");
    // Without a timeout it waits the kit's default, and holds as soon as the calls match.
    EXPECT_TRUE(waitForCalls(Received(IsPublish("late", "one"))));
}

TEST_F(GoogleTestLayerTest, AJsonPayloadIsShownAsItWouldBeWrittenInTheTest) {
    // The payload is the JSON {"text":"a \"b\""}. The listing must repeat it as this line's
    // literal spells it, and the expected string below escapes that spelling once more, so \\\"
    // here appears there as \\\\\\\".
    JavaInterfaceToWeb::publish("room", "{\"text\":\"a \\\"b\\\"\"}", "");
    EXPECT_NONFATAL_FAILURE(
        EXPECT_THAT(kit().calls(), Received(IsPublish("room", "{}"))),
        "1. publish(\"room\", \"{\\\"text\\\":\\\"a \\\\\\\"b\\\\\\\"\\\"}\", \"\")");
}

} // namespace
} // namespace velmora_bridge::testkit

int main(int argc, char** argv) {
    using namespace velmora_bridge::testkit;
    ::testing::InitGoogleMock(&argc, argv);
    // The options and the delivery function must be registered before RUN_ALL_TESTS, which sets up
    // the environment ahead of the first test. GoogleTest takes ownership of the environment, so
    // nothing deletes it here.
    JvmOptions options;
    options.extraOptions.push_back("-Dvelmora.kit.layer=passed");
    ::testing::AddGlobalTestEnvironment(new ServiceKitEnvironment(
        options, [](velmora_bridge::MessageHandler&, const std::string& channel,
                    const std::string& message) { g_delivered = channel + ":" + message; }));
    return RUN_ALL_TESTS();
}
