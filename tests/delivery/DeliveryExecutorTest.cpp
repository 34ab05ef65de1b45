// Handler calls through the host's executor, without a JVM, so also under ThreadSanitizer: the
// handlers are recorded in the registry directly before the threads start. Every call runs on the
// executor's thread, each channel's calls come in the order each delivering thread handed the
// messages over, and the counts add up to what was delivered; the bounds and their policies,
// newest-only channels, executors that refuse or throw or stop taking tasks.
//
// The order test delivers 200,000 messages by default; VELMORA_BRIDGE_FULL_STRESS=1 in the
// environment delivers the full 1,000,000.

#include "DeliveryTestSupport.h"
#include "StartLine.h"

#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/delivery/Executor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge::test {
namespace {

using delivery::Outcome;

bool fullStress() {
    const char* full = std::getenv("VELMORA_BRIDGE_FULL_STRESS");
    return full != nullptr && std::string(full) == "1";
}

// The host's own loop on a thread of its own: post() queues a task, the thread runs them in turn.
class HostLoop {
public:
    HostLoop() : m_thread([this] { run(); }) {}
    ~HostLoop() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    bool post(delivery::Task task) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_changed.notify_all();
        return true;
    }
    // Returns once every task posted so far has run.
    void drain() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_tasks.empty() && !m_running; });
    }
    std::thread::id id() const { return m_thread.get_id(); }
    delivery::ExecutorOptions options(std::size_t maxMessages = std::size_t{1} << 24) {
        return {[this](delivery::Task task) { return post(std::move(task)); }, maxMessages,
                std::size_t{1} << 30, delivery::WhenFull::refuseNewest};
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty()) {
                return;
            }
            delivery::Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_running = true;
            lock.unlock();
            task();
            lock.lock();
            m_running = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<delivery::Task> m_tasks;
    bool m_running = false;
    bool m_stop = false;
    std::thread m_thread;
};

// Checks where and in what order its channel's messages ("sender:sequence") come.
class OrderHandler : public MessageHandler {
public:
    explicit OrderHandler(std::thread::id expected) : m_expected(expected) {}
    void onMessage(const std::string&, const std::string& message) override {
        // Only the executor's thread calls it, so no lock is needed; tsan says if that is wrong.
        if (std::this_thread::get_id() != m_expected) {
            ++wrongThread;
        }
        const std::size_t colon = message.find(':');
        const int sender = std::stoi(message.substr(0, colon));
        const long sequence = std::stol(message.substr(colon + 1));
        const auto found = m_last.try_emplace(sender, -1).first;
        long& last = found->second;
        if (sequence <= last) {
            ++outOfOrder;
        }
        last = sequence;
        ++calls;
    }
    long calls = 0;
    long wrongThread = 0;
    long outOfOrder = 0;

private:
    std::thread::id m_expected;
    std::map<int, long> m_last;
};

class DeliveryExecutor : public ::testing::Test {
protected:
    void SetUp() override { delivery::setHandlerCall(callOnMessage); }
    void TearDown() override {
        delivery::setExecutor({});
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

// 16 threads over 64 channels: every call on the executor's thread, each channel's messages from
// one thread in the order it handed them over, and every message counted posted and delivered.
TEST_F(DeliveryExecutor, EveryCallRunsOnTheExecutorsThreadInEachChannelsOrder) {
    constexpr int kThreads = 16;
    constexpr int kChannels = 64;
    const long total = fullStress() ? 1000000 : 200000;
    const long perThread = total / kThreads;
    HostLoop loop;
    std::vector<std::unique_ptr<OrderHandler>> handlers;
    for (int channel = 0; channel < kChannels; ++channel) {
        handlers.push_back(std::make_unique<OrderHandler>(loop.id()));
        record("order/" + std::to_string(channel), handlers.back().get());
    }
    delivery::setExecutor(loop.options());
    const delivery::DeliveryStatus before = deliveryStatus();
    std::atomic<long> notPosted{0};
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            for (long i = 0; i < perThread; ++i) {
                const std::string channel = "order/" + std::to_string((t * 7 + i) % kChannels);
                const std::string message = std::to_string(t) + ":" + std::to_string(i);
                if (delivery::deliver(channel, message).outcome != Outcome::posted) {
                    notPosted.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    loop.drain();
    long calls = 0;
    for (const auto& handler : handlers) {
        EXPECT_EQ(handler->wrongThread, 0);
        EXPECT_EQ(handler->outOfOrder, 0);
        calls += handler->calls;
    }
    const delivery::DeliveryCounts counts = countsSince(before);
    const auto delivered = static_cast<std::uint64_t>(perThread * kThreads);
    EXPECT_EQ(notPosted.load(), 0);
    EXPECT_EQ(calls, perThread * kThreads);
    EXPECT_EQ(counts.posted, delivered);
    EXPECT_EQ(counts.delivered, delivered);
    EXPECT_EQ(counts.droppedWhenFull + counts.executorRefused + counts.skippedAfterClose, 0u);
    EXPECT_EQ(delivery::postedWork().messages, 0u);
}

// An executor that holds its tasks until told to run them.
struct HeldTasks {
    std::deque<delivery::Task> tasks;
    delivery::ExecutorOptions options(std::size_t maxMessages, std::size_t maxBytes,
                                      delivery::WhenFull whenFull) {
        return {[this](delivery::Task task) {
                    tasks.push_back(std::move(task));
                    return true;
                },
                maxMessages, maxBytes, whenFull};
    }
    void runAll() {
        while (!tasks.empty()) {
            delivery::Task task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
};

struct FullCase {
    const char* name;
    delivery::WhenFull whenFull;
    std::size_t maxMessages;
    std::size_t maxBytes;
    // Six messages "0".."5" to channel "full"; what the handler gets and the counts.
    std::vector<std::string> handled;
    std::uint64_t dropped;
};

class DeliveryExecutorFull : public DeliveryExecutor,
                             public ::testing::WithParamInterface<FullCase> {};

TEST_P(DeliveryExecutorFull, TheBoundsHoldAndWhatIsDroppedIsCounted) {
    const FullCase& c = GetParam();
    RecordingHandler handler;
    record("full", &handler);
    HeldTasks held;
    delivery::setExecutor(held.options(c.maxMessages, c.maxBytes, c.whenFull));
    const delivery::DeliveryStatus before = deliveryStatus();
    for (int i = 0; i < 6; ++i) {
        delivery::deliver("full", std::to_string(i));
        EXPECT_LE(delivery::postedWork().messages, c.maxMessages);
        EXPECT_LE(delivery::postedWork().bytes, c.maxBytes);
    }
    held.runAll();
    std::vector<std::string> handled;
    for (const auto& [channel, message] : handler.take()) {
        handled.push_back(message);
    }
    EXPECT_EQ(handled, c.handled);
    const delivery::DeliveryCounts counts = countsSince(before);
    EXPECT_EQ(counts.droppedWhenFull, c.dropped);
    EXPECT_EQ(counts.delivered, c.handled.size());
    EXPECT_EQ(deliveryStatus().deliveries() - before.deliveries(), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, DeliveryExecutorFull,
    ::testing::Values(
        FullCase{"refuseByCount", delivery::WhenFull::refuseNewest, 3, 1000, {"0", "1", "2"}, 3},
        FullCase{"refuseByBytes", delivery::WhenFull::refuseNewest, 100, 10, {"0", "1"}, 4},
        FullCase{"dropOldestByCount",
                 delivery::WhenFull::dropOldestOfChannel,
                 3,
                 1000,
                 {"3", "4", "5"},
                 3}),
    [](const ::testing::TestParamInfo<FullCase>& info) { return std::string(info.param.name); });

// A newest-only channel keeps one message waiting, the newest; the others are counted replaced.
TEST_F(DeliveryExecutor, ANewestOnlyChannelKeepsOnlyTheNewestMessageWaiting) {
    RecordingHandler cursor;
    RecordingHandler log;
    record("cursor", &cursor);
    record("log", &log);
    delivery::setNewestOnly("cursor", true);
    HeldTasks held;
    delivery::setExecutor(held.options(100, 1000, delivery::WhenFull::refuseNewest));
    const delivery::DeliveryStatus before = deliveryStatus();
    for (int i = 0; i < 4; ++i) {
        delivery::deliver("cursor", std::to_string(i));
        delivery::deliver("log", std::to_string(i));
    }
    held.runAll();
    delivery::setNewestOnly("cursor", false);
    const auto got = cursor.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, "3");
    EXPECT_EQ(log.take().size(), 4u);
    const delivery::DeliveryCounts counts = countsSince(before);
    EXPECT_EQ(counts.replacedByNewer, 3u);
    EXPECT_EQ(counts.posted, 8u);
}

// A message larger than the one it would replace, or drop, gets a place only when the byte bound
// still holds afterwards; otherwise it is refused and counted, and the waiting message stays.
struct GrowingCase {
    const char* name;
    delivery::WhenFull whenFull;
    bool newestOnly;
    // Delivered in turn to the channel "grow" (4 bytes of name), with at most 10 bytes waiting.
    std::vector<std::string> messages;
    std::vector<std::string> handled;
    std::uint64_t dropped;
    std::uint64_t replaced;
};

class DeliveryExecutorGrowing : public DeliveryExecutor,
                                public ::testing::WithParamInterface<GrowingCase> {};

TEST_P(DeliveryExecutorGrowing, ALargerMessageTakesAPlaceOnlyWithinTheByteBound) {
    const GrowingCase& c = GetParam();
    constexpr std::size_t kMaxBytes = 10;
    RecordingHandler handler;
    record("grow", &handler);
    delivery::setNewestOnly("grow", c.newestOnly);
    HeldTasks held;
    delivery::setExecutor(held.options(100, kMaxBytes, c.whenFull));
    const delivery::DeliveryStatus before = deliveryStatus();
    for (const std::string& message : c.messages) {
        delivery::deliver("grow", message);
        EXPECT_LE(delivery::postedWork().bytes, kMaxBytes) << "after " << message;
    }
    held.runAll();
    delivery::setNewestOnly("grow", false);
    std::vector<std::string> handled;
    for (const auto& [channel, message] : handler.take()) {
        handled.push_back(message);
    }
    EXPECT_EQ(handled, c.handled);
    const delivery::DeliveryCounts counts = countsSince(before);
    EXPECT_EQ(counts.droppedWhenFull, c.dropped);
    EXPECT_EQ(counts.replacedByNewer, c.replaced);
    EXPECT_EQ(counts.delivered, c.handled.size());
    EXPECT_EQ(delivery::postedWork().bytes, 0u);
    EXPECT_EQ(deliveryStatus().deliveries() - before.deliveries(), c.messages.size());
}

INSTANTIATE_TEST_SUITE_P(
    Policies, DeliveryExecutorGrowing,
    ::testing::Values(
        // 5 bytes wait; 12 would not fit in place of them, 6 do.
        GrowingCase{"newestOnlyRefuseNewest",
                    delivery::WhenFull::refuseNewest,
                    true,
                    {"a", "abcdefgh", "bc"},
                    {"bc"},
                    1,
                    1},
        GrowingCase{"newestOnlyDropOldest",
                    delivery::WhenFull::dropOldestOfChannel,
                    true,
                    {"a", "abcdefgh", "bc"},
                    {"bc"},
                    1,
                    1},
        // 5 + 5 bytes wait, full; dropping "a" leaves room for 5 more, not for 12.
        GrowingCase{"dropOldest",
                    delivery::WhenFull::dropOldestOfChannel,
                    false,
                    {"a", "b", "abcdefgh", "c"},
                    {"b", "c"},
                    2,
                    0}),
    [](const ::testing::TestParamInfo<GrowingCase>& info) { return std::string(info.param.name); });

// The handler is looked up when the task runs: a channel unsubscribed after the post is not
// called.
TEST_F(DeliveryExecutor, TheHandlerIsLookedUpWhenTheTaskRuns) {
    RecordingHandler handler;
    record("later", &handler);
    HeldTasks held;
    delivery::setExecutor(held.options(100, 1000, delivery::WhenFull::refuseNewest));
    const delivery::DeliveryStatus before = deliveryStatus();
    EXPECT_EQ(delivery::deliver("later", "m").outcome, Outcome::posted);
    MessageHandlerRegistry::getInstance()->removeChannelHandler("later");
    held.runAll();
    EXPECT_EQ(handler.count(), 0);
    EXPECT_EQ(countsSince(before).noHandler, 1u);
}

// Executors that refuse: one that gives false, one that throws, one that stops taking tasks
// after a few. Each refusal is counted, the message goes, and later deliveries work.
struct RefusalCase {
    const char* name;
    // Whether the executor takes its n-th task (from 0), or throws instead of giving false.
    bool (*takes)(int n);
    bool throws;
    std::uint64_t refused;
};

class DeliveryExecutorRefusal : public DeliveryExecutor,
                                public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DeliveryExecutorRefusal, ARefusedTaskIsCountedAndNothingElseBreaks) {
    const RefusalCase& c = GetParam();
    RecordingHandler handler;
    record("refusing", &handler);
    std::deque<delivery::Task> tasks;
    int offered = 0;
    delivery::setExecutor({[&](delivery::Task task) {
                               if (c.takes(offered++)) {
                                   tasks.push_back(std::move(task));
                                   return true;
                               }
                               if (c.throws) {
                                   throw std::runtime_error("the executor is gone");
                               }
                               return false;
                           },
                           100, 1000, delivery::WhenFull::refuseNewest});
    const delivery::DeliveryStatus before = deliveryStatus();
    for (int i = 0; i < 10; ++i) {
        delivery::deliver("refusing", std::to_string(i));
    }
    for (delivery::Task& task : tasks) {
        task();
    }
    const delivery::DeliveryCounts counts = countsSince(before);
    EXPECT_EQ(counts.executorRefused, c.refused);
    EXPECT_EQ(counts.posted, 10 - c.refused);
    EXPECT_EQ(static_cast<std::uint64_t>(handler.count()), 10 - c.refused);
    EXPECT_EQ(delivery::postedWork().messages, 0u);
    delivery::setExecutor({});
    EXPECT_EQ(delivery::deliver("refusing", "inline").outcome, Outcome::delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Executors, DeliveryExecutorRefusal,
    ::testing::Values(RefusalCase{"givesFalse", [](int) { return false; }, false, 10},
                      RefusalCase{"throws", [](int) { return false; }, true, 10},
                      RefusalCase{"stopsAfterFour", [](int n) { return n < 4; }, false, 6},
                      RefusalCase{"everyOther", [](int n) { return n % 2 == 0; }, true, 5}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// An executor that takes tasks and never runs them: the posted work fills up to its bound, and
// from then on every message is refused and counted, while nothing blocks.
TEST_F(DeliveryExecutor, AnExecutorThatNeverRunsItsTasksFillsUpAndTheRestIsCounted) {
    RecordingHandler handler;
    record("stuck", &handler);
    HeldTasks held;
    delivery::setExecutor(held.options(50, 1 << 20, delivery::WhenFull::refuseNewest));
    const delivery::DeliveryStatus before = deliveryStatus();
    for (int i = 0; i < 200; ++i) {
        delivery::deliver("stuck", "m");
    }
    const delivery::DeliveryCounts counts = countsSince(before);
    EXPECT_EQ(counts.posted, 50u);
    EXPECT_EQ(counts.droppedWhenFull, 150u);
    EXPECT_EQ(delivery::postedWork().messages, 50u);
    held.runAll();
    EXPECT_EQ(handler.count(), 50);
}

} // namespace
} // namespace velmora_bridge::test
