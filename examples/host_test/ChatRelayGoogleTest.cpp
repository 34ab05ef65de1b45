// Unit tests of the chat relay on the bridge's test kit with GoogleTest: the kit's environment
// starts the JVM once for the program (linked with gmock_main), the fixture clears the recording
// before each test, and the kit's matchers list what the service received when they fail.

#include "ChatRelay.h"

#include <velmora_bridge/testing/GoogleTest.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::Ge;
using ::testing::StartsWith;
using velmora_bridge::BridgeOperation;
using velmora_bridge::testkit::IsPublish;
using velmora_bridge::testkit::IsSubscribe;
using velmora_bridge::testkit::IsUnsubscribe;
using velmora_bridge::testkit::Received;
using velmora_bridge::testkit::ServiceCall;
using velmora_bridge::testkit::ServiceKitEnvironment;
using velmora_bridge::testkit::ServiceKitTest;
using velmora_bridge::testkit::ServiceMethod;
using velmora_bridge::testkit::waitForCalls;

// The JVM for the whole program; the application's handlers take messages through onMessage.
::testing::Environment* const kKit = ::testing::AddGlobalTestEnvironment(new ServiceKitEnvironment(
    {}, [](velmora_bridge::MessageHandler& handler, const std::string& channel,
           const std::string& message) { handler.onMessage(channel, message); }));

class ChatRelayTest : public ServiceKitTest {};

TEST_F(ChatRelayTest, StartSubscribesTheInChannelOnTheCallersThread) {
    // With an hour between beats, at most "alive 1" is published during the test. The destructor's
    // stop() wakes the waiting thread, so the hour is never waited out.
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    const auto subscribes = kit().calls(ServiceMethod::subscribe);
    EXPECT_THAT(subscribes, Received(IsSubscribe("chat/lobby/in", true), 1));
    // Asserted rather than expected, because the next line indexes the first element.
    ASSERT_EQ(subscribes.size(), 1u);
    EXPECT_FALSE(subscribes[0].thread.startedByJava);
}

TEST_F(ChatRelayTest, HeartbeatPublishesFromItsOwnThread) {
    chat::ChatRelay relay("lobby", 5ms);
    relay.start();
    // The heartbeat runs on its own thread, so the test polls for up to five seconds instead of
    // assuming that three beats fit a fixed sleep.
    ASSERT_TRUE(waitForCalls(Received(IsPublish("chat/lobby/presence"), Ge(3u)), 5s));
    relay.stop();
    // beat() increments before it publishes, so the numbering starts at 1. Further beats, such as
    // "alive 4", do no harm, since each text is matched exactly and must occur once.
    for (const char* beat : {"alive 1", "alive 2", "alive 3"}) {
        EXPECT_THAT(kit().calls(), Received(IsPublish("chat/lobby/presence", beat, "lobby"), 1));
    }
    // No ping was delivered here, so each recorded publish is a heartbeat.
    for (const ServiceCall& call : kit().calls(ServiceMethod::publish)) {
        EXPECT_FALSE(call.thread.startedByJava) << describeCall(call);
    }
}

TEST_F(ChatRelayTest, PingIsAnsweredFromTheDeliveringThread) {
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    const auto delivery = kit().deliver("chat/lobby/in", "ping 42");
    EXPECT_TRUE(delivery) << delivery.problem;
    EXPECT_THAT(kit().calls(), Received(IsPublish("chat/lobby/out", "pong 42", "lobby"), 1));
    for (const ServiceCall& call : kit().calls(ServiceMethod::publish)) {
        // The recording may also hold the first heartbeat, which comes from the relay's own
        // thread; only the answer must come from the delivering thread.
        if (call.channelUtf8() == "chat/lobby/out") {
            EXPECT_TRUE(call.thread.startedByJava);
            EXPECT_EQ(call.thread.name, "ServerPubSub delivery");
        }
    }
}

TEST_F(ChatRelayTest, AnswerKeepsTextThatIsNotAscii) {
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    // Two-byte and four-byte UTF-8 sequences. The relay cuts off the five ASCII bytes of "ping ",
    // so the cut cannot split a character.
    EXPECT_TRUE(kit().deliver("chat/lobby/in", "ping gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"));
    EXPECT_THAT(
        kit().calls(),
        Received(IsPublish("chat/lobby/out", "pong gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"), 1));
    // As Java got it: a surrogate pair, not two replacement characters.
    EXPECT_THAT(kit().calls(),
                Received(AllOf(IsPublish("chat/lobby/out"),
                               Field(&ServiceCall::message, u"pong gr\u00FC\u00DF \U0001F600")),
                         1));
}

TEST_F(ChatRelayTest, OtherMessagesAreDropped) {
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    EXPECT_TRUE(kit().deliver("chat/lobby/in", "hello"));
    // Counts the out-channel only, because the first heartbeat may already be on the presence
    // channel.
    EXPECT_THAT(kit().calls(), Received(IsPublish("chat/lobby/out"), 0));
    EXPECT_EQ(relay.droppedMessages(), 1);
}

TEST_F(ChatRelayTest, StopUnsubscribesSoNothingIsDeliveredAfterwards) {
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    relay.stop();
    // stop() passes just the channel; the flag expected here is the true that start() subscribed
    // with.
    EXPECT_THAT(kit().calls(), Received(IsUnsubscribe("chat/lobby/in", true), 1));
    const auto late = kit().deliver("chat/lobby/in", "ping 1");
    // A delivery without a registered handler must report failure, which also shows that the ping
    // did not reach the stopped relay.
    EXPECT_FALSE(late);
    EXPECT_EQ(late.handler, nullptr);
}

TEST_F(ChatRelayTest, HeartbeatGoesOnWhenEveryPublishThrows) {
    // Set before start(), so that the very first heartbeat already throws.
    kit().throwOnEveryCall(ServiceMethod::publish, "java.lang.IllegalStateException", "no clients");
    chat::ChatRelay relay("lobby", 5ms);
    relay.start();
    // The number rises with each attempt, whether or not it throws, so "alive 3" proves that the
    // loop survived two earlier exceptions.
    ASSERT_TRUE(waitForCalls(Received(IsPublish("chat/lobby/presence", "alive 3")), 5s));
    // Joining the heartbeat thread first ensures that its third publish has returned, exception
    // handling included, before the counters are read.
    relay.stop();
    const auto status = kit().statusChanges();
    EXPECT_GE(status.of(BridgeOperation::publishNarrow).javaExceptions, 3u);
    EXPECT_THAT(status.lastClearedException.text, ::testing::HasSubstr("no clients"));
}

TEST_F(ChatRelayTest, StopWaitsForASlowPublishAndNothingFollowsIt) {
    // A publish of 200 ms against a pause of 1 ms makes it very likely that stop() arrives while a
    // publish is under way.
    kit().delayCalls(ServiceMethod::publish, 200ms);
    chat::ChatRelay relay("lobby", 1ms);
    relay.start();
    ASSERT_TRUE(waitForCalls(Received(IsPublish("chat/lobby/presence", StartsWith("alive"))), 5s));
    relay.stop();
    const std::size_t atStop = kit().calls(ServiceMethod::publish).size();
    // One publish is the beat waited for; a second may have begun before stop() cleared m_running.
    EXPECT_LE(atStop, 2u);
    // Time for a heartbeat that stop() failed to end to show.
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(kit().calls(), Received(IsPublish("chat/lobby/presence"), atStop));
}

} // namespace
