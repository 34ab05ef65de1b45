// Deliveries from many threads at once through the plain entry, without a JVM, so that they run
// under ThreadSanitizer: 8 threads deliver on 16 channels (handlers that take the message, handlers
// that throw, channels without a handler) while a reader takes snapshots of the status and a
// thread sets the HandlerCall again and again. The counts add up to what was delivered, each
// snapshot's counts never go back, and each record of a handler's exception is one exception's
// whole. The handlers are recorded in the registry before the threads start and never change.

#include "DeliveryTestSupport.h"
#include "StartLine.h"

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge::test {
namespace {

using delivery::Outcome;

constexpr int kThreads = 8;
constexpr int kChannels = 16;
constexpr int kDeliveriesPerThread = 4000;

std::string channelName(int channel) {
    return "concurrent/" + std::to_string(channel);
}

// What the channel's handler does: channels 0 to 9 take the message, 10 to 13 throw, 14 and 15
// have no handler.
Outcome expectedOutcome(int channel) {
    return channel < 10   ? Outcome::delivered
           : channel < 14 ? Outcome::handlerThrew
                          : Outcome::noHandler;
}

void callAgain(MessageHandler& handler, const std::string& channel, const std::string& message) {
    handler.onMessage(channel, message);
}

TEST(DeliveryConcurrency, ManyThreadsDeliverWhileTheStatusIsReadAndTheCallIsSetAgain) {
    delivery::setHandlerCall(callOnMessage);
    std::vector<std::unique_ptr<RecordingHandler>> handlers;
    for (int channel = 0; channel < kChannels; ++channel) {
        handlers.push_back(std::make_unique<RecordingHandler>());
        if (expectedOutcome(channel) == Outcome::handlerThrew) {
            handlers.back()->throwOnMessage("thrown on " + channelName(channel));
        }
        if (expectedOutcome(channel) != Outcome::noHandler) {
            // The name with a zero byte and a tail, as a caller may pass it, is looked up cut.
            MessageHandlerRegistry::getInstance()->addChannelHandler(channelName(channel),
                                                                     handlers.back().get(), true);
        }
    }
    const delivery::DeliveryStatus before = deliveryStatus();
    std::atomic<bool> done{false};
    std::atomic<int> wrongOutcomes{0};
    std::atomic<int> badSnapshots{0};
    StartLine start(kThreads + 2);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            for (int i = 0; i < kDeliveriesPerThread; ++i) {
                const int channel = (t + i) % kChannels;
                const std::string name = channelName(channel) + std::string("\0tail", 5);
                const delivery::DeliveryResult result = delivery::deliver(name, "m");
                if (result.outcome != expectedOutcome(channel)) {
                    wrongOutcomes.fetch_add(1);
                }
            }
        });
    }
    std::thread reader([&] {
        start.arriveAndWait();
        delivery::DeliveryStatus last = before;
        while (!done.load()) {
            const delivery::DeliveryStatus now = deliveryStatus();
            for (const delivery::DeliveryCountField& field : delivery::kDeliveryCountFields) {
                if (now.counts.*field.count < last.counts.*field.count) {
                    badSnapshots.fetch_add(1);
                }
            }
            const delivery::HandlerFailure& failure = now.lastHandlerFailure;
            if (failure.sequence < last.lastHandlerFailure.sequence ||
                (failure.sequence > before.lastHandlerFailure.sequence &&
                 std::string(failure.what) != "thrown on " + std::string(failure.channel))) {
                badSnapshots.fetch_add(1);
            }
            last = now;
        }
    });
    std::thread setter([&] {
        start.arriveAndWait();
        for (int i = 0; !done.load(); ++i) {
            delivery::setHandlerCall(i % 2 == 0 ? callAgain : callOnMessage);
            std::this_thread::yield();
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        threads[t].join();
    }
    done.store(true);
    reader.join();
    setter.join();

    EXPECT_EQ(wrongOutcomes.load(), 0);
    EXPECT_EQ(badSnapshots.load(), 0);
    const delivery::DeliveryCounts counts = countsSince(before);
    const std::uint64_t perChannel = kThreads * kDeliveriesPerThread / kChannels;
    EXPECT_EQ(counts.delivered, 10 * perChannel);
    EXPECT_EQ(counts.handlerThrew, 4 * perChannel);
    EXPECT_EQ(counts.noHandler, 2 * perChannel);
    EXPECT_EQ(counts.textUnreadable + counts.refused, 0u);
    for (int channel = 0; channel < kChannels; ++channel) {
        const long expected =
            expectedOutcome(channel) == Outcome::noHandler ? 0 : static_cast<long>(perChannel);
        EXPECT_EQ(handlers[channel]->count(), expected) << channelName(channel);
        MessageHandlerRegistry::getInstance()->removeChannelHandler(channelName(channel));
    }
}

} // namespace
} // namespace velmora_bridge::test
