// The delivery library's plain C++ entry and its status, without a JVM (so also under
// ThreadSanitizer): the name a channel is looked up under, the outcomes and their counts, the
// record of a handler's exception, and a status structure of an older, shorter size. The handlers
// are recorded straight in the registry: without a JVM the facade's subscribe records nothing, and
// no facade call overlaps these changes.

#include "DeliveryTestSupport.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/delivery/NativeDelivery.h>
#include <velmora_bridge/delivery/Subscription.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace velmora_bridge::test {
namespace {

using delivery::Outcome;

class DeliveryPlain : public ::testing::Test {
protected:
    void SetUp() override { delivery::setHandlerCall(callOnMessage); }
    void TearDown() override {
        for (const std::string& channel : m_recorded) {
            MessageHandlerRegistry::getInstance()->removeChannelHandler(channel);
        }
    }
    void record(const std::string& channel, MessageHandler* handler) {
        MessageHandlerRegistry::getInstance()->addChannelHandler(channel, handler, true);
        m_recorded.push_back(channel);
    }

private:
    std::vector<std::string> m_recorded;
};

// The channel is looked up under its bytes up to the first zero byte, the name the facade keys it
// by, and the handler gets that name; the message is handed over whole.
TEST_F(DeliveryPlain, TheChannelIsLookedUpAndHandedOverUpToItsFirstZeroByte) {
    RecordingHandler chan;
    RecordingHandler whole;
    record("chan", &chan);
    record(std::string("chan\0A", 6), &whole);
    struct Case {
        std::string channel;
        std::string message;
        RecordingHandler* handler;
        std::string handedChannel;
    };
    const Case cases[] = {
        {"chan", "m", &chan, "chan"},
        {std::string("chan\0A", 6), std::string("m\0n", 3), &chan, "chan"},
        {std::string("chan\0B\0C", 8), "m", &chan, "chan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.channel));
        const delivery::DeliveryStatus before = deliveryStatus();
        const delivery::DeliveryResult result = delivery::deliver(c.channel, c.message);
        EXPECT_TRUE(result) << result.problem;
        EXPECT_EQ(result.handler, c.handler);
        const auto messages = c.handler->take();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, c.handedChannel);
        EXPECT_EQ(messages[0].second, c.message);
        EXPECT_EQ(countsSince(before).delivered, 1u);
    }
    EXPECT_TRUE(whole.take().empty());
    // A zero byte first: the channel "", which has no handler here.
    EXPECT_EQ(delivery::deliver(std::string("\0chan", 5), "m").outcome, Outcome::noHandler);
}

// Every outcome of the plain entry, in its count and with its reason.
TEST_F(DeliveryPlain, EachOutcomeIsCountedOnceWithItsReason) {
    RecordingHandler throwing;
    throwing.throwOnMessage("thrown by the handler");
    record("throws", &throwing);
    struct Case {
        std::string channel;
        Outcome outcome;
        const char* problemHolds;
    };
    const Case cases[] = {
        {"nobody", Outcome::noHandler, "no handler is subscribed to the channel \"nobody\""},
        {"throws", Outcome::handlerThrew, "thrown by the handler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        const delivery::DeliveryStatus before = deliveryStatus();
        const delivery::DeliveryResult result = delivery::deliver(c.channel, "m");
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_FALSE(result);
        EXPECT_NE(result.problem.find(c.problemHolds), std::string::npos) << result.problem;
        const delivery::DeliveryCounts counts = countsSince(before);
        for (const delivery::DeliveryCountField& field : delivery::kDeliveryCountFields) {
            EXPECT_EQ(counts.*field.count, field.outcome == c.outcome ? 1u : 0u) << field.name;
        }
    }
    delivery::setHandlerCall({});
    const delivery::DeliveryStatus before = deliveryStatus();
    EXPECT_EQ(delivery::deliver("throws", "m").outcome, Outcome::refused);
    EXPECT_EQ(countsSince(before).refused, 1u);
    EXPECT_EQ(throwing.count(), 1);
}

// The record of a handler's exception: its channel and what(), each cut at a character's end when
// too long, and its sequence one more than the last.
TEST_F(DeliveryPlain, AHandlersExceptionIsRecordedWholeAndCutAtACharactersEnd) {
    RecordingHandler throwing;
    // 509 bytes and a 4-byte character that does not fit in the 512 bytes of the field.
    const std::string what = std::string(509, 'w') + "\xF0\x9F\x98\x80";
    const std::string channel = std::string(126, 'c') + "\xC3\xA9";
    throwing.throwOnMessage(what);
    record(channel, &throwing);
    const std::uint64_t sequence = deliveryStatus().lastHandlerFailure.sequence;
    EXPECT_EQ(delivery::deliver(channel, "m").problem, what);
    const delivery::HandlerFailure failure = deliveryStatus().lastHandlerFailure;
    EXPECT_EQ(failure.sequence, sequence + 1);
    EXPECT_EQ(std::string(failure.what), std::string(509, 'w'));
    EXPECT_TRUE(failure.whatCut);
    EXPECT_EQ(std::string(failure.channel), std::string(126, 'c'));
    EXPECT_TRUE(failure.channelCut);

    throwing.throwOnMessage("short");
    delivery::deliver(channel, "m");
    const delivery::HandlerFailure next = deliveryStatus().lastHandlerFailure;
    EXPECT_EQ(next.sequence, sequence + 2);
    EXPECT_STREQ(next.what, "short");
    EXPECT_FALSE(next.whatCut);
}

// A caller built against a shorter structure gets what fits, and the size filled.
TEST_F(DeliveryPlain, AShorterStatusGetsWhatFits) {
    RecordingHandler handler;
    record("fits", &handler);
    delivery::deliver("fits", "m");
    const std::uint32_t shorter = offsetof(delivery::DeliveryStatus, lastHandlerFailure);
    delivery::DeliveryStatus status;
    // A byte pattern in every field, so that what readDeliveryStatus leaves alone shows.
    std::memset(static_cast<void*>(&status), 0xAB, sizeof status);
    status.size = shorter;
    delivery::readDeliveryStatus(status);
    EXPECT_EQ(status.size, shorter);
    EXPECT_GE(status.counts.delivered, 1u);
    EXPECT_EQ(status.lastHandlerFailure.sequence, 0xABABABABABABABABu);
    for (std::uint64_t word : status.counts.reserved) {
        EXPECT_EQ(word, 0u);
    }
    delivery::DeliveryStatus whole;
    delivery::readDeliveryStatus(whole);
    EXPECT_EQ(whole.size, sizeof(delivery::DeliveryStatus));
}

// The names of the outcomes, for logs, and the field table that goes with them.
TEST_F(DeliveryPlain, EveryOutcomeHasItsName) {
    for (const delivery::DeliveryCountField& field : delivery::kDeliveryCountFields) {
        EXPECT_STREQ(delivery::outcomeName(field.outcome), field.name);
    }
    EXPECT_STREQ(delivery::outcomeName(static_cast<Outcome>(99)), "unknown");
}

// The JNI entries with no environment refuse, and change nothing.
TEST_F(DeliveryPlain, TheJavaEntriesWithoutAnEnvironmentRefuse) {
    const delivery::DeliveryStatus before = deliveryStatus();
    EXPECT_EQ(delivery::deliverFromJava(nullptr, nullptr, nullptr).outcome, Outcome::refused);
    EXPECT_EQ(countsSince(before).refused, 1u);
    const delivery::Registration registration =
        delivery::registerNativeDelivery(nullptr, "a.B", "m");
    EXPECT_FALSE(registration);
    EXPECT_EQ(registration.problem, "no JNI environment");
    EXPECT_EQ(delivery::unregisterNativeDeliveries(nullptr), 0);
    EXPECT_EQ(deliveryStatus().registrations, 0u);
}

// Without a JVM a handle's subscribe is not recorded, and the handle says why, as the bridge
// counted it: a call after the bridge's interval between attempts got no JNI environment, and a
// call right after it came between two attempts. Each such subscribe is the bridge's one call of
// the moment, so the cause is never unknown here.
TEST_F(DeliveryPlain, AHandleWithoutAJvmSaysWhyItsSubscribeWasNotRecorded) {
    const auto subscribeCounts = [] {
        BridgeStatus status;
        readBridgeStatus(status);
        return status.operations[static_cast<int>(BridgeOperation::subscribe)];
    };
    RecordingHandler handler;
    for (int i = 0; i < 3; ++i) {
        // Past the bridge's 10 ms after an attempt that found no JVM.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        {
            delivery::Subscription handle("plain/handle", &handler, true);
            EXPECT_EQ(handle.state(), delivery::SubscribeState::notRecorded);
            EXPECT_EQ(handle.notRecordedCause(), delivery::NotRecordedCause::noEnvironment)
                << delivery::notRecordedCauseName(handle.notRecordedCause());
        }
        const OperationCounts before = subscribeCounts();
        const delivery::Subscription handle("plain/handle", &handler, true);
        const OperationCounts after = subscribeCounts();
        EXPECT_EQ(handle.state(), delivery::SubscribeState::notRecorded);
        const delivery::NotRecordedCause expected =
            after.betweenAttempts > before.betweenAttempts
                ? delivery::NotRecordedCause::betweenAttempts
                : delivery::NotRecordedCause::noEnvironment;
        EXPECT_EQ(handle.notRecordedCause(), expected)
            << delivery::notRecordedCauseName(handle.notRecordedCause());
        EXPECT_EQ(deliveryStatus().openSubscriptions, 0u);
    }
    const delivery::Subscription refused("plain/handle", nullptr, true);
    EXPECT_EQ(refused.notRecordedCause(), delivery::NotRecordedCause::none);
    EXPECT_EQ(delivery::Subscription().notRecordedCause(), delivery::NotRecordedCause::none);
}

// Every cause has its name, and a value this version does not know is "unknown".
TEST_F(DeliveryPlain, EveryNotRecordedCauseHasItsName) {
    using delivery::NotRecordedCause;
    const std::pair<NotRecordedCause, const char*> names[] = {
        {NotRecordedCause::none, "none"},
        {NotRecordedCause::unknown, "unknown"},
        {NotRecordedCause::noEnvironment, "noEnvironment"},
        {NotRecordedCause::noBinding, "noBinding"},
        {NotRecordedCause::betweenAttempts, "betweenAttempts"},
        {NotRecordedCause::javaException, "javaException"},
        {NotRecordedCause::noJavaString, "noJavaString"},
        {NotRecordedCause::insideBuild, "insideBuild"},
        {NotRecordedCause::closedForExit, "closedForExit"},
    };
    for (const auto& [cause, name] : names) {
        EXPECT_STREQ(delivery::notRecordedCauseName(cause), name);
    }
    EXPECT_STREQ(delivery::notRecordedCauseName(static_cast<NotRecordedCause>(99)), "unknown");
}

} // namespace
} // namespace velmora_bridge::test
