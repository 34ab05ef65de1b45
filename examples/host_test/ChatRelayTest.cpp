// Unit tests of the chat relay on the bridge's test kit, without a test framework: one JVM for the
// program, the recording cleared before each test, a table of tests, and a failure message that
// lists what the service received.

#include "ChatRelay.h"

#include <velmora_bridge/testing/ServiceKit.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velmora_bridge::BridgeOperation;
using velmora_bridge::testkit::Check;
using velmora_bridge::testkit::ServiceCall;
using velmora_bridge::testkit::ServiceKit;
using velmora_bridge::testkit::ServiceMethod;
using Calls = std::vector<ServiceCall>;

// A failed expectation: the test stops and the runner prints the text.
struct Failure {
    std::string text;
};

// Turns a failed wait into the same exception that the macro below throws, so the runner handles
// both alike.
void expect(const Check& check) {
    if (!check) {
        throw Failure{check.message()};
    }
}

// A macro, so that __LINE__ and the condition's text are those of the calling test. Throwing
// unwinds the test, which destroys its relay and so joins the heartbeat thread before the next
// test begins. The do/while wrapper makes the macro a single statement that takes a semicolon. The
// list of received calls is built only on failure.
#define EXPECT_THAT(condition)                                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            throw Failure{std::string(__FILE__) + ":" + std::to_string(__LINE__) +                 \
                          ": expected " #condition "\n" +                                          \
                          ServiceKit::instance().describeReceived()};                              \
        }                                                                                          \
    } while (false)

// The publishes on the channel, in order.
Calls publishesOn(const Calls& calls, const std::string& channel) {
    Calls found;
    for (const ServiceCall& call : calls) {
        // The method is checked too, because subscribe and unsubscribe calls are recorded with a
        // channel as well.
        if (call.method == ServiceMethod::publish && call.channelUtf8() == channel) {
            found.push_back(call);
        }
    }
    return found;
}

std::function<bool(const Calls&)> publishedOn(const std::string& channel, std::size_t count) {
    // Captures copies, since the channel argument is usually a temporary that is gone by the time
    // waitFor calls the predicate. It asks for at least count, because more beats may arrive
    // between two checks.
    return [channel, count](const Calls& calls) {
        return publishesOn(calls, channel).size() >= count;
    };
}

void startSubscribesTheInChannelOnTheCallersThread(ServiceKit& kit) {
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    const Calls subscribes = kit.calls(ServiceMethod::subscribe);
    // Must come before the indexing below: a throw here keeps subscribes[0] from being read on an
    // empty list.
    EXPECT_THAT(subscribes.size() == 1);
    EXPECT_THAT(subscribes[0].channelUtf8() == "chat/lobby/in");
    EXPECT_THAT(subscribes[0].subscriptionFlag);
    EXPECT_THAT(!subscribes[0].thread.startedByJava);
}

void heartbeatPublishesFromItsOwnThread(ServiceKit& kit) {
    chat::ChatRelay relay("lobby", 5ms);
    relay.start();
    expect(kit.waitFor(publishedOn("chat/lobby/presence", 3), 5s, "three heartbeats"));
    // Stopped before the recording is copied, so that no beat is still being published while it is
    // examined.
    relay.stop();
    const Calls beats = publishesOn(kit.calls(), "chat/lobby/presence");
    // The wait saw at least three beats, so these indexes exist; later ones are ignored. Index 0
    // must hold "alive 1", index 2 "alive 3".
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_THAT(beats[i].messageUtf8() == "alive " + std::to_string(i + 1));
        EXPECT_THAT(beats[i].extraUtf8() == "lobby");
        EXPECT_THAT(!beats[i].thread.startedByJava);
    }
}

void pingIsAnsweredFromTheDeliveringThread(ServiceKit& kit) {
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    const auto delivery = kit.deliver("chat/lobby/in", "ping 42");
    EXPECT_THAT(delivery);
    // Read without waiting: the handler publishes the answer inside onMessage, so the test relies
    // on deliver() returning only after the handler has run.
    const Calls answers = publishesOn(kit.calls(), "chat/lobby/out");
    EXPECT_THAT(answers.size() == 1);
    EXPECT_THAT(answers[0].messageUtf8() == "pong 42");
    // The opposite of the heartbeat test: the relay hands the answer to no thread of its own.
    EXPECT_THAT(answers[0].thread.startedByJava);
    EXPECT_THAT(answers[0].thread.name == "ServerPubSub delivery");
}

void answerKeepsTextThatIsNotAscii(ServiceKit& kit) {
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    EXPECT_THAT(kit.deliver("chat/lobby/in", "ping gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"));
    const Calls answers = publishesOn(kit.calls(), "chat/lobby/out");
    EXPECT_THAT(answers.size() == 1);
    // Compares the UTF-16 text that Java received. The last character, U+1F600, must arrive as the
    // pair D83D DE00, so a conversion that treats its four UTF-8 bytes separately fails here.
    EXPECT_THAT(answers[0].message == u"pong gr\u00FC\u00DF \U0001F600");
}

void otherMessagesAreDropped(ServiceKit& kit) {
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    // The delivery itself succeeds, because a handler is registered; it is the handler that
    // rejects the text for lacking the "ping " prefix.
    EXPECT_THAT(kit.deliver("chat/lobby/in", "hello"));
    EXPECT_THAT(publishesOn(kit.calls(), "chat/lobby/out").empty());
    EXPECT_THAT(relay.droppedMessages() == 1);
}

void stopUnsubscribesSoNothingIsDeliveredAfterwards(ServiceKit& kit) {
    chat::ChatRelay relay("lobby", 1h);
    relay.start();
    relay.stop();
    const Calls unsubscribes = kit.calls(ServiceMethod::unsubscribe);
    EXPECT_THAT(unsubscribes.size() == 1);
    EXPECT_THAT(unsubscribes[0].channelUtf8() == "chat/lobby/in");
    // The flag given at subscription comes back on unsubscribe, although stop() names only the
    // channel.
    EXPECT_THAT(unsubscribes[0].subscriptionFlag);
    const auto late = kit.deliver("chat/lobby/in", "ping 1");
    // Both halves matter: the delivery failed, and it failed because no handler was found.
    EXPECT_THAT(!late && late.handler == nullptr);
}

void heartbeatGoesOnWhenEveryPublishThrows(ServiceKit& kit) {
    kit.throwOnEveryCall(ServiceMethod::publish, "java.lang.IllegalStateException", "no clients");
    chat::ChatRelay relay("lobby", 5ms);
    relay.start();
    // Publishes that throw are still recorded as received, so the wait can count them.
    expect(kit.waitFor(publishedOn("chat/lobby/presence", 3), 5s, "three heartbeats that throw"));
    relay.stop();
    // Read after stop() has joined the thread; otherwise the third call might be recorded while
    // its exception is not yet counted.
    const auto status = kit.statusChanges();
    EXPECT_THAT(status.of(BridgeOperation::publishNarrow).javaExceptions >= 3);
    EXPECT_THAT(std::string(status.lastClearedException.text).find("no clients") !=
                std::string::npos);
}

void stopWaitsForASlowPublishAndNothingFollowsIt(ServiceKit& kit) {
    // The delay is far longer than the 1 ms heartbeat, so stop() most likely meets a publish in
    // progress and has to wait for it.
    kit.delayCalls(ServiceMethod::publish, 200ms);
    chat::ChatRelay relay("lobby", 1ms);
    relay.start();
    expect(kit.waitFor(publishedOn("chat/lobby/presence", 1), 5s, "the first heartbeat"));
    relay.stop();
    const std::size_t atStop = publishesOn(kit.calls(), "chat/lobby/presence").size();
    // Allows for the beat waited for and one more that started before stop() took the mutex.
    EXPECT_THAT(atStop <= 2);
    // Time for a heartbeat that stop() failed to end to show.
    std::this_thread::sleep_for(300ms);
    // 300 ms exceeds both the delay and the heartbeat interval, so a surviving thread would have
    // added a call by now.
    EXPECT_THAT(publishesOn(kit.calls(), "chat/lobby/presence").size() == atStop);
}

struct Test {
    const char* name;
    void (*run)(ServiceKit&);
};

// A test runs only if it is listed here; the runner takes the entries from top to bottom.
const Test kTests[] = {
    {"start subscribes the in-channel on the caller's thread",
     startSubscribesTheInChannelOnTheCallersThread},
    {"the heartbeat publishes from its own thread", heartbeatPublishesFromItsOwnThread},
    {"a ping is answered from the delivering thread", pingIsAnsweredFromTheDeliveringThread},
    {"the answer keeps text that is not ASCII", answerKeepsTextThatIsNotAscii},
    {"other messages are dropped", otherMessagesAreDropped},
    {"stop unsubscribes, so nothing is delivered afterwards",
     stopUnsubscribesSoNothingIsDeliveredAfterwards},
    {"the heartbeat goes on when every publish throws", heartbeatGoesOnWhenEveryPublishThrows},
    {"stop waits for a slow publish and nothing follows it",
     stopWaitsForASlowPublishAndNothingFollowsIt},
};

} // namespace

int main() {
    // Started once for all tests, because the bridge binds the service class once per process.
    ServiceKit& kit = ServiceKit::start();
    // The application's handlers take messages through onMessage.
    kit.setDeliverToHandler(
        [](velmora_bridge::MessageHandler& handler, const std::string& channel,
           const std::string& message) { handler.onMessage(channel, message); });
    int failed = 0;
    for (const Test& test : kTests) {
        // The previous test's relay has been destroyed and its thread joined by now, so no late
        // heartbeat can slip into the cleared recording.
        kit.clear();
        try {
            test.run(kit);
            std::printf("passed: %s\n", test.name);
        } catch (const Failure& failure) {
            ++failed;
            std::printf("FAILED: %s\n%s\n", test.name, failure.text.c_str());
        } catch (const std::exception& error) {
            ++failed;
            std::printf("FAILED: %s\nexception: %s\n", test.name, error.what());
        }
    }
    std::printf("%d of %zu tests failed\n", failed, sizeof kTests / sizeof kTests[0]);
    // A failed test does not end the loop; the exit code is 1 if at least one failed.
    return failed == 0 ? 0 : 1;
}
