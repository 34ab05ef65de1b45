// The test kit inside one JVM that it starts: what it reads back of the service's calls, the
// misbehaviour it asks of the service, delivery to a native handler, waiting, the status as
// changes since a clear, and what a test leaves behind.

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/testing/ServiceKit.h>

#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace velmora_bridge {
// The application defines its handlers; these tests need only their addresses.
class MessageHandler {};
} // namespace velmora_bridge

namespace velmora_bridge::testkit {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<ServiceCall>;

// Drives the bridge's facade inside one JVM and compares what the Java service received, as the
// kit recorded it, with what the test sent; status counters and problem texts are checked in the
// same way. Fixture tests share one kit object and clear it before and after, so recordings,
// requested exceptions, delays and counts start afresh for each, while the record of initialize
// survives a clear. The JVM has to exist before the first of them runs, which the global
// environment registered in main ensures. The plain conversion tests call free functions and touch
// neither the kit nor Java.
ServiceKit& kit() {
    return ServiceKit::instance();
}

class KitEnvironment : public ::testing::Environment {
public:
    // Set up again before each repeat when GoogleTest is told to recreate the environments.
    void SetUp() override {
        // The check makes a repeated SetUp do nothing once a kit is bound, so the JVM is started
        // once per process. No TearDown stops it again: it lives until the process ends.
        if (!ServiceKit::isBound()) {
            ServiceKit::start();
        }
    }
};

// The message of each recorded publish, as Java received it.
std::vector<std::u16string> messages(const Calls& calls) {
    std::vector<std::u16string> texts;
    for (const ServiceCall& call : calls) {
        // Copies the text, so a result stays as it was even when the recording grows later. The
        // test of a condition that reads the calls itself relies on this.
        texts.push_back(call.message);
    }
    return texts;
}

// Runs the publish on a thread of its own; the future is ready when it has returned.
std::future<void> publishOnThread(std::string channel, std::string message) {
    // The async policy forces a real thread; a deferred task would answer wait_for with deferred
    // instead of timeout and never start by itself. The strings are captured by value because the
    // parameters are gone once this function has returned.
    return std::async(std::launch::async,
                      [channel, message] { JavaInterfaceToWeb::publish(channel, message, ""); });
}

class ServiceKitTest : public ::testing::Test {
protected:
    void SetUp() override { kit().clear(); }
    // Also ends exceptions and delays that a failed assertion kept the test from ending itself.
    void TearDown() override { kit().clear(); }
};

// Each test runs in a process of its own, so its first facade call binds the class: the service's
// initialize that this makes is kept apart, never among the test's calls.
TEST_F(ServiceKitTest, TheBindingsInitializeIsNotAmongTheCallsOfTheTestThatMadeIt) {
    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("in", &handler, true);
    JavaInterfaceToWeb::publish("out", "hello", "");
    JavaInterfaceToWeb::unsubscribe("in");
    const Calls calls = kit().calls();
    // An ASSERT, because indexing a shorter vector below would be undefined behaviour. Three calls
    // are expected: were initialize recorded among them, there would be four and calls[0] would
    // not be the subscribe.
    ASSERT_EQ(calls.size(), 3u) << describeCalls(calls);
    EXPECT_EQ(calls[0].method, ServiceMethod::subscribe);
    EXPECT_EQ(kit().initializeCount(), 1);
    const Calls initializes = kit().initializeCalls();
    ASSERT_EQ(initializes.size(), 1u);
    EXPECT_EQ(initializes[0].method, ServiceMethod::initialize);
    kit().clear();
    // The clear empties the recording but keeps this record, since the binding happens once and
    // could not be observed again.
    EXPECT_EQ(kit().initializeCalls().size(), 1u);
}

TEST_F(ServiceKitTest, RecordsEachCallInOrderWithItsTextsAndFlags) {
    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("room", &handler, false);
    // The UTF-16 overload is used because a lone surrogate has no valid UTF-8 form. The extra text
    // goes the narrow way: the bytes C3 A9 arrive in Java as the single unit U+00E9.
    JavaInterfaceToWeb::publish("room", std::u16string(u"lone \xD800 end"), "x\xC3\xA9");
    JavaInterfaceToWeb::unsubscribe("room");
    const Calls calls = kit().calls();
    ASSERT_EQ(calls.size(), 3u) << kit().describeReceived();
    EXPECT_EQ(calls[0].method, ServiceMethod::subscribe);
    EXPECT_EQ(calls[0].channel, u"room");
    EXPECT_FALSE(calls[0].subscriptionFlag);
    EXPECT_EQ(calls[1].method, ServiceMethod::publish);
    EXPECT_EQ(calls[1].message, u"lone \xD800 end");
    // The record keeps the unit D800 as Java got it; only this UTF-8 view replaces it, with the
    // three bytes EF BF BD of U+FFFD.
    EXPECT_EQ(calls[1].messageUtf8(), "lone \xEF\xBF\xBD end");
    EXPECT_EQ(calls[1].extra, u"x\u00E9");
    EXPECT_EQ(calls[1].extraUtf8(), "x\xC3\xA9");
    EXPECT_EQ(calls[2].method, ServiceMethod::unsubscribe);
    EXPECT_FALSE(calls[2].subscriptionFlag);
    EXPECT_EQ(kit().calls(ServiceMethod::publish).size(), 1u);
}

TEST_F(ServiceKitTest, TakeNewCallsGivesWhatArrivedSinceItsLastReadAndCallsStillGiveEverything) {
    EXPECT_TRUE(kit().takeNewCalls().empty());
    JavaInterfaceToWeb::publish("c", "a", "");
    JavaInterfaceToWeb::publish("c", "b", "");
    EXPECT_EQ(messages(kit().takeNewCalls()), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_TRUE(kit().takeNewCalls().empty());
    JavaInterfaceToWeb::publish("c", "c", "");
    // Reading everything does not move the cursor of takeNewCalls: "c" shows here and is still new
    // on the next line.
    EXPECT_EQ(messages(kit().calls()), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_EQ(messages(kit().takeNewCalls()), (std::vector<std::u16string>{u"c"}));
    // Another thread reads from the same cursor.
    JavaInterfaceToWeb::publish("c", "d", "");
    std::vector<std::u16string> onOtherThread;
    // The join comes before the result is read, so the write through the captured reference has
    // finished.
    std::thread([&] { onOtherThread = messages(kit().takeNewCalls()); }).join();
    EXPECT_EQ(onOtherThread, (std::vector<std::u16string>{u"d"}));
    EXPECT_TRUE(kit().takeNewCalls().empty());
    // A clear starts the cursor again, also for the reads after it.
    kit().clear();
    // Four calls had been taken before the clear. A cursor still standing at 4 would skip this
    // one, which is the first of the new recording.
    JavaInterfaceToWeb::publish("c", "e", "");
    EXPECT_EQ(messages(kit().takeNewCalls()), (std::vector<std::u16string>{u"e"}));
    kit().clear();
    EXPECT_TRUE(kit().takeNewCalls().empty());
}

TEST_F(ServiceKitTest, ReadsLongRecordingsWholeAndInOrder) {
    // More than one batch of records, read once in parts and once from nothing.
    constexpr int kCalls = 10'000;
    for (int i = 0; i < kCalls / 2; ++i) {
        JavaInterfaceToWeb::publish("long", std::to_string(i), "");
    }
    // This read in the middle makes the later one on this thread continue from 5000 calls already
    // read, whereas the other thread below reads all 10,000 for the first time.
    EXPECT_EQ(kit().calls().size(), std::size_t{kCalls / 2});
    for (int i = kCalls / 2; i < kCalls; ++i) {
        JavaInterfaceToWeb::publish("long", std::to_string(i), "");
    }
    Calls onOtherThread;
    std::thread([&] { onOtherThread = kit().calls(); }).join();
    for (const Calls& calls : {kit().calls(), onOtherThread}) {
        ASSERT_EQ(calls.size(), std::size_t{kCalls});
        for (int i = 0; i < kCalls; ++i) {
            // Each message is its own index, so a lost, doubled or swapped record shows at the
            // first position where it matters. The ASSERT stops there instead of reporting
            // thousands of follow-on failures.
            ASSERT_EQ(calls[static_cast<std::size_t>(i)].messageUtf8(), std::to_string(i));
        }
    }
}

TEST(Utf8FromUtf16, PairsAreJoinedAndLoneSurrogatesReplaced) {
    struct Case {
        std::u16string units;
        std::string utf8;
    };
    // In D83D D83D DE00 the first unit is a high surrogate without a low one after it and is
    // replaced alone; the second joins DE00: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, the bytes
    // F0 9F 98 80. U+FFFF is a noncharacter but no surrogate, so it is encoded as it stands.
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

// The bridge's own decoding of a narrow text, against which the kit's is compared below.
struct Utf8Case {
    // Printed when a case fails, since the bytes themselves may not be readable.
    const char* name;
    std::string bytes;
    std::u16string units;
};
// A sequence that starts validly but is cut short becomes one U+FFFD, as E2 82 does. When the
// second byte is not allowed after the lead, each byte is replaced by itself: ED A0 80 gives
// three, because A0 cannot follow ED. Some literals are split in two because a hex escape takes in
// every hex digit after it, so "\x80b" would be read as one escape.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "abc", u"abc"},
    {"two three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
    {"largest scalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"lead bytes that begin nothing", "\xF8\x88\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"FF", "\xFF\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
    {"F5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"overlong zero", "\xC0\x80", u"\uFFFD\uFFFD"},
    {"overlong three bytes", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"stray continuation",
     "a\x80"
     "b",
     u"a\uFFFDb"},
    {"cut at the end", "a\xE2\x82", u"a\uFFFD"},
    {"cut before a letter",
     "\xE2\x82"
     "a",
     u"\uFFFDa"},
    {"four bytes cut",
     "\xF0\x9F\x98"
     "a",
     u"\uFFFDa"},
    {"two-byte lead at the end", "\xC2", u"\uFFFD"},
};

TEST(Utf16FromUtf8, EachByteThatBeginsNoSequenceIsOneReplacement) {
    for (const Utf8Case& c : kUtf8Cases) {
        EXPECT_EQ(utf16FromUtf8(c.bytes), c.units) << c.name;
    }
}

// The kit hands its own texts to Java as the bridge does: a message published through the facade
// arrives as utf16FromUtf8 decodes it.
TEST_F(ServiceKitTest, DecodesNarrowTextAsTheBridgeDoes) {
    for (const Utf8Case& c : kUtf8Cases) {
        JavaInterfaceToWeb::publish("utf8", c.bytes, "");
        // Only the call just made is new, so no clear is needed between the cases, and at(0)
        // throws if none arrived.
        EXPECT_EQ(kit().takeNewCalls().at(0).message, utf16FromUtf8(c.bytes)) << c.name;
    }
}

TEST_F(ServiceKitTest, TellsNativeThreadsFromThreadsJavaStarted) {
    std::thread([] { JavaInterfaceToWeb::publish("native", "", ""); }).join();
    // The handler publishes from inside the delivery, so that call is made on the thread the
    // delivery runs on. This is how a publish from a thread started by Java comes about.
    kit().setDeliverToHandler([](MessageHandler&, const std::string&, const std::string&) {
        JavaInterfaceToWeb::publish("java", "", "");
    });
    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("in", &handler, true);
    ASSERT_TRUE(kit().deliver("in", "m", 10s, "kit delivery thread"));
    JavaInterfaceToWeb::unsubscribe("in");
    // The order is fixed: the native thread was joined before the delivery began, so its publish
    // is at index 0.
    const Calls publishes = kit().calls(ServiceMethod::publish);
    ASSERT_EQ(publishes.size(), 2u) << kit().describeReceived();
    EXPECT_FALSE(publishes[0].thread.startedByJava);
    EXPECT_TRUE(publishes[1].thread.startedByJava);
    EXPECT_EQ(publishes[1].thread.name, "kit delivery thread");
    EXPECT_FALSE(kit().calls(ServiceMethod::subscribe).at(0).thread.startedByJava);
}

TEST_F(ServiceKitTest, ThrowsOnTheNextCallOrOnEveryCall) {
    struct Case {
        bool everyCall;
        std::uint64_t exceptions;
    };
    for (const Case c : {Case{false, 1}, Case{true, 3}}) {
        // SetUp clears only once for both cases. Without this clear the second case would count 1
        // + 3 = 4 exceptions instead of 3.
        kit().clear();
        if (c.everyCall) {
            kit().throwOnEveryCall(ServiceMethod::publish, "java.io.IOException", "disk gone");
        } else {
            kit().throwOnNextCall(ServiceMethod::publish, "java.io.IOException", "disk gone");
        }
        for (int i = 0; i < 3; ++i) {
            JavaInterfaceToWeb::publish("c", "m", "");
        }
        const StatusChanges changes = kit().statusChanges();
        EXPECT_EQ(changes.of(BridgeOperation::publishNarrow).javaExceptions, c.exceptions)
            << describeStatusChanges(changes);
        // A call that throws in Java has still reached it, so all three count here whatever the
        // number of exceptions.
        EXPECT_EQ(changes.of(BridgeOperation::publishNarrow).reachedJava, 3u);
        EXPECT_EQ(changes.clearedExceptions, c.exceptions);
        EXPECT_STREQ(changes.lastClearedException.text, "java.io.IOException: disk gone");
        // Every call is recorded, also those that threw.
        EXPECT_EQ(kit().calls(ServiceMethod::publish).size(), 3u);
    }
}

TEST_F(ServiceKitTest, ThrowsOnOneChannelOnlyAndTheChannelsRequestWinsOverTheMethods) {
    kit().throwOnEveryCall(ServiceMethod::publish, "java.io.IOException", "status is down",
                           "status");
    JavaInterfaceToWeb::publish("pong", "m", "");
    JavaInterfaceToWeb::publish("status", "m", "");
    StatusChanges changes = kit().statusChanges();
    EXPECT_EQ(changes.of(BridgeOperation::publishNarrow).javaExceptions, 1u);
    EXPECT_STREQ(changes.lastClearedException.text, "java.io.IOException: status is down");

    // Ends the first request on "status"; otherwise it would still be in force and hide the
    // method's request in the second row below.
    kit().clear();
    kit().throwOnEveryCall(ServiceMethod::publish, "java.lang.IllegalStateException", "all");
    kit().throwOnNextCall(ServiceMethod::publish, "java.io.IOException", "mine", "status");
    const std::pair<const char*, const char*> expected[] = {
        {"status", "java.io.IOException: mine"},
        // The next-call request for the channel is used up: the method's request is left.
        {"status", "java.lang.IllegalStateException: all"},
        {"pong", "java.lang.IllegalStateException: all"},
    };
    for (const auto& [channel, text] : expected) {
        JavaInterfaceToWeb::publish(channel, "m", "");
        // The status holds only the last exception cleared, so it is read after each publish and
        // not once at the end.
        EXPECT_STREQ(kit().statusChanges().lastClearedException.text, text) << channel;
    }
    // Initialize cannot be limited to a channel: the kit refuses such a request at once with a
    // KitError, for exceptions and for delays.
    EXPECT_THROW(kit().throwOnNextCall(ServiceMethod::initialize, "java.lang.Error", "x", "c"),
                 KitError);
    EXPECT_THROW(kit().delayCalls(ServiceMethod::initialize, 1ms, "c"), KitError);
}

// The delays below are long enough that a delay which did not end would fail the test, and short
// enough that such a failure ends well inside the test's timeout: the held publish's future waits
// for it when it is destroyed.
constexpr std::chrono::milliseconds kHeld = 20s;

TEST_F(ServiceKitTest, ADelayOnOneChannelHoldsOnlyThatChannel) {
    kit().delayCalls(ServiceMethod::publish, kHeld, "slow");
    std::future<void> slow = publishOnThread("slow", "m");
    // A call is recorded before its delay ends, so from here on the slow publish is known to be
    // inside the service. Without this wait the fast publish could finish before the slow one had
    // begun and would prove nothing.
    ASSERT_TRUE(kit().waitFor([](const Calls& calls) { return !calls.empty(); }, "the slow call"));
    // Returns while the slow call is still held.
    JavaInterfaceToWeb::publish("fast", "m", "");
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    // Zero ends the delay that is under way. Without it the check below would have to wait for the
    // rest of the 20 s.
    kit().delayCalls(ServiceMethod::publish, 0ms, "slow");
    EXPECT_EQ(slow.wait_for(kDefaultWait), std::future_status::ready);
}

TEST_F(ServiceKitTest, ADelayAlreadyUnderWayEndsWhenItIsSetToZeroOrCleared) {
    const std::pair<const char*, std::function<void()>> endings[] = {
        {"zero", [] { kit().delayCalls(ServiceMethod::publish, 0ms); }},
        {"clear", [] { kit().clear(); }},
        {"shorter", [] { kit().delayCalls(ServiceMethod::publish, 1ms); }},
    };
    for (const auto& [name, end] : endings) {
        // The wait below is met by any recorded call, so the record of the previous pass has to go
        // first.
        kit().clear();
        kit().delayCalls(ServiceMethod::publish, kHeld);
        std::future<void> held = publishOnThread("held", name);
        ASSERT_TRUE(kit().waitFor([](const Calls& calls) { return !calls.empty(); }, name));
        // Shows that the publish really is held before its delay is changed; otherwise a delay
        // that never took hold would pass too.
        EXPECT_EQ(held.wait_for(20ms), std::future_status::timeout) << name;
        // A new delay is measured against the time already spent: after some 20 ms in the call, a
        // delay of 1 ms has long passed and the publish returns.
        end();
        EXPECT_EQ(held.wait_for(kDefaultWait), std::future_status::ready) << name;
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
    // The binding is a state and not a count, so it still reads bound after the clear while the
    // numbers restart from zero.
    EXPECT_EQ(changes.binding, BindingState::bound);
    EXPECT_EQ(changes.of(BridgeOperation::publishNarrow).calls, 1u);
    EXPECT_EQ(changes.of(BridgeOperation::publishNarrow).javaExceptions, 0u);
    EXPECT_EQ(changes.clearedExceptions, 0u);
}

TEST_F(ServiceKitTest, RefusesAnExceptionClassItCannotMake) {
    // One class that does not exist and two that exist but are not Throwable. The refusal comes
    // when the exception is requested, not at the later publish.
    for (const char* name : {"no.such.Class", "java.lang.String", "java.lang.Object"}) {
        EXPECT_THROW(kit().throwOnNextCall(ServiceMethod::publish, name, "x"), KitError) << name;
    }
}

TEST_F(ServiceKitTest, ADelayedMethodTakesAtLeastItsDelayAndTheOthersDoNot) {
    MessageHandler handler;
    // The order matters: each pass unsubscribes the channel again, so the next one starts its
    // subscribe from the same state.
    const std::pair<ServiceMethod, std::function<void()>> steps[] = {
        {ServiceMethod::subscribe, [&] { JavaInterfaceToWeb::subscribe("slow", &handler, true); }},
        {ServiceMethod::publish, [] { JavaInterfaceToWeb::publish("slow", "m", ""); }},
        {ServiceMethod::unsubscribe, [] { JavaInterfaceToWeb::unsubscribe("slow"); }},
    };
    for (const auto& delayed : steps) {
        kit().clear();
        // Each of the three passes delays one method and times all three: of nine timed calls,
        // three must take 150 ms or more and six must stay below it.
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
            // Noted before the throw, so the message "fail" counts as seen although its delivery
            // ends in an exception.
            seen.emplace_back(&handler, channel + ":" + message);
            if (message == "fail") {
                throw std::runtime_error("handler broke");
            }
        });
    const Delivery none = kit().deliver("d", "before");
    EXPECT_FALSE(none);
    EXPECT_EQ(none.handler, nullptr);
    EXPECT_NE(none.problem.find("no handler"), std::string::npos) << none.problem;
    JavaInterfaceToWeb::subscribe("d", &first, true);
    // The message holds two-byte UTF-8 characters, to show that it comes back from Java with the
    // same bytes it was sent with.
    const Delivery delivered = kit().deliver("d", "gr\xC3\xBC\xC3\x9F");
    EXPECT_TRUE(delivered) << delivered.problem;
    EXPECT_EQ(delivered.handler, &first);
    const Delivery broken = kit().deliver("d", "fail");
    // An exception from the handler does not leave deliver(): it is reported in the problem text,
    // and the handler that threw is still named.
    EXPECT_EQ(broken.handler, &first);
    EXPECT_NE(broken.problem.find("handler broke"), std::string::npos) << broken.problem;
    JavaInterfaceToWeb::unsubscribe("d");
    EXPECT_FALSE(kit().deliver("d", "after"));
    // Four deliveries were asked for, but "before" and "after" found no handler, so only two
    // reached the function.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(&first, std::string("d:gr\xC3\xBC\xC3\x9F")));
}

TEST_F(ServiceKitTest, WaitForSeesCallsFromOtherThreadsAndSaysWhatCameWhenItFails) {
    std::thread later([] {
        std::this_thread::sleep_for(20ms);
        JavaInterfaceToWeb::publish("late", "one", "");
    });
    const Check arrived =
        kit().waitFor([](const Calls& calls) { return !calls.empty(); }, 10s, "a publish");
    // Joined before any ASSERT can return from the test: destroying a std::thread that is still
    // joinable ends the process.
    later.join();
    EXPECT_TRUE(arrived) << arrived.message();
    // Only one publish was made, so this condition cannot be met and the wait runs out after its
    // 30 ms. The text then has to give the time, the calls that came and the status counts.
    const Check missing = kit().waitFor([](const Calls& calls) { return calls.size() >= 2; }, 30ms,
                                        "a second publish");
    ASSERT_FALSE(missing);
    for (const char* part :
         {"waited 30 ms for a second publish", "1. publish(\"late\", \"one\", \"\")", "(native)",
          "publishNarrow: calls 1, reachedJava 1"}) {
        EXPECT_NE(missing.message().find(part), std::string::npos) << missing.message();
    }
}

// A condition may read the calls itself, and the calls a publish of its own made show there; the
// calls it was handed stay as they were while it runs.
TEST_F(ServiceKitTest, AConditionThatReadsTheCallsItselfKeepsTheCallsItWasHanded) {
    JavaInterfaceToWeb::publish("c", "first", "");
    std::vector<std::u16string> handedBefore;
    std::vector<std::u16string> handedAfter;
    std::vector<std::u16string> readInside;
    const Check done = kit().waitFor(
        [&](const Calls& calls) {
            handedBefore = messages(calls);
            JavaInterfaceToWeb::publish("c", "second", "");
            readInside = messages(kit().calls());
            // Reads the same reference again after the recording has grown; a view into the live
            // recording would now show "second" too.
            handedAfter = messages(calls);
            return true;
        },
        "a condition that reads the calls");
    ASSERT_TRUE(done) << done.message();
    EXPECT_EQ(handedBefore, std::vector<std::u16string>{u"first"});
    EXPECT_EQ(handedAfter, handedBefore);
    EXPECT_EQ(readInside, (std::vector<std::u16string>{u"first", u"second"}));
    // Also shows that the condition ran once, since a further run would have published "second"
    // again.
    EXPECT_EQ(messages(kit().calls()), readInside);
}

TEST_F(ServiceKitTest, AJavaExceptionOfTheCallerIsPendingAgainAfterAKitCallUntilTaken) {
    // The JVM's main thread may carry an exception of the host's own code into a kit call.
    JavaInterfaceToWeb::publish("c", "m", "");
    kit().throwOnNextCall(ServiceMethod::subscribe, "java.lang.IllegalStateException", "mine");
    EXPECT_EQ(kit().pendingException(), std::nullopt);
    MessageHandler handler;
    // Subscribe leaves the service's exception pending for the caller.
    JavaInterfaceToWeb::subscribe("pending", &handler, true);
    // Most JNI functions must not be called with an exception pending, so the kit can read the
    // recording here only by setting the exception aside first.
    EXPECT_EQ(kit().calls().size(), 2u);
    EXPECT_EQ(kit().statusChanges().of(BridgeOperation::subscribe).javaExceptions, 1u);
    // Still pending: the kit's calls set it aside and put it back.
    JavaVM* vm = nullptr;
    jsize count = 0;
    ASSERT_EQ(JNI_GetCreatedJavaVMs(&vm, 1, &count), JNI_OK);
    JNIEnv* env = nullptr;
    // GetEnv gives JNI_OK only on a thread attached to the JVM. The exception belongs to this
    // thread, so the check has to use this thread's environment.
    ASSERT_EQ(vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8), JNI_OK);
    EXPECT_TRUE(env->ExceptionCheck());
    const std::optional<std::string> text("java.lang.IllegalStateException: mine");
    EXPECT_EQ(kit().pendingException(), text);
    EXPECT_TRUE(env->ExceptionCheck());
    // Unlike pendingException(), which only looks, this also clears the exception, so a second
    // take finds nothing.
    EXPECT_EQ(kit().takePendingException(), text);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(kit().takePendingException(), std::nullopt);
}

TEST_F(ServiceKitTest, TakeLeftBehindWaitsForADeliveryThatOutlivedItsTimeout) {
    kit().setDeliverToHandler([](MessageHandler&, const std::string&, const std::string& message) {
        std::this_thread::sleep_for(300ms);
        JavaInterfaceToWeb::publish("slow/out", "answer to " + message, "");
    });
    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("slow/in", &handler, true);
    // The timeout of 20 ms is far shorter than the handler's 300 ms, so deliver() gives up while
    // the handler is still running.
    const Delivery late = kit().deliver("slow/in", "ping", 20ms);
    EXPECT_FALSE(late);
    EXPECT_NE(late.problem.find("had not returned"), std::string::npos) << late.problem;
    JavaInterfaceToWeb::unsubscribe("slow/in");

    const LeftBehind left = kit().takeLeftBehind({});
    // Counts the delivery as running when the clean-up began; the next count is zero because the
    // clean-up waited for it to end.
    EXPECT_EQ(left.deliveriesRunning, 1u);
    EXPECT_EQ(left.deliveriesStillRunning, 0u);
    EXPECT_FALSE(left.empty());
    EXPECT_NE(describeLeftBehind(left).find("1 delivery thread(s) of deliver() still running"),
              std::string::npos)
        << describeLeftBehind(left);
    // The handler's answer came before the clean-up ended, so it is not the next test's.
    EXPECT_TRUE(kit().calls().empty()) << kit().describeReceived();
    EXPECT_TRUE(kit().takeLeftBehind({}).empty());
}

TEST_F(ServiceKitTest, TakeLeftBehindUndoesWhatTheTestLeftAndSaysWhatItWas) {
    MessageHandler kept;
    MessageHandler leaked;
    JavaInterfaceToWeb::subscribe("before", &kept, true);
    // The baseline: channels listed here belong to the surroundings, and the clean-up leaves them
    // subscribed.
    const std::vector<std::string> before = kit().subscribedChannels();
    EXPECT_EQ(before, std::vector<std::string>{"before"});

    // What a test leaves: a channel, one that native code cannot unsubscribe (a null handler),
    // an exception, and requests that would make the clean-up's unsubscribe fail.
    JavaInterfaceToWeb::subscribe("left", &leaked, true);
    JavaInterfaceToWeb::subscribe("null handler", nullptr, true);
    kit().throwOnNextCall(ServiceMethod::subscribe, "java.lang.IllegalStateException", "refused");
    JavaInterfaceToWeb::subscribe("refused", &leaked, true);
    kit().throwOnEveryCall(ServiceMethod::unsubscribe, "java.lang.IllegalStateException", "no");
    const LeftBehind left = kit().takeLeftBehind(before);

    EXPECT_EQ(left.pendingException,
              std::optional<std::string>("java.lang.IllegalStateException: refused"));
    // "before" is missing because it is in the baseline, and "refused" because its subscribe threw
    // in Java and never took effect.
    EXPECT_EQ(left.channels, (std::vector<std::string>{"left", "null handler"}));
    EXPECT_EQ(left.channelsNotUnsubscribed, std::vector<std::string>{"null handler"});
    EXPECT_EQ(kit().pendingException(), std::nullopt);
    EXPECT_EQ(kit().subscribedChannels(), before);
    // The channel has to be gone from the native registry as well as from Java's side, or its
    // handler could still be found after the test that owned it has ended.
    EXPECT_EQ(MessageHandlerRegistry::getInstance()->copyChannelHandler("left").handler, nullptr);
    EXPECT_TRUE(kit().calls().empty()) << "the clean-up's calls are not the next test's";
    const std::string text = describeLeftBehind(left);
    for (const char* part :
         {"java.lang.IllegalStateException: refused", "takePendingException()",
          "the channel \"left\" subscribed in Java",
          "the kit has unsubscribed it through the bridge",
          "the channel \"null handler\" subscribed in Java", "only struck it from the recording"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    }

    // The next test subscribes the same channel as if it were new.
    JavaInterfaceToWeb::subscribe("left", &kept, false);
    // Counts this subscribe alone, so the earlier ones went with the clean-up, and the call was
    // passed on to Java and not taken for a repeat.
    EXPECT_EQ(kit().statusChanges().of(BridgeOperation::subscribe).reachedJava, 1u);
    JavaInterfaceToWeb::unsubscribe("left");
    JavaInterfaceToWeb::unsubscribe("before");
    EXPECT_TRUE(kit().takeLeftBehind({}).empty());
    EXPECT_EQ(describeLeftBehind(LeftBehind{}), "");
}

} // namespace
} // namespace velmora_bridge::testkit

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new velmora_bridge::testkit::KitEnvironment);
    // The environment's SetUp runs inside this call, before the first test, and GoogleTest owns
    // and deletes the object registered above. The result is non-zero when a test failed, so it
    // has to become the exit code.
    return RUN_ALL_TESTS();
}
