// The publisher in a process that never starts a JVM, so that it also runs under ThreadSanitizer:
// every message is handed to the facade, which does nothing and counts why in its own status;
// producers, flushes, a stop and the facade's own calls at once under every policy; a fork child
// in which the parent's publisher does nothing; settings that cannot work.

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/publisher/Publisher.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge {
class MessageHandler {};
} // namespace velmora_bridge

namespace velmora_bridge::publisher_test {
namespace {

using namespace std::chrono_literals;
using publisher::Flushed;
using publisher::Published;
using publisher::Publisher;
using publisher::PublisherCounts;
using publisher::PublisherSettings;
using publisher::PublisherState;
using publisher::WhenFull;

PublisherCounts countsOf(const Publisher& publisher) {
    PublisherCounts counts;
    publisher.readCounts(counts);
    return counts;
}

std::uint64_t facadePublishCalls(BridgeStatus& status) {
    readBridgeStatus(status);
    return status.operations[static_cast<int>(BridgeOperation::publishNarrow)].calls +
           status.operations[static_cast<int>(BridgeOperation::publishUtf16)].calls;
}

// With no JVM, each message is the facade's to do nothing with: it counts every call, none
// reaching Java, each in one reason.
TEST(PublisherWithoutJvm, MessagesAreHandedToTheFacadeWhichCountsThem) {
    BridgeStatus before;
    const std::uint64_t callsBefore = facadePublishCalls(before);
    Publisher publisher;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(i % 2 == 0 ? publisher.publish("no/jvm", "narrow", "")
                             : publisher.publish("no/jvm", std::u16string(u"wide"), ""),
                  Published::queued);
    }
    ASSERT_EQ(publisher.flush(30s), Flushed::done);
    const PublisherCounts counts = countsOf(publisher);
    EXPECT_EQ(counts.handedOver, 1000u);
    EXPECT_TRUE(countsAddUp(counts));
    BridgeStatus after;
    EXPECT_EQ(facadePublishCalls(after) - callsBefore, 1000u);
    std::uint64_t reachedJava = 0;
    std::uint64_t didNothing = 0;
    for (BridgeOperation operation :
         {BridgeOperation::publishNarrow, BridgeOperation::publishUtf16}) {
        const OperationCounts& now = after.operations[static_cast<int>(operation)];
        const OperationCounts& then = before.operations[static_cast<int>(operation)];
        reachedJava += now.reachedJava - then.reachedJava;
        didNothing +=
            (now.noEnvironment - then.noEnvironment) + (now.betweenAttempts - then.betweenAttempts);
    }
    EXPECT_EQ(reachedJava, 0u);
    EXPECT_EQ(didNothing, 1000u);
    EXPECT_EQ(after.binding, BindingState::noEnvironmentYet);
}

struct PolicyCase {
    const char* name;
    WhenFull whenFull;
};

class PublisherConcurrency : public ::testing::TestWithParam<PolicyCase> {};

// Producers, two threads that flush, a reader of the counts and a thread of the facade's own calls
// all at once, and a stop from yet another thread while the producers go on: what every caller
// was told adds up with the counts, and so does every snapshot.
TEST_P(PublisherConcurrency, ProducersFlushStopAndFacadeCallsAtOnce) {
    PublisherSettings settings;
    settings.maxMessages = 32;
    settings.maxBytes = 1024;
    settings.whenFull = GetParam().whenFull;
    settings.waitForRoomAtMost = 2ms;
    Publisher publisher(settings);
    constexpr int kProducers = 8;
    constexpr int kEach = 20'000;
    std::atomic<bool> running{true};
    std::atomic<bool> stopped{false};
    std::atomic<int> badSnapshots{0};
    std::vector<std::map<Published, std::uint64_t>> told(kProducers);
    std::vector<std::uint64_t> calls(kProducers, 0);
    // What each producer's first call after the stop returned.
    std::vector<Published> afterStop(kProducers, Published::queued);
    // How far the producers and the helpers have gone, so that the stop is known to come while
    // all of them are at work.
    std::atomic<long> produced{0};
    std::atomic<long> flushes{0};
    std::atomic<long> facadeCalls{0};
    std::vector<std::thread> threads;
    for (int producer = 0; producer < kProducers; ++producer) {
        threads.emplace_back([&, producer] {
            const std::string channel = "c/" + std::to_string(producer % 3);
            // At least kEach each, and on until the stop has returned and some more.
            // Texts from none to a few hundred bytes, so that the storage kept for reuse is
            // exercised and its bound checked.
            const std::string longer(static_cast<std::size_t>(producer) * 40, 'e');
            for (int i = 0; i < kEach || !stopped.load() || i % 1000 != 0; ++i) {
                ++calls[producer];
                ++told[producer][i % 2 == 0
                                     ? publisher.publish(channel, std::to_string(i), longer)
                                     : publisher.publish(channel, std::u16string(i % 7, u'w'), "")];
                produced.fetch_add(1, std::memory_order_relaxed);
            }
            ++calls[producer];
            afterStop[producer] = publisher.publish(channel, "after the stop", "");
            ++told[producer][afterStop[producer]];
        });
    }
    std::vector<std::thread> helpers;
    for (int flusher = 0; flusher < 2; ++flusher) {
        helpers.emplace_back([&] {
            while (running.load()) {
                const Flushed flushed = publisher.flush(1ms);
                if (flushed != Flushed::done && flushed != Flushed::deadlinePassed &&
                    flushed != Flushed::stopped) {
                    badSnapshots.fetch_add(1);
                }
                flushes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    helpers.emplace_back([&] {
        MessageHandler handler;
        while (running.load()) {
            JavaInterfaceToWeb::publish("facade/own", "call", "");
            JavaInterfaceToWeb::subscribe("facade/own", &handler, true);
            JavaInterfaceToWeb::unsubscribe("facade/own");
            facadeCalls.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The storage bound of docs/publisher.md, with keep = max(64, maxBytes / maxMessages).
    const std::uint64_t keep =
        std::max<std::uint64_t>(64, settings.maxBytes / settings.maxMessages);
    const std::uint64_t storageBound =
        4 * settings.maxBytes + 8 * keep * (settings.maxMessages + 256);
    std::atomic<std::uint64_t> mostStorage{0};
    helpers.emplace_back([&] {
        while (running.load()) {
            const PublisherCounts counts = countsOf(publisher);
            if (counts.storageBytes > mostStorage.load()) {
                mostStorage.store(counts.storageBytes);
            }
            if (!countsAddUp(counts) || counts.storageBytes > storageBound ||
                counts.queuedBytes > settings.maxBytes || counts.queued > settings.maxMessages) {
                badSnapshots.fetch_add(1);
            }
        }
    });
    // The stop comes once everything has run at once for a while: the producers have published a
    // tenth of their messages, the flushes and the facade's own calls have gone round, the thread
    // has handed messages over, and the watcher has seen the publisher hold storage (so that the
    // bound is checked on storage held).
    const auto seenBy = std::chrono::steady_clock::now() + 60s;
    while (!(produced.load() >= kProducers * kEach / 10 && flushes.load() >= 100 &&
             facadeCalls.load() >= 100 && countsOf(publisher).handedOver >= 100 &&
             mostStorage.load() > 0) &&
           std::chrono::steady_clock::now() < seenBy) {
        std::this_thread::sleep_for(1ms);
    }
    std::thread stopper([&] {
        publisher.stop(100ms);
        stopped.store(true);
    });
    for (auto& thread : threads) {
        thread.join();
    }
    stopper.join();
    running.store(false);
    for (auto& helper : helpers) {
        helper.join();
    }
    // The stop's deadline may have passed before the thread ended (on a loaded machine the
    // flush alone can take it all); the thread then ends by itself, and the counts are read once
    // it has.
    const auto endedBy = std::chrono::steady_clock::now() + 60s;
    while (countsOf(publisher).state != PublisherState::stopped &&
           std::chrono::steady_clock::now() < endedBy) {
        std::this_thread::sleep_for(1ms);
    }
    const PublisherCounts counts = countsOf(publisher);
    EXPECT_EQ(badSnapshots.load(), 0);
    EXPECT_TRUE(countsAddUp(counts));
    std::uint64_t allCalls = 0;
    for (const std::uint64_t producerCalls : calls) {
        allCalls += producerCalls;
    }
    EXPECT_EQ(counts.handedIn, allCalls);
    EXPECT_EQ(counts.queued + counts.beingHandedOver, 0u);
    EXPECT_TRUE(counts.state == PublisherState::stopped) << publisherStateName(counts.state);
    std::map<Published, std::uint64_t> all;
    for (const auto& producer : told) {
        for (const auto& [result, number] : producer) {
            all[result] += number;
        }
    }
    EXPECT_EQ(all[Published::refusedStopped], counts.refusedStopped);
    EXPECT_EQ(all[Published::refusedFull], counts.refusedFull);
    EXPECT_EQ(all[Published::refusedAfterWaiting], counts.refusedAfterWaiting);
    EXPECT_EQ(all[Published::replacedQueued], counts.droppedReplaced);
    for (int producer = 0; producer < kProducers; ++producer) {
        EXPECT_EQ(afterStop[producer], Published::refusedStopped) << "producer " << producer;
    }
    EXPECT_GE(counts.refusedStopped, static_cast<std::uint64_t>(kProducers));
    // The bound above was checked on storage the publisher really held.
    EXPECT_GT(mostStorage.load(), 0u);
    EXPECT_LE(counts.storageBytes, storageBound);
}

INSTANTIATE_TEST_SUITE_P(EveryPolicy, PublisherConcurrency,
                         ::testing::Values(PolicyCase{"refuseNew", WhenFull::refuseNew},
                                           PolicyCase{"dropOldest", WhenFull::dropOldest},
                                           PolicyCase{"newestPerChannel",
                                                      WhenFull::newestPerChannel},
                                           PolicyCase{"waitForRoom", WhenFull::waitForRoom}),
                         [](const auto& info) { return std::string(info.param.name); });

// In a child made with fork() while producers publish, the parent's publisher does nothing and
// says so, whatever its lock and its thread were doing at the fork; the parent goes on.
TEST(PublisherFork, ParentsPublisherDoesNothingInTheChild) {
    Publisher publisher;
    std::atomic<bool> running{true};
    std::vector<std::thread> producers;
    for (int producer = 0; producer < 4; ++producer) {
        producers.emplace_back([&] {
            while (running.load()) {
                publisher.publish("fork", "message", "");
            }
        });
    }
    for (int child = 0; child < 20; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only async-signal-safe work and the publisher's own calls here; a failed check is the
            // exit status.
            int failed = 0;
            alarm(20);
            failed |=
                publisher.publish("fork", "in the child", "") != Published::refusedInForkChild;
            failed |= (publisher.publish("fork", std::u16string(u"child"), "") !=
                       Published::refusedInForkChild)
                      << 1;
            failed |= (publisher.flush(1s) != Flushed::inForkChild) << 2;
            PublisherCounts counts;
            publisher.readCounts(counts);
            failed |= (counts.state != PublisherState::inForkChild || counts.handedIn != 0) << 3;
            failed |= (publisher.stop(1s) != Flushed::inForkChild) << 4;
            _exit(failed);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child " << child << " ended with status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << child << " failed checks (bits)";
    }
    running.store(false);
    for (auto& producer : producers) {
        producer.join();
    }
    EXPECT_EQ(publisher.flush(30s), Flushed::done);
    EXPECT_TRUE(countsAddUp(countsOf(publisher)));
}

TEST(PublisherSettingsCheck, SettingsThatCannotWorkAreRefused) {
    const auto make = [](auto change) {
        PublisherSettings settings;
        change(settings);
        Publisher publisher(settings);
    };
    EXPECT_THROW(make([](PublisherSettings& s) { s.maxMessages = 0; }), std::invalid_argument);
    EXPECT_THROW(make([](PublisherSettings& s) { s.maxBytes = 0; }), std::invalid_argument);
    EXPECT_THROW(make([](PublisherSettings& s) { s.threadName.clear(); }), std::invalid_argument);
    EXPECT_THROW(make([](PublisherSettings& s) { s.whenFull = static_cast<WhenFull>(9); }),
                 std::invalid_argument);
    EXPECT_NO_THROW(make([](PublisherSettings& s) {
        s.maxMessages = 1;
        s.maxBytes = 1;
    }));
    EXPECT_STREQ(publisher::whenFullName(WhenFull::newestPerChannel), "newestPerChannel");
    EXPECT_STREQ(publisher::publishedName(static_cast<Published>(99)), "unknown");
}

} // namespace
} // namespace velmora_bridge::publisher_test
