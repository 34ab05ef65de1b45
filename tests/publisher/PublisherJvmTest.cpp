// The publisher inside a real JVM with -Xcheck:jni, against the sequence service: order and
// accounting under every policy with many producers, the cursor of newestPerChannel, flush and
// stop with deadlines (also while the thread is inside Java), Java exceptions, the caller's
// pending exception, calls from inside the publisher's own call, and a long collection while
// producers publish. Each test runs in a process of its own (one JVM per process).

#include "SequenceService.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/publisher/Publisher.h>

#include <JniTestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

// The application defines its handlers; the bridge only stores their addresses.
namespace velmora_bridge {
class MessageHandler {};
} // namespace velmora_bridge

namespace velmora_bridge::publisher_test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using publisher::Flushed;
using publisher::Published;
using publisher::Publisher;
using publisher::PublisherCounts;
using publisher::PublisherSettings;
using publisher::PublisherState;
using publisher::WhenFull;

class PublisherJvmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test_support::createdJvm() == nullptr) {
            startJvm();
        }
    }
    void SetUp() override {
        m_service = std::make_unique<SequenceService>();
        m_service->reset("velmora-publisher");
    }
    SequenceService& service() { return *m_service; }

private:
    std::unique_ptr<SequenceService> m_service;
};

// Waits until `condition` holds, up to a minute; whether it did.
bool waitFor(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits until the publisher's thread has ended after a stop; whether it did.
bool waitUntilStopped(const Publisher& publisher) {
    return waitFor([&] { return countsOf(publisher).state == PublisherState::stopped; });
}

// What one producer's calls returned, by result.
using Results = std::map<Published, std::uint64_t>;

std::uint64_t number(const Results& results, Published result) {
    const auto found = results.find(result);
    return found == results.end() ? 0 : found->second;
}

struct PolicyCase {
    const char* name;
    WhenFull whenFull;
};

class PublisherPolicyTest : public PublisherJvmTest,
                            public ::testing::WithParamInterface<PolicyCase> {};

constexpr int kProducers = 8;
constexpr std::int64_t kMessagesEach = 100'000;

// Every snapshot of a run adds up, stays within the bounds, and no count that only grows went
// back.
void expectSnapshot(const PublisherCounts& now, const PublisherCounts& before,
                    const PublisherSettings& settings, std::atomic<int>& failures) {
    const bool good = countsAddUp(now) && now.queued <= settings.maxMessages &&
                      now.queuedBytes <= settings.maxBytes &&
                      now.beingHandedOver <= std::min<std::size_t>(256, settings.maxMessages) &&
                      now.handedIn >= before.handedIn && now.handedOver >= before.handedOver &&
                      now.refused >= before.refused && now.dropped >= before.dropped;
    if (!good) {
        failures.fetch_add(1);
        ADD_FAILURE() << "snapshot " << describe(now) << "\nafter " << describe(before);
    }
}

// Eight producers, 100,000 numbered messages each (every other one UTF-16), through a queue of 64
// messages and 4 KiB, while a reader takes snapshots: per producer, what the service received is
// in order without a duplicate, and the counts add up with what the callers were told and with
// what the facade and the service saw.
TEST_P(PublisherPolicyTest, ManyProducersThroughASmallQueue) {
    PublisherSettings settings;
    settings.maxMessages = 64;
    settings.maxBytes = 4096;
    settings.whenFull = GetParam().whenFull;
    settings.waitForRoomAtMost = 60s;
    const FacadePublishes facadeBefore = facadePublishes();
    Publisher publisher(settings);

    std::atomic<bool> producing{true};
    std::atomic<int> snapshotFailures{0};
    std::thread reader([&] {
        PublisherCounts before{};
        while (producing.load() && snapshotFailures.load() < 5) {
            const PublisherCounts now = countsOf(publisher);
            expectSnapshot(now, before, settings, snapshotFailures);
            before = now;
        }
    });
    std::vector<Results> results(kProducers);
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([&, producer] {
            const std::string channel = "producer/" + std::to_string(producer);
            for (std::int64_t sequence = 0; sequence < kMessagesEach; ++sequence) {
                const Published result =
                    sequence % 2 == 0
                        ? publisher.publish(channel, message(producer, sequence), "seq")
                        : publisher.publish(channel, wideMessage(producer, sequence), "seq");
                ++results[producer][result];
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    ASSERT_EQ(publisher.flush(60s), Flushed::done);
    producing.store(false);
    reader.join();

    const PublisherCounts counts = countsOf(publisher);
    SCOPED_TRACE(describe(counts));
    EXPECT_TRUE(countsAddUp(counts));
    EXPECT_EQ(counts.handedIn, kProducers * kMessagesEach);
    EXPECT_EQ(counts.queued, 0u);
    EXPECT_EQ(counts.beingHandedOver, 0u);
    EXPECT_EQ(counts.facadeExceptions, 0u);
    EXPECT_LE(counts.mostQueued, settings.maxMessages);
    EXPECT_LE(counts.mostQueuedBytes, settings.maxBytes);

    Results all;
    for (const Results& producer : results) {
        for (const auto& [result, number] : producer) {
            all[result] += number;
        }
    }
    // What the callers were told is what the publisher counted.
    EXPECT_EQ(all[Published::refusedFull], counts.refusedFull);
    EXPECT_EQ(all[Published::refusedAfterWaiting], counts.refusedAfterWaiting);
    EXPECT_EQ(all[Published::refusedTooLarge] + all[Published::refusedStopped] +
                  all[Published::refusedInForkChild],
              0u);
    EXPECT_EQ(counts.refusedTooLarge + counts.refusedStopped + counts.droppedAtStop, 0u);

    // Every message handed over reached the service, through the facade, on the publisher's
    // thread.
    EXPECT_EQ(service().received(), static_cast<std::int64_t>(counts.handedOver));
    EXPECT_EQ(service().malformed(), 0);
    EXPECT_EQ(service().otherThreads(), 0);
    const FacadePublishes facadeAfter = facadePublishes();
    EXPECT_EQ(facadeAfter.calls - facadeBefore.calls, counts.handedOver);
    EXPECT_EQ(facadeAfter.reachedJava - facadeBefore.reachedJava, counts.handedOver);

    for (int producer = 0; producer < kProducers; ++producer) {
        SCOPED_TRACE("producer " + std::to_string(producer));
        EXPECT_EQ(service().outOfOrderFrom(producer), 0);
        const std::int64_t received = service().receivedFrom(producer);
        EXPECT_LE(received, kMessagesEach);
        const Results& told = results[producer];
        switch (settings.whenFull) {
        case WhenFull::refuseNew:
            EXPECT_EQ(number(told, Published::queuedDroppingOldest) +
                          number(told, Published::replacedQueued) +
                          number(told, Published::queuedAfterWaiting),
                      0u);
            // Nothing queued is lost: the producer's queued messages all arrived.
            EXPECT_EQ(received, static_cast<std::int64_t>(number(told, Published::queued)));
            break;
        case WhenFull::dropOldest:
            // Another producer's messages may push any of this one's out, its last included.
            break;
        case WhenFull::newestPerChannel:
            // A producer's channel keeps its newest message: the last always arrives.
            EXPECT_EQ(service().lastFrom(producer), kMessagesEach - 1);
            break;
        case WhenFull::waitForRoom:
            EXPECT_EQ(received, kMessagesEach);
            break;
        }
    }
    switch (settings.whenFull) {
    case WhenFull::refuseNew:
        EXPECT_EQ(counts.dropped, 0u);
        EXPECT_EQ(counts.refused, counts.refusedFull);
        break;
    case WhenFull::dropOldest:
        EXPECT_EQ(counts.refused, 0u);
        EXPECT_EQ(counts.dropped, counts.droppedOldest);
        EXPECT_EQ(all[Published::queued] + all[Published::queuedDroppingOldest],
                  kProducers * kMessagesEach);
        break;
    case WhenFull::newestPerChannel:
        // Eight channels never fill 64 slots: nothing is refused, and every message either
        // arrived or gave its place to a newer one of its channel.
        EXPECT_EQ(counts.refused, 0u);
        EXPECT_EQ(counts.dropped, counts.droppedReplaced);
        EXPECT_EQ(all[Published::replacedQueued], counts.droppedReplaced);
        break;
    case WhenFull::waitForRoom:
        EXPECT_EQ(counts.refused + counts.dropped, 0u);
        EXPECT_EQ(counts.handedOver, kProducers * kMessagesEach);
        EXPECT_EQ(all[Published::queued] + all[Published::queuedAfterWaiting],
                  kProducers * kMessagesEach);
        EXPECT_EQ(all[Published::queuedAfterWaiting] != 0, counts.waitedForRoom != 0);
        break;
    }
    EXPECT_EQ(publisher.stop(10s), Flushed::done);
    EXPECT_EQ(countsOf(publisher).state, PublisherState::stopped);
}

INSTANTIATE_TEST_SUITE_P(EveryPolicy, PublisherPolicyTest,
                         ::testing::Values(PolicyCase{"refuseNew", WhenFull::refuseNew},
                                           PolicyCase{"dropOldest", WhenFull::dropOldest},
                                           PolicyCase{"newestPerChannel",
                                                      WhenFull::newestPerChannel},
                                           PolicyCase{"waitForRoom", WhenFull::waitForRoom}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bounds, exactly, with the thread held inside Java (the service holds its call) by a first
// message so that nothing leaves the queue meanwhile: one case per policy and bound, each publish
// with what it must return and the counts afterwards; then, released, what arrives and in which
// order.
struct Step {
    const char* channel;
    std::string narrow;   // the message, unless wide is set
    const char16_t* wide; // a UTF-16 message
    Published expected;
};
struct BoundsCase {
    const char* name;
    WhenFull whenFull;
    std::size_t maxMessages;
    std::size_t maxBytes;
    std::vector<Step> steps;
    std::uint64_t queuedBytes;       // after the steps
    std::vector<std::string> arrive; // the messages the service receives after the first, in order
};

class PublisherBoundsTest : public PublisherJvmTest,
                            public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(PublisherBoundsTest, BoundsHoldExactly) {
    const BoundsCase& bounds = GetParam();
    PublisherSettings settings;
    settings.maxMessages = bounds.maxMessages;
    settings.maxBytes = bounds.maxBytes;
    settings.whenFull = bounds.whenFull;
    settings.waitForRoomAtMost = 50ms;
    Publisher publisher(settings);
    service().setHolding(true);
    ASSERT_EQ(publisher.publish("h", "0 0", ""), Published::queued);
    ASSERT_TRUE(service().awaitHeld(1, 60s));
    for (const Step& step : bounds.steps) {
        const auto start = std::chrono::steady_clock::now();
        const Published result =
            step.wide != nullptr ? publisher.publish(step.channel, std::u16string(step.wide), "")
                                 : publisher.publish(step.channel, step.narrow, "");
        EXPECT_EQ(publisher::publishedName(result), std::string(publishedName(step.expected)))
            << "publishing on " << step.channel;
        if (result == Published::refusedAfterWaiting) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
        }
    }
    PublisherCounts counts = countsOf(publisher);
    EXPECT_EQ(counts.queuedBytes, bounds.queuedBytes) << describe(counts);
    EXPECT_LE(counts.queued, bounds.maxMessages);
    EXPECT_TRUE(countsAddUp(counts));
    // Nothing left the queue while the thread was held.
    EXPECT_EQ(service().received(), 1);
    service().setHolding(false);
    ASSERT_EQ(publisher.flush(30s), Flushed::done);
    counts = countsOf(publisher);
    EXPECT_EQ(counts.handedOver, 1 + bounds.arrive.size()) << describe(counts);
    EXPECT_EQ(service().received(), static_cast<std::int64_t>(1 + bounds.arrive.size()));
    // A message that takes another's place may come before an older one of another channel.
    if (bounds.whenFull != WhenFull::newestPerChannel) {
        EXPECT_EQ(service().outOfOrderFrom(0), 0);
    }
    for (const std::string& expected : bounds.arrive) {
        const auto space = expected.find(' ');
        const std::string channel = expected.substr(0, space);
        EXPECT_EQ(service().lastOn(channel), std::stoll(expected.substr(space + 1)))
            << "on " << channel;
    }
}

// Messages "0 S" on channels of one letter, with no third text: a message's bytes are 1 for the
// channel and the message's own; a UTF-16 one two a unit.
INSTANTIATE_TEST_SUITE_P(
    EveryBound, PublisherBoundsTest,
    ::testing::Values(BoundsCase{"refuseNewAtTheMessageBound",
                                 WhenFull::refuseNew,
                                 3,
                                 1000,
                                 {{"a", "0 1", nullptr, Published::queued},
                                  {"b", "0 2", nullptr, Published::queued},
                                  {"c", "0 3", nullptr, Published::queued},
                                  {"d", "0 4", nullptr, Published::refusedFull}},
                                 12,
                                 {"a 1", "b 2", "c 3"}},
                      BoundsCase{"refuseNewAtTheByteBound",
                                 WhenFull::refuseNew,
                                 100,
                                 9,
                                 {{"a", "0 1", nullptr, Published::queued},
                                  {"b", "0 22", nullptr, Published::queued},
                                  {"c", "0 3", nullptr, Published::refusedFull},
                                  {"d", "0 123456789", nullptr, Published::refusedTooLarge}},
                                 9,
                                 {"a 1", "b 22"}},
                      BoundsCase{"utf16CountsTwoBytesAUnitAndTextsEndAtZero",
                                 WhenFull::refuseNew,
                                 100,
                                 12,
                                 {{"a", "", u"0 1", Published::queued},
                                  {"b", "0 2\0tail"s, nullptr, Published::queued},
                                  {"c", "0", nullptr, Published::refusedFull}},
                                 11,
                                 {"a 1", "b 2"}},
                      BoundsCase{"dropOldestDropsFromTheFront",
                                 WhenFull::dropOldest,
                                 2,
                                 1000,
                                 {{"a", "0 1", nullptr, Published::queued},
                                  {"b", "0 2", nullptr, Published::queued},
                                  {"c", "0 3", nullptr, Published::queuedDroppingOldest},
                                  {"d", "0 44444", nullptr, Published::queuedDroppingOldest}},
                                 12,
                                 {"c 3", "d 44444"}},
                      BoundsCase{"dropOldestDropsAsManyAsTheBytesNeed",
                                 WhenFull::dropOldest,
                                 10,
                                 12,
                                 {{"a", "0 1", nullptr, Published::queued},
                                  {"b", "0 2", nullptr, Published::queued},
                                  {"c", "0 3", nullptr, Published::queued},
                                  {"d", "0 44444", nullptr, Published::queuedDroppingOldest}},
                                 12,
                                 {"c 3", "d 44444"}},
                      BoundsCase{"newestPerChannelReplacesInPlace",
                                 WhenFull::newestPerChannel,
                                 2,
                                 1000,
                                 {{"a", "0 1", nullptr, Published::queued},
                                  {"b", "0 2", nullptr, Published::queued},
                                  {"a", "0 3", nullptr, Published::replacedQueued},
                                  {"c", "0 4", nullptr, Published::refusedFull},
                                  {"b", "0 5", nullptr, Published::replacedQueued}},
                                 8,
                                 {"a 3", "b 5"}},
                      BoundsCase{"newestPerChannelKeepsTheByteBound",
                                 WhenFull::newestPerChannel,
                                 10,
                                 9,
                                 {{"a", "0 1", nullptr, Published::queued},
                                  {"b", "0 2", nullptr, Published::queued},
                                  {"a", "0 333", nullptr, Published::refusedFull},
                                  {"a", "0 4", nullptr, Published::replacedQueued}},
                                 8,
                                 {"a 4", "b 2"}},
                      BoundsCase{"waitForRoomWaitsThenRefuses",
                                 WhenFull::waitForRoom,
                                 1,
                                 1000,
                                 {{"a", "0 1", nullptr, Published::queued},
                                  {"b", "0 2", nullptr, Published::refusedAfterWaiting}},
                                 4,
                                 {"a 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Producers, two threads that flush, a reader of the counts and a thread of the facade's own
// calls, all at once inside the JVM, and a stop from another thread while the producers go on:
// every snapshot adds up, the service received exactly what was handed over and what the facade
// was called with directly, and each producer's messages in order.
TEST_F(PublisherJvmTest, EverythingAtOnceThenAStop) {
    PublisherSettings settings;
    settings.maxMessages = 32;
    settings.maxBytes = 2048;
    settings.whenFull = WhenFull::dropOldest;
    Publisher publisher(settings);
    std::atomic<bool> stopped{false};
    std::atomic<bool> running{true};
    std::atomic<int> badSnapshots{0};
    std::atomic<std::int64_t> direct{0};
    std::atomic<long> produced{0};
    std::atomic<long> flushes{0};
    std::atomic<long> snapshots{0};
    constexpr int kProducers = 6;
    // What each producer's first call after the stop returned.
    std::vector<Published> afterStop(kProducers, Published::queued);
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([&, producer] {
            const std::string channel = "all/" + std::to_string(producer);
            std::int64_t sequence = 0;
            for (; sequence < 20'000 || !stopped.load(); ++sequence) {
                if (sequence % 2 == 0) {
                    publisher.publish(channel, message(producer, sequence), "");
                } else {
                    publisher.publish(channel, wideMessage(producer, sequence), "");
                }
                produced.fetch_add(1, std::memory_order_relaxed);
            }
            afterStop[producer] = publisher.publish(channel, message(producer, sequence), "");
        });
    }
    std::vector<std::thread> helpers;
    for (int flusher = 0; flusher < 2; ++flusher) {
        helpers.emplace_back([&] {
            while (running.load()) {
                publisher.flush(2ms);
                flushes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    helpers.emplace_back([&] {
        MessageHandler handler;
        for (std::int64_t sequence = 0; running.load(); ++sequence) {
            JavaInterfaceToWeb::publish("all/facade", message(63, sequence), "");
            direct.fetch_add(1);
            JavaInterfaceToWeb::subscribe("all/facade", &handler, true);
            JavaInterfaceToWeb::unsubscribe("all/facade");
        }
    });
    helpers.emplace_back([&] {
        while (running.load()) {
            if (!countsAddUp(countsOf(publisher))) {
                badSnapshots.fetch_add(1);
            }
            snapshots.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The stop comes once all of them have been at work together: the producers have published
    // half of their messages, and the flushes, the facade's own calls, the reader and the
    // publisher's thread have gone round.
    EXPECT_TRUE(waitFor([&] {
        return produced.load() >= kProducers * 10'000 && flushes.load() >= 100 &&
               direct.load() >= 100 && snapshots.load() >= 100 &&
               countsOf(publisher).handedOver >= 1000;
    }));
    std::thread stopper([&] {
        publisher.stop(500ms);
        stopped.store(true);
    });
    stopper.join();
    for (auto& producer : producers) {
        producer.join();
    }
    running.store(false);
    for (auto& helper : helpers) {
        helper.join();
    }
    // Should the stop's deadline have passed before the thread ended (the flush alone may take it
    // on a loaded machine), the thread ends by itself.
    EXPECT_TRUE(waitUntilStopped(publisher));
    const PublisherCounts counts = countsOf(publisher);
    SCOPED_TRACE(describe(counts));
    EXPECT_EQ(badSnapshots.load(), 0);
    EXPECT_TRUE(countsAddUp(counts));
    EXPECT_EQ(counts.state, PublisherState::stopped);
    EXPECT_EQ(counts.queued + counts.beingHandedOver, 0u);
    for (int producer = 0; producer < kProducers; ++producer) {
        EXPECT_EQ(afterStop[producer], Published::refusedStopped) << "producer " << producer;
    }
    EXPECT_GE(counts.refusedStopped, static_cast<std::uint64_t>(kProducers));
    EXPECT_EQ(service().received(), static_cast<std::int64_t>(counts.handedOver) + direct.load());
    EXPECT_EQ(service().malformed(), 0);
    for (int producer = 0; producer < kProducers; ++producer) {
        EXPECT_EQ(service().outOfOrderFrom(producer), 0) << "producer " << producer;
    }
    EXPECT_EQ(service().outOfOrderFrom(63), 0);
}

// newestPerChannel is a cursor per channel: producers that each publish on four channels see, per
// channel, the messages in order and the newest last. In the first half the service holds the
// thread inside Java, so that all but the messages in its hand and one per channel are replaced
// in their place; in the second half the service is slow, and the thread takes messages while
// they are being replaced.
TEST_F(PublisherJvmTest, NewestPerChannelKeepsACursorPerChannel) {
    PublisherSettings settings;
    settings.maxMessages = 16;
    settings.whenFull = WhenFull::newestPerChannel;
    Publisher publisher(settings);
    constexpr int kProducers = 4;
    constexpr int kChannels = 4;
    constexpr std::int64_t kEach = 4'000;
    const auto publishHalf = [&](std::int64_t from, std::int64_t to) {
        std::vector<std::thread> producers;
        for (int producer = 0; producer < kProducers; ++producer) {
            producers.emplace_back([&, producer] {
                for (std::int64_t sequence = from; sequence < to; ++sequence) {
                    const std::string channel = "cursor/" + std::to_string(producer) + "/" +
                                                std::to_string(sequence % kChannels);
                    EXPECT_TRUE(publisher::wasQueued(
                        publisher.publish(channel, message(producer, sequence), "")));
                }
            });
        }
        for (auto& producer : producers) {
            producer.join();
        }
    };
    service().setHolding(true);
    publishHalf(0, kEach / 2);
    const PublisherCounts held = countsOf(publisher);
    EXPECT_EQ(held.handedOver, 0u) << describe(held);
    // One message per channel queued, at most one per channel in the thread's hand.
    EXPECT_EQ(held.queued + held.beingHandedOver + held.droppedReplaced,
              static_cast<std::uint64_t>(kProducers * kEach / 2));
    EXPECT_LE(held.queued + held.beingHandedOver,
              static_cast<std::uint64_t>(2 * kProducers * kChannels));
    service().setDelayMillis(1);
    service().setHolding(false);
    publishHalf(kEach / 2, kEach);
    service().setDelayMillis(0);
    ASSERT_EQ(publisher.flush(30s), Flushed::done);
    const PublisherCounts counts = countsOf(publisher);
    SCOPED_TRACE(describe(counts));
    EXPECT_TRUE(countsAddUp(counts));
    EXPECT_EQ(counts.refused, 0u);
    EXPECT_EQ(counts.handedOver + counts.droppedReplaced,
              static_cast<std::uint64_t>(kProducers * kEach));
    EXPECT_EQ(service().received(), static_cast<std::int64_t>(counts.handedOver));
    for (int producer = 0; producer < kProducers; ++producer) {
        for (int c = 0; c < kChannels; ++c) {
            const std::string channel =
                "cursor/" + std::to_string(producer) + "/" + std::to_string(c);
            SCOPED_TRACE(channel);
            EXPECT_EQ(service().outOfOrderOn(channel), 0);
            EXPECT_EQ(service().lastOn(channel), kEach - kChannels + c);
        }
    }
}

// flush waits for what was queued before it, up to its deadline, and says which it was.
TEST_F(PublisherJvmTest, FlushWaitsForTheFacadeCallsToReturn) {
    Publisher publisher;
    service().setDelayMillis(20);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(publisher.publish("flush", message(0, i), ""), Published::queued);
    }
    EXPECT_EQ(publisher.flush(30ms), Flushed::deadlinePassed);
    EXPECT_EQ(publisher.flush(30s), Flushed::done);
    const PublisherCounts counts = countsOf(publisher);
    EXPECT_EQ(counts.handedOver, 10u) << describe(counts);
    EXPECT_EQ(service().received(), 10);
    EXPECT_EQ(service().lastThreadName(), "velmora-publisher");
    // Nothing queued: a flush has nothing to wait for.
    EXPECT_EQ(publisher.flush(0ms), Flushed::done);
}

// A stop while the thread is inside Java returns by its deadline; what was queued is dropped, and
// the message in the thread's hand counts as handed over once Java returns.
TEST_F(PublisherJvmTest, StopWhileInsideJavaKeepsItsDeadline) {
    PublisherSettings settings;
    settings.stopDeadline = 200ms;
    auto publisher = std::make_unique<Publisher>(settings);
    service().setHolding(true);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(publisher->publish("stop", message(0, i), ""), Published::queued);
    }
    // Inside the service's publish, held there: taken in a batch is not yet inside Java.
    ASSERT_TRUE(service().awaitHeld(1, 60s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(publisher->stop(200ms), Flushed::deadlinePassed);
    const auto took = std::chrono::steady_clock::now() - start;
    // It waited for the flush up to its deadline, and returned with the thread still inside Java.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(service().held(), 1);
    PublisherCounts counts = countsOf(*publisher);
    EXPECT_EQ(counts.state, PublisherState::stoppedThreadInside) << describe(counts);
    EXPECT_EQ(counts.droppedAtStop, 4u);
    EXPECT_EQ(counts.beingHandedOver, 1u);
    EXPECT_TRUE(countsAddUp(counts));
    EXPECT_EQ(publisher->publish("stop", message(0, 5), ""), Published::refusedStopped);
    EXPECT_EQ(publisher->stop(1s), Flushed::stopped);
    EXPECT_EQ(publisher->flush(1s), Flushed::stopped);

    service().setHolding(false);
    EXPECT_TRUE(waitUntilStopped(*publisher));
    counts = countsOf(*publisher);
    EXPECT_EQ(counts.state, PublisherState::stopped) << describe(counts);
    EXPECT_EQ(counts.handedOver, 1u);
    EXPECT_EQ(counts.beingHandedOver, 0u);
    EXPECT_EQ(counts.refusedStopped, 1u);
    EXPECT_TRUE(countsAddUp(counts));
    EXPECT_EQ(service().received(), 1);
    // The destructor of a stopped publisher does not wait.
    publisher.reset();
}

// A Java exception of the service's publish is the facade's: it clears and counts it, and the
// publisher's thread goes on.
TEST_F(PublisherJvmTest, JavaExceptionsAreClearedByTheFacade) {
    Publisher publisher;
    service().setThrowing(true);
    const FacadePublishes before = facadePublishes();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(publisher.publish("throwing", message(0, i), ""), Published::queued);
    }
    ASSERT_EQ(publisher.flush(30s), Flushed::done);
    service().setThrowing(false);
    ASSERT_EQ(publisher.publish("throwing", message(0, 100), ""), Published::queued);
    ASSERT_EQ(publisher.flush(30s), Flushed::done);
    const PublisherCounts counts = countsOf(publisher);
    EXPECT_EQ(counts.handedOver, 101u) << describe(counts);
    EXPECT_EQ(counts.facadeExceptions, 0u);
    EXPECT_EQ(facadePublishes().javaExceptions - before.javaExceptions, 100u);
    EXPECT_EQ(service().received(), 101);
}

// The caller's path makes no JNI call: an exception that the caller has pending stays pending,
// the very same one.
TEST_F(PublisherJvmTest, CallersPendingExceptionStaysAsItIs) {
    Publisher publisher;
    JNIEnv* env = test_support::attachedEnv();
    jclass runtime = env->FindClass("java/lang/RuntimeException");
    ASSERT_NE(runtime, nullptr);
    ASSERT_EQ(env->ThrowNew(runtime, "the caller's own"), 0);
    jthrowable pending = env->ExceptionOccurred();
    EXPECT_EQ(publisher.publish("pending", message(0, 0), ""), Published::queued);
    EXPECT_EQ(publisher.publish("pending", wideMessage(0, 1), ""), Published::queued);
    EXPECT_EQ(publisher.flush(30s), Flushed::done);
    PublisherCounts counts;
    publisher.readCounts(counts);
    jthrowable after = env->ExceptionOccurred();
    env->ExceptionClear();
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(env->IsSameObject(after, pending));
    env->DeleteLocalRef(after);
    env->DeleteLocalRef(pending);
    env->DeleteLocalRef(runtime);
    EXPECT_EQ(service().received(), 2);
}

// Calls from Java code that the service runs inside a publish, on the publisher's own thread: a
// publish under waitForRoom never waits for itself, flush and stop do not wait, counts can be read.
Publisher* g_reentered = nullptr;
std::vector<Published> g_reenteredPublishes;
std::vector<Flushed> g_reenteredFlushes;
bool g_reenteredCountsAddUp = false;

void publishDuringPublish(JNIEnv*, jclass, jstring) {
    if (g_reentered == nullptr || !g_reenteredPublishes.empty()) {
        return;
    }
    g_reenteredPublishes.push_back(g_reentered->publish("again", message(1, 0), ""));
    g_reenteredPublishes.push_back(g_reentered->publish("again", message(1, 1), ""));
    g_reenteredFlushes.push_back(g_reentered->flush(10s));
    PublisherCounts counts;
    g_reentered->readCounts(counts);
    g_reenteredCountsAddUp = countsAddUp(counts);
    g_reenteredFlushes.push_back(g_reentered->stop(10s));
}

TEST_F(PublisherJvmTest, CallsFromInsideItsOwnFacadeCall) {
    PublisherSettings settings;
    settings.maxMessages = 1;
    settings.whenFull = WhenFull::waitForRoom;
    settings.waitForRoomAtMost = 30s;
    Publisher publisher(settings);
    service().registerCallBack(&publishDuringPublish);
    service().setCallingBack(true);
    g_reentered = &publisher;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(publisher.publish("first", message(0, 0), ""), Published::queued);
    // The thread ends once the call that stopped it has returned, after the calls from inside
    // it have been recorded.
    ASSERT_TRUE(waitUntilStopped(publisher));
    // Neither the flush nor the stop inside waited for their 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    service().setCallingBack(false);
    ASSERT_EQ(g_reenteredPublishes.size(), 2u);
    EXPECT_EQ(g_reenteredPublishes[0], Published::queued);
    EXPECT_EQ(g_reenteredPublishes[1], Published::refusedFull);
    EXPECT_EQ(g_reenteredFlushes,
              (std::vector<Flushed>{Flushed::onPublisherThread, Flushed::onPublisherThread}));
    EXPECT_TRUE(g_reenteredCountsAddUp);
    const PublisherCounts counts = countsOf(publisher);
    EXPECT_EQ(counts.handedOver, 1u) << describe(counts);
    EXPECT_EQ(counts.droppedAtStop, 1u);
    EXPECT_EQ(counts.refusedFull, 1u);
    EXPECT_TRUE(countsAddUp(counts));
    g_reentered = nullptr;
}

// A long collection while producers publish, with a queue large enough for it: the publisher's
// thread is held up in Java while the callers go on; none of them waits for room, and nothing is
// lost.
TEST_F(PublisherJvmTest, LongCollectionWhileProducersPublish) {
    PublisherSettings settings;
    settings.maxMessages = 1 << 16;
    settings.maxBytes = 16 << 20;
    settings.whenFull = WhenFull::waitForRoom;
    settings.waitForRoomAtMost = 60s;
    Publisher publisher(settings);
    const std::int64_t collectedBefore = service().collectionMillis();
    constexpr int kPacedProducers = 4;
    std::atomic<bool> collecting{true};
    std::vector<Results> results(kPacedProducers);
    std::vector<std::int64_t> published(kPacedProducers, 0);
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kPacedProducers; ++producer) {
        producers.emplace_back([&, producer] {
            auto next = std::chrono::steady_clock::now();
            for (std::int64_t sequence = 0; collecting.load() || sequence < 2'000; ++sequence) {
                ++results[producer][publisher.publish("paced/" + std::to_string(producer),
                                                      message(producer, sequence), "")];
                published[producer] = sequence + 1;
                next += 500us;
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Collections go on until they have held the thread up long enough for messages to queue up
    // behind it, however the machine shares its processors meanwhile.
    for (int round = 0; round < 20; ++round) {
        service().startLongCollection(300, 3);
        while (!service().collectionDone()) {
            std::this_thread::sleep_for(10ms);
        }
        if (countsOf(publisher).mostQueued >= 50 &&
            service().collectionMillis() - collectedBefore >= 200) {
            break;
        }
    }
    collecting.store(false);
    for (auto& producer : producers) {
        producer.join();
    }
    ASSERT_EQ(publisher.flush(60s), Flushed::done);
    const PublisherCounts counts = countsOf(publisher);
    SCOPED_TRACE(describe(counts));
    const std::int64_t collected = service().collectionMillis() - collectedBefore;
    // The collections were long and held the thread up: messages queued up behind it.
    EXPECT_GE(collected, 200) << "collections took " << collected << " ms";
    EXPECT_GE(counts.mostQueued, 50u);
    EXPECT_EQ(counts.waitedForRoom, 0u);
    EXPECT_EQ(counts.refused + counts.dropped, 0u);
    EXPECT_TRUE(countsAddUp(counts));
    std::int64_t all = 0;
    for (int producer = 0; producer < kPacedProducers; ++producer) {
        EXPECT_EQ(results[producer].size(), 1u);
        EXPECT_EQ(results[producer][Published::queued],
                  static_cast<std::uint64_t>(published[producer]));
        EXPECT_EQ(service().receivedFrom(producer), published[producer]);
        EXPECT_EQ(service().outOfOrderFrom(producer), 0);
        all += published[producer];
    }
    EXPECT_EQ(service().received(), all);
}

} // namespace
} // namespace velmora_bridge::publisher_test
