// The first getInstance() of a process creates the registry once and for all, so each test here is
// a scenario that needs a process of its own: CTest runs every test of this executable as a
// separate process. Run by hand, the executable plays only the first scenario it comes to and skips
// the rest.

#include "AllocationControl.h"
#include "TestHandlers.h"

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

using allocation_control::AllocationCounter;
using velmora_bridge::MessageHandler;
using velmora_bridge::MessageHandlerRegistry;

namespace {

class FirstUse : public ::testing::Test {
protected:
    void SetUp() override {
        static bool s_scenarioPlayed = false;
        if (s_scenarioPlayed) {
            GTEST_SKIP() << "needs a process of its own; run it alone with --gtest_filter";
        }
        s_scenarioPlayed = true;
        // Nothing in a fresh process has installed a registry yet.
        ASSERT_EQ(MessageHandlerRegistry::s_pMessageHandlerRegistry, nullptr);
    }

    void TearDown() override { allocation_control::failNthAllocation(0); }

    static MessageHandlerRegistry* installed() {
        return MessageHandlerRegistry::s_pMessageHandlerRegistry.get();
    }

    MessageHandler handler;
};

TEST_F(FirstUse, RacingThreadsShareOneRegistry) {
    constexpr int kThreads = 16;
    constexpr int kCallsPerThread = 4;

    // What building one registry allocates, to compare the race with.
    std::size_t allocationsOfOneRegistry = 0;
    {
        AllocationCounter counter;
        auto registry = std::make_unique<MessageHandlerRegistry>();
        allocationsOfOneRegistry = counter.allocations();
    }
    ASSERT_GE(allocationsOfOneRegistry, 1u);

    std::array<std::array<MessageHandlerRegistry*, kCallsPerThread>, kThreads> seen{};
    std::atomic<int> ready{0};
    std::atomic<int> finished{0};
    std::atomic<bool> start{false};
    std::atomic<bool> leave{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!start.load()) {
                std::this_thread::yield();
            }
            for (MessageHandlerRegistry*& registry : seen[t]) {
                registry = MessageHandlerRegistry::getInstance();
            }
            finished.fetch_add(1);
            // A thread frees its own state when it ends; keep that out of the count.
            while (!leave.load()) {
                std::this_thread::yield();
            }
        });
    }
    while (ready.load() != kThreads) {
        std::this_thread::yield();
    }

    // Every thread is started and waiting, so from here on only getInstance() allocates.
    AllocationCounter counter;
    start.store(true);
    while (finished.load() != kThreads) {
        std::this_thread::yield();
    }
    const std::size_t allocations = counter.allocations();
    const std::size_t deallocations = counter.deallocations();
    leave.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Exactly one registry was built, and none was built and then replaced.
    EXPECT_EQ(allocations, allocationsOfOneRegistry);
    EXPECT_EQ(deallocations, 0u);
    MessageHandlerRegistry* const registry = installed();
    ASSERT_NE(registry, nullptr);
    for (int t = 0; t < kThreads; ++t) {
        for (MessageHandlerRegistry* got : seen[t]) {
            EXPECT_EQ(got, registry) << "thread " << t;
        }
    }

    // Later calls only read what the first one installed.
    AllocationCounter later;
    EXPECT_EQ(MessageHandlerRegistry::getInstance(), registry);
    EXPECT_EQ(later.allocations(), 0u);
    MessageHandlerRegistry::getInstance()->addChannelHandler("news", &handler, true);
    EXPECT_EQ(MessageHandlerRegistry::getInstance()->getChannelHandler("news").handler, &handler);
}

TEST_F(FirstUse, FailedFirstCallIsRetriedByTheNext) {
    // Fail the first allocation of the call, then the second, and so on, until the call succeeds.
    std::size_t failures = 0;
    MessageHandlerRegistry* registry = nullptr;
    for (std::size_t n = 1; registry == nullptr; ++n) {
        ASSERT_LT(n, 16u) << "getInstance() never succeeded";
        bool threw = false;
        allocation_control::failNthAllocation(n);
        try {
            registry = MessageHandlerRegistry::getInstance();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool pending = allocation_control::failurePending();
        allocation_control::failNthAllocation(0);
        if (threw) {
            ++failures;
            EXPECT_EQ(installed(), nullptr) << "failed at allocation " << n;
        } else {
            EXPECT_TRUE(pending) << "allocation " << n << " failed without an exception";
            ASSERT_NE(registry, nullptr);
        }
    }
    EXPECT_GE(failures, 1u);

    EXPECT_EQ(registry, installed());
    EXPECT_EQ(MessageHandlerRegistry::getInstance(), registry);
    registry->addChannelHandler("news", &handler, true);
    EXPECT_EQ(MessageHandlerRegistry::getInstance()->getChannelHandler("news").handler, &handler);
}

TEST_F(FirstUse, RegistryFromADirectInitIsReplaced) {
    MessageHandlerRegistry::init();
    MessageHandlerRegistry* const early = installed();
    ASSERT_NE(early, nullptr);
    early->addChannelHandler("news", &handler, true);
    ASSERT_EQ(early->getChannelHandler("news").handler, &handler);
    // The early registry is destroyed by the replacement; keep only its address.
    const auto earlyAddress = reinterpret_cast<std::uintptr_t>(early);

    MessageHandlerRegistry* const registry = MessageHandlerRegistry::getInstance();
    ASSERT_NE(registry, nullptr);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(registry), earlyAddress);
    EXPECT_EQ(registry, installed());
    EXPECT_EQ(registry->getChannelHandler("news").handler, nullptr);
    EXPECT_FALSE(registry->getChannelHandler("news").subscriptionFlag);
    EXPECT_EQ(MessageHandlerRegistry::getInstance(), registry);
}

TEST_F(FirstUse, DirectInitAfterFirstUseIsKept) {
    MessageHandlerRegistry* const first = MessageHandlerRegistry::getInstance();
    ASSERT_NE(first, nullptr);
    first->addChannelHandler("news", &handler, true);
    const auto firstAddress = reinterpret_cast<std::uintptr_t>(first);

    MessageHandlerRegistry::init();
    MessageHandlerRegistry* const replacement = installed();
    ASSERT_NE(replacement, nullptr);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(replacement), firstAddress);
    EXPECT_EQ(replacement->getChannelHandler("news").handler, nullptr);
    // getInstance() runs init() only once per process, so it now hands out the replacement.
    EXPECT_EQ(MessageHandlerRegistry::getInstance(), replacement);
}

} // namespace
