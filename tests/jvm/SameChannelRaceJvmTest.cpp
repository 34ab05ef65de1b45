// Subscribes and unsubscribes of one channel from several native threads at once, beside threads
// that deliver to whatever handler the channel has, inside a real JVM (-Xcheck:jni) with the
// recording ServerPubSub on the class path.
//
// Each subscribing thread keeps to the protocol of a host that frees its handlers: subscribe with
// a handler of its own, unsubscribe, wait until every delivery in progress has ended, delete the
// handler. A handler that a lookup can still find once its owner's unsubscribe has returned is
// then called after it was deleted, which AddressSanitizer reports as a heap use after free. In
// a build without AddressSanitizer a deleted handler's storage is kept, marked deleted, until the
// test ends, so that such a call reads the mark instead of memory that may be in use again.

#include "BridgeJvmHarness.h"
#include "JvmTestEnvironment.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_BRIDGE_TEST_FREES_HANDLERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_BRIDGE_TEST_FREES_HANDLERS 1
#endif
#endif

namespace velmora_bridge::test {
namespace {

// Storage of deleted handlers, kept until freeDeletedHandlers() when the build has no
// AddressSanitizer (see the top of the file).
std::mutex g_deletedMutex;
std::vector<void*> g_deletedHandlers;

void freeDeletedHandlers() {
    const std::lock_guard<std::mutex> lock(g_deletedMutex);
    for (void* storage : g_deletedHandlers) {
        ::operator delete(storage);
    }
    g_deletedHandlers.clear();
}

// A handler that counts the deliveries it gets and is marked when it is deleted.
class ChurnHandler final : public MessageHandler {
public:
    ChurnHandler() = default;
    ~ChurnHandler() { m_state.store(kDeleted); }

    ChurnHandler(const ChurnHandler&) = delete;
    ChurnHandler& operator=(const ChurnHandler&) = delete;

    // One delivery of a message; false when the handler has been deleted.
    bool deliver() {
        m_deliveries.fetch_add(1);
        return m_state.load() == kAlive;
    }

    static void* operator new(std::size_t size) { return ::operator new(size); }

    static void operator delete(void* storage) noexcept {
#if defined(VELMORA_BRIDGE_TEST_FREES_HANDLERS)
        ::operator delete(storage);
#else
        const std::lock_guard<std::mutex> lock(g_deletedMutex);
        g_deletedHandlers.push_back(storage);
#endif
    }

private:
    static constexpr std::uint32_t kAlive = 0xA11CE5u;
    static constexpr std::uint32_t kDeleted = 0xDEADu;

    std::atomic<std::uint32_t> m_state{kAlive};
    std::atomic<std::uint64_t> m_deliveries{0};
};

// The deliveries in progress, as a grace period of read-copy-update: each delivering thread has a
// counter of its own, odd from just before its lookup to the end of its call of the handler it
// found. An owner that has unsubscribed waits until each counter that was odd has moved on: every
// delivery that may have found its handler has ended then, while a delivery that starts later
// finds the channel as the unsubscribe left it.
class DeliveriesInProgress {
public:
    template <typename Delivery> void during(Delivery delivery) {
        Slot& slot = slotOfThisThread();
        slot.sequence.fetch_add(1);
        delivery();
        slot.sequence.fetch_add(1);
    }

    void waitUntilEnded() const {
        const int used = std::min(m_used.load(), kSlots);
        for (int i = 0; i < used; ++i) {
            const std::atomic<std::uint64_t>& sequence = m_slots[i].sequence;
            const std::uint64_t seen = sequence.load();
            if (seen % 2 == 1) {
                while (sequence.load() == seen) {
                    std::this_thread::yield();
                }
            }
        }
    }

private:
    static constexpr int kSlots = 64;

    struct alignas(64) Slot {
        std::atomic<std::uint64_t> sequence{0};
    };

    Slot& slotOfThisThread() {
        thread_local Slot* slot = nullptr;
        if (slot == nullptr) {
            const int index = m_used.fetch_add(1);
            if (index >= kSlots) {
                throw std::runtime_error("more delivering threads than slots");
            }
            slot = &m_slots[index];
        }
        return *slot;
    }

    Slot m_slots[kSlots];
    std::atomic<int> m_used{0};
};

// Never destroyed: the test's Java threads may still look a slot up while the process exits.
DeliveriesInProgress& deliveries() {
    static auto* const inProgress = new DeliveriesInProgress;
    return *inProgress;
}

const std::string kChannel = "churned";

// What the delivering threads did.
std::atomic<std::uint64_t> g_deliveriesToAHandler{0};
std::atomic<std::uint64_t> g_deliveriesToADeletedHandler{0};

// One delivery on the channel, as a service's delivering thread makes it: the channel's handler
// is looked up and called. False when the handler found had been deleted.
bool deliverOnce() {
    bool right = true;
    deliveries().during([&right] {
        const ChannelHandlerEntry entry =
            MessageHandlerRegistry::getInstance()->copyChannelHandler(kChannel);
        if (entry.handler != nullptr) {
            g_deliveriesToAHandler.fetch_add(1);
            right = static_cast<ChurnHandler*>(entry.handler)->deliver();
        }
    });
    if (!right) {
        g_deliveriesToADeletedHandler.fetch_add(1);
    }
    return right;
}

// Set by the hook inside Java's unsubscribe on the thread that made it.
thread_local bool t_unsubscribeReachedJava = false;

// Unsubscribes of the channel that are inside Java now, holding their claim of the channel.
std::atomic<int> g_unsubscribesInJava{0};

// Unsubscribes that started while another thread's unsubscribe of the channel was inside Java and
// that did not reach Java themselves: the meeting that the churn is for.
std::atomic<std::uint64_t> g_unsubscribesThatMetOneInJava{0};

// Lookups made from inside Java's unsubscribe of the channel that found a handler.
std::atomic<std::uint64_t> g_visibleDuringJavaUnsubscribe{0};

// What one subscribing thread saw.
struct ChurnerCounts {
    std::uint64_t rounds = 0;
    // Subscribes whose handler a lookup right afterwards found.
    std::uint64_t ownSubscriptions = 0;
    // Unsubscribes after which a lookup still found the thread's own handler.
    std::uint64_t handlerFoundAfterUnsubscribe = 0;
};

// One subscribing thread. Its handlers are its own: no other thread subscribes them, and its own
// subscribe of each has returned before its unsubscribe starts, so no subscribe under way can
// record the handler again once that unsubscribe has returned.
void churn(int thread, const std::atomic<bool>& stop, ChurnerCounts& counts) {
    const MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    for (std::uint64_t round = 0; !stop.load(); ++round) {
        auto* handler = new ChurnHandler;
        JavaInterfaceToWeb::subscribe(kChannel, handler, (thread + round) % 2 == 0);
        if (registry->copyChannelHandler(kChannel).handler == handler) {
            ++counts.ownSubscriptions;
        }
        const bool anotherInJava = g_unsubscribesInJava.load() > 0;
        t_unsubscribeReachedJava = false;
        JavaInterfaceToWeb::unsubscribe(kChannel);
        if (registry->copyChannelHandler(kChannel).handler == handler) {
            ++counts.handlerFoundAfterUnsubscribe;
        }
        if (anotherInJava && !t_unsubscribeReachedJava) {
            g_unsubscribesThatMetOneInJava.fetch_add(1);
        }
        deliveries().waitUntilEnded();
        delete handler;
        counts.rounds = round + 1;
    }
}

constexpr int kChurners = 4;
constexpr int kNativeDeliverers = 3;
constexpr int kJavaDeliverers = 3;
// How long the Java delivering threads run. The other threads go on until their unsubscribes have
// met others inside Java often enough and a native delivery has found a handler, which on a busy
// machine may take longer, but at most until kChurnTimeLimit.
constexpr std::chrono::milliseconds kChurnTime(2000);
constexpr std::uint64_t kEnoughMeetings = 100;
constexpr std::chrono::seconds kChurnTimeLimit(60);
// How long Java's subscribe and unsubscribe of the channel take, through the hook, so that the
// threads' calls of the channel meet often, as they would with a service that takes locks.
constexpr std::chrono::microseconds kJavaCallTime(50);

class SameChannelChurn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_service, nullptr) << "the JVM could not be created";
        // The binding is built before the threads start.
        JavaInterfaceToWeb::publish("build", "the binding", "");
        service().clear();
    }

    void TearDown() override {
        installNativeHooks({});
        service().clear();
        freeDeletedHandlers();
    }

    static const RecordingService& service() { return *g_service; }
};

TEST_F(SameChannelChurn, NoHandlerIsFoundOnceItsOwnersUnsubscribeHasReturned) {
    Watchdog watchdog(std::chrono::seconds(90), "the churn of one channel");
    service().setCallbackChannel(kChannel.c_str());
    installNativeHooks({
        [](const std::string& event, const std::string& channel) {
            if (channel != kChannel) {
                return;
            }
            if (event != "unsubscribe") {
                std::this_thread::sleep_for(kJavaCallTime);
                return;
            }
            t_unsubscribeReachedJava = true;
            g_unsubscribesInJava.fetch_add(1);
            // The unsubscribe that is inside Java hides the handler that it removes.
            if (MessageHandlerRegistry::getInstance()->copyChannelHandler(kChannel).handler !=
                nullptr) {
                g_visibleDuringJavaUnsubscribe.fetch_add(1);
            }
            std::this_thread::sleep_for(kJavaCallTime);
            g_unsubscribesInJava.fetch_sub(1);
        },
        [](const std::string&, const std::string&) {
            if (!deliverOnce()) {
                throw std::runtime_error("a delivery found a deleted handler");
            }
        },
        [](const std::string&) { return deliverOnce(); },
    });

    const auto churnDeadline = std::chrono::steady_clock::now() + kChurnTimeLimit;
    std::atomic<bool> stop{false};
    std::vector<ChurnerCounts> churnerCounts(kChurners);
    std::vector<std::thread> threads;
    for (int t = 0; t < kNativeDeliverers; ++t) {
        threads.emplace_back([&stop] {
            while (!stop.load()) {
                deliverOnce();
            }
        });
    }
    for (int t = 0; t < kChurners; ++t) {
        threads.emplace_back([t, &stop, &churnerCounts] { churn(t, stop, churnerCounts[t]); });
    }
    service().startJavaCallers(kJavaDeliverers, {kChannel}, std::numeric_limits<int>::max(),
                               kChurnTime);
    const RecordingService::JavaCallerCounts javaCounts = service().joinJavaCallers();
    while ((g_unsubscribesThatMetOneInJava.load() < kEnoughMeetings ||
            g_deliveriesToAHandler.load() == 0) &&
           std::chrono::steady_clock::now() < churnDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }

    ChurnerCounts total;
    for (const ChurnerCounts& counts : churnerCounts) {
        total.rounds += counts.rounds;
        total.ownSubscriptions += counts.ownSubscriptions;
        total.handlerFoundAfterUnsubscribe += counts.handlerFoundAfterUnsubscribe;
    }
    EXPECT_EQ(total.handlerFoundAfterUnsubscribe, 0u)
        << "of " << total.rounds << " unsubscribes, after which the owner deleted its handler";
    EXPECT_EQ(g_visibleDuringJavaUnsubscribe.load(), 0u);
    EXPECT_EQ(g_deliveriesToADeletedHandler.load(), 0u);
    EXPECT_EQ(javaCounts.wrongLookups, 0);
    EXPECT_EQ(javaCounts.failedThreads, 0);
    // The churn did what it is for: handlers were subscribed and delivered to, from native and
    // from Java threads, and unsubscribes met another thread's unsubscribe inside Java.
    EXPECT_GT(total.ownSubscriptions, 0u);
    EXPECT_GT(g_deliveriesToAHandler.load(), 0u);
    EXPECT_GT(javaCounts.lookups, 0);
    EXPECT_GT(g_unsubscribesThatMetOneInJava.load(), 0u) << "of " << total.rounds << " rounds";

    // Every subscribing thread unsubscribed last: neither the registry nor Java holds the channel.
    const MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    EXPECT_EQ(registry->copyChannelHandler(kChannel).handler, nullptr);
    EXPECT_EQ(&registry->getChannelHandler(kChannel),
              &registry->getChannelHandler("no channel is ever called this"));
    const std::vector<std::string> javaChannels = service().subscribedChannels();
    EXPECT_EQ(std::count(javaChannels.begin(), javaChannels.end(), kChannel), 0);
    // Java was told of the channel's changes one at a time, each unsubscribe with the flag of the
    // subscribe before it.
    const std::vector<RecordedCall> calls = service().calls();
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.size() % 2, 0u) << "the last call: " << ::testing::PrintToString(calls.back());
    for (std::size_t i = 0; i < calls.size(); i += 2) {
        const std::optional<std::u16string>& flag = calls[i].arguments.at(1);
        const bool subscriptionFlag = flag && *flag == u"true";
        ASSERT_EQ(calls[i], subscribeCall(u"churned", subscriptionFlag)) << "call " << i;
        ASSERT_EQ(calls[i + 1], unsubscribeCall(u"churned", subscriptionFlag)) << "call " << i + 1;
    }
}

} // namespace
} // namespace velmora_bridge::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs no JVM; the environment is only set up when tests
    // run.
    ::testing::AddGlobalTestEnvironment(new velmora_bridge::test::JvmEnvironment);
    return RUN_ALL_TESTS();
}
