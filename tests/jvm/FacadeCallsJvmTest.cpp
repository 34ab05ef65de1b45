// The facade's calls inside a real JVM (-Xcheck:jni), on the test kit
// (velmora_bridge/testing/GoogleTest.h) with its recording ServerPubSub: a second subscribe of a
// channel, an unsubscribe of a channel never subscribed, a null handler, what becomes of an
// exception that the service throws (on the main thread, which the application attached, and on a
// thread that the bridge attached), the binding built once, and publishes from eight native
// threads at once. The fixture is FacadeKitFixture.h's.

#include "FacadeKitFixture.h"
#include "StartLine.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge::test {
namespace {

using test_support::describeUnits;
using test_support::takePendingException;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::ServiceCall;
using testkit::ServiceMethod;

TEST_F(FacadeInJvm, SecondSubscribeOfSubscribedChannelKeepsFirstHandlerAndFlag) {
    MessageHandler first;
    MessageHandler second;
    JavaInterfaceToWeb::subscribe("twice", &first, true);
    JavaInterfaceToWeb::subscribe("twice", &second, false);

    EXPECT_THAT(kit().calls(), ElementsAre(subscribeCall(u"twice", true)));
    EXPECT_EQ(entryOf("twice").handler, &first);
    EXPECT_TRUE(entryOf("twice").subscriptionFlag);

    // The flag that unsubscribe hands to Java is the first one, not the ignored second.
    JavaInterfaceToWeb::unsubscribe("twice");
    EXPECT_THAT(kit().calls(),
                ElementsAre(subscribeCall(u"twice", true), unsubscribeCall(u"twice", true)));
}

TEST_F(FacadeInJvm, UnsubscribeOfChannelWithoutHandlerCallsNothing) {
    MessageHandler handler;
    MessageHandlerRegistry::getInstance()->addChannelHandler("other", &handler, true);

    JavaInterfaceToWeb::unsubscribe("never subscribed");

    EXPECT_THAT(kit().calls(), IsEmpty());
    EXPECT_EQ(&entryOf("never subscribed"), emptyEntry());
    EXPECT_EQ(entryOf("other").handler, &handler);
}

TEST_F(FacadeInJvm, ThrowingSubscribeRecordsNothingAndLeavesTheExceptionPending) {
    MessageHandler handler;
    failNextCall(ServiceMethod::subscribe);

    JavaInterfaceToWeb::subscribe("fails", &handler, true);

    // The main thread was attached by the application, so the exception is its caller's.
    ASSERT_TRUE(env()->ExceptionCheck());
    EXPECT_EQ(takePendingException(env()), std::optional<std::string>(kFailureText));
    EXPECT_EQ(&entryOf("fails"), emptyEntry());

    JavaInterfaceToWeb::subscribe("fails", &handler, false);
    EXPECT_FALSE(env()->ExceptionCheck());
    EXPECT_THAT(kit().calls(),
                ElementsAre(subscribeCall(u"fails", true), subscribeCall(u"fails", false)));
    EXPECT_EQ(entryOf("fails").handler, &handler);
    EXPECT_FALSE(entryOf("fails").subscriptionFlag);
    JavaInterfaceToWeb::unsubscribe("fails");
}

TEST_F(FacadeInJvm, ThrowingSubscribeOnThreadAttachedByTheBridgeEndsCleared) {
    // Such a thread has no Java frame that could ever see the exception: the host library clears
    // it (printing it) when the call's guard closes. Nothing is recorded either way.
    MessageHandler handler;
    failNextCall(ServiceMethod::subscribe);
    std::optional<std::string> pendingAfterwards = "the thread did not run";
    std::thread([&] {
        JavaInterfaceToWeb::subscribe("native thread", &handler, true);
        // The bridge attached the thread, which stays attached until it ends.
        JNIEnv* threadEnv = env();
        pendingAfterwards = threadEnv == nullptr ? "the bridge did not attach the thread"
                                                 : takePendingException(threadEnv);
    }).join();

    EXPECT_EQ(pendingAfterwards, std::nullopt);
    EXPECT_EQ(&entryOf("native thread"), emptyEntry());
    EXPECT_THAT(kit().calls(), ElementsAre(subscribeCall(u"native thread", true)));
}

struct ClearedFailureCase {
    const char* name;
    ServiceMethod failingMethod;
    void (*act)();
    ::testing::Matcher<const ServiceCall&> expected;
};

MessageHandler g_clearedFailureHandler;

const ClearedFailureCase kClearedFailureCases[] = {
    {"narrow_publish", ServiceMethod::publish, [] { JavaInterfaceToWeb::publish("c", "m", "e"); },
     publishCall(u"c", u"m", u"e")},
    {"utf16_publish", ServiceMethod::publish, [] { JavaInterfaceToWeb::publish("c", u"m", "e"); },
     publishCall(u"c", u"m", u"e")},
    {"unsubscribe", ServiceMethod::unsubscribe,
     [] {
         JavaInterfaceToWeb::subscribe("c", &g_clearedFailureHandler, true);
         JavaInterfaceToWeb::unsubscribe("c");
     },
     unsubscribeCall(u"c", true)},
};

class ClearedFailure : public FacadeInJvm,
                       public ::testing::WithParamInterface<ClearedFailureCase> {};

TEST_P(ClearedFailure, JavaExceptionIsClearedAndTheCallCompletes) {
    const ClearedFailureCase& c = GetParam();
    failNextCall(c.failingMethod);

    c.act();

    EXPECT_EQ(takePendingException(env()), std::nullopt);
    const std::vector<ServiceCall> calls = kit().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls.back(), c.expected);
    // An unsubscribe that raised still removes the entry.
    EXPECT_EQ(&entryOf("c"), emptyEntry());

    // Nothing of the failure is left for the next call.
    c.act();
    EXPECT_EQ(takePendingException(env()), std::nullopt);
    EXPECT_EQ(kit().calls().size(), 2 * calls.size());
}

INSTANTIATE_TEST_SUITE_P(Operations, ClearedFailure, ::testing::ValuesIn(kClearedFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FacadeInJvm, NullHandlerIsSubscribedButTheChannelStaysUnsubscribed) {
    JavaInterfaceToWeb::subscribe("null", nullptr, true);
    const ChannelHandlerEntry& entry = entryOf("null");
    EXPECT_NE(&entry, emptyEntry()) << "an entry with a null handler is recorded";
    EXPECT_EQ(entry.handler, nullptr);
    EXPECT_TRUE(entry.subscriptionFlag);

    // Not subscribed: Java is called again and the entry overwritten.
    JavaInterfaceToWeb::subscribe("null", nullptr, false);
    EXPECT_EQ(&entryOf("null"), &entry);
    EXPECT_FALSE(entry.subscriptionFlag);

    // Not subscribed: unsubscribe calls nothing and leaves the entry.
    JavaInterfaceToWeb::unsubscribe("null");
    EXPECT_EQ(&entryOf("null"), &entry);

    MessageHandler handler;
    JavaInterfaceToWeb::subscribe("null", &handler, true);
    EXPECT_EQ(entry.handler, &handler);
    EXPECT_TRUE(entry.subscriptionFlag);

    EXPECT_THAT(kit().calls(),
                ElementsAre(subscribeCall(u"null", true), subscribeCall(u"null", false),
                            subscribeCall(u"null", true)));
    JavaInterfaceToWeb::unsubscribe("null");
}

TEST_F(FacadeInJvm, BindingIsBuiltOnceForTheProcess) {
    JavaInterfaceToWeb::publish("once", "m", "e");
    JavaInterfaceToWeb::publish("once", u"m", "e");
    EXPECT_EQ(kit().initializeCount(), 1);
    EXPECT_EQ(kit().calls().size(), 2u);
}

// --- Threads -----------------------------------------------------------------------------------

std::string narrowThreadMessage(int thread, int index) {
    return "message " + std::to_string(thread) + ":" + std::to_string(index) +
           " caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
}

std::u16string utf16ThreadMessage(int thread, int index) {
    std::string ascii = "message " + std::to_string(thread) + ":" + std::to_string(index);
    std::u16string units(ascii.begin(), ascii.end());
    return units + std::u16string{u' ', 0xD83D, 0xDE00, u' ', 0xDC00};
}

std::u16string asciiUnits(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

TEST_F(FacadeInJvm, EightUnattachedThreadsPublishAtOnceAndEveryMessageArrivesIntact) {
    constexpr int kThreads = 8;
    constexpr int kMessagesPerThread = 250;
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &start] {
            std::string channel = "thread " + std::to_string(t);
            start.arriveAndWait();
            for (int i = 0; i < kMessagesPerThread; ++i) {
                if (i % 2 == 0) {
                    JavaInterfaceToWeb::publish(channel, narrowThreadMessage(t, i),
                                                std::to_string(i));
                } else {
                    JavaInterfaceToWeb::publish(channel, utf16ThreadMessage(t, i),
                                                std::to_string(i));
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Each thread's calls arrive in its own order; the threads' calls interleave freely.
    std::map<std::u16string, std::vector<ServiceCall>> byChannel;
    const std::vector<ServiceCall> calls = kit().calls();
    ASSERT_EQ(calls.size(), std::size_t{kThreads * kMessagesPerThread});
    for (const ServiceCall& call : calls) {
        ASSERT_EQ(call.method, ServiceMethod::publish);
        ASSERT_FALSE(call.nullArgument);
        byChannel[call.channel].push_back(call);
    }
    ASSERT_EQ(byChannel.size(), std::size_t{kThreads});
    std::u16string utf8Tail = {u' ', u'c', u'a', u'f', 0x00E9, u' ', 0x20AC, u' ', 0xD83D, 0xDE00};
    for (int t = 0; t < kThreads; ++t) {
        std::u16string channel = asciiUnits("thread " + std::to_string(t));
        const std::vector<ServiceCall>& received = byChannel[channel];
        ASSERT_EQ(received.size(), std::size_t{kMessagesPerThread}) << describeUnits(channel);
        for (int i = 0; i < kMessagesPerThread; ++i) {
            std::u16string message =
                i % 2 == 0 ? asciiUnits("message " + std::to_string(t) + ":" + std::to_string(i)) +
                                 utf8Tail
                           : utf16ThreadMessage(t, i);
            ASSERT_THAT(received[static_cast<std::size_t>(i)],
                        publishCall(channel, message, asciiUnits(std::to_string(i))));
        }
    }
}

} // namespace
} // namespace velmora_bridge::test
