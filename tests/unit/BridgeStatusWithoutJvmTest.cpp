// The bridge's status in a process that runs no JVM: what a host sees when it calls the facade
// before it has created its JVM. Every test runs in a fresh process (see CMakeLists.txt), so each
// starts from a library that no call has used. The test clock below stands in for the monotonic
// clock of the binding's retry intervals, so that the tests move time on without sleeping.

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::atomic<std::int64_t> g_testClock{1'000'000'000};

constexpr std::int64_t kMillisecond = 1'000'000;
// After an attempt that found no JVM, an unattached caller tries again 10 ms later.
constexpr std::int64_t kNoEnvironmentRetry = 10 * kMillisecond;

} // namespace

extern "C" __attribute__((visibility("default"))) std::int64_t velmora_bridge_clock_for_tests() {
    return g_testClock.load();
}

namespace velmora_bridge {
class MessageHandler {};
} // namespace velmora_bridge

namespace velmora_bridge {
namespace {

BridgeStatus readStatus() {
    BridgeStatus status;
    readBridgeStatus(status);
    return status;
}

const OperationCounts& countsOf(const BridgeStatus& status, BridgeOperation operation) {
    return status.operations[static_cast<std::size_t>(operation)];
}

TEST(BridgeStatusWithoutJvm, BeforeAnyCallNothingIsCounted) {
    const BridgeStatus status = readStatus();
    EXPECT_EQ(status.size, sizeof(BridgeStatus));
    EXPECT_EQ(status.binding, BindingState::notBuilt);
    EXPECT_EQ(status.bindingAttempts, 0u);
    EXPECT_EQ(status.retryInNanoseconds, 0);
    EXPECT_EQ(status.lastClearedException.sequence, 0u);
    for (const OperationCounts& counts : status.operations) {
        EXPECT_EQ(counts.calls, 0u);
        EXPECT_EQ(counts.reachedJava, 0u);
    }
}

// A caller built against a shorter, older structure gets what fits and nothing beyond it; one
// built against this version gets all of it. The room reserved for later versions' fields is zero
// either way.
TEST(BridgeStatusWithoutJvm, FillsOnlyTheSizeTheCallerHasRoomFor) {
    JavaInterfaceToWeb::publish("c", "m", "e");
    for (const std::size_t size :
         {offsetof(BridgeStatus, operations) + sizeof(OperationCounts), sizeof(BridgeStatus)}) {
        SCOPED_TRACE(size);
        BridgeStatus status;
        auto* bytes = reinterpret_cast<unsigned char*>(&status);
        std::memset(bytes, 0xAB, sizeof status);
        status.size = static_cast<std::uint32_t>(size);
        readBridgeStatus(status);
        EXPECT_EQ(status.size, size);
        EXPECT_EQ(status.binding, BindingState::noEnvironmentYet);
        EXPECT_EQ(status.operations[0].calls, 1u);
        for (const std::uint64_t word : status.operations[0].reserved) {
            EXPECT_EQ(word, 0u);
        }
        for (std::size_t i = size; i < sizeof status; ++i) {
            ASSERT_EQ(bytes[i], 0xAB) << "byte " << i << " written beyond the size given";
        }
        if (size == sizeof status) {
            for (const OperationCounts& counts : status.operations) {
                for (const std::uint64_t word : counts.reserved) {
                    EXPECT_EQ(word, 0u);
                }
            }
            for (const std::uint64_t word : status.lastClearedException.reserved) {
                EXPECT_EQ(word, 0u);
            }
        }
    }
}

// Without a JVM the first call attempts and finds no environment; calls within the interval are
// dropped without an attempt, and the first call after it attempts again.
TEST(BridgeStatusWithoutJvm, AttemptsAreSpacedByTheInterval) {
    MessageHandler handler;
    JavaInterfaceToWeb::publish("c", "m", "e");
    BridgeStatus status = readStatus();
    EXPECT_EQ(status.binding, BindingState::noEnvironmentYet);
    EXPECT_EQ(status.bindingAttempts, 1u);
    EXPECT_EQ(status.retryInNanoseconds, kNoEnvironmentRetry);
    EXPECT_EQ(countsOf(status, BridgeOperation::publishNarrow).noEnvironment, 1u);

    g_testClock += kNoEnvironmentRetry - 1;
    JavaInterfaceToWeb::publish("c", u"m", "e");
    JavaInterfaceToWeb::subscribe("s", &handler, true);
    JavaInterfaceToWeb::unsubscribe("s");
    status = readStatus();
    EXPECT_EQ(status.bindingAttempts, 1u);
    EXPECT_EQ(status.retryInNanoseconds, 1);
    for (BridgeOperation operation : {BridgeOperation::publishUtf16, BridgeOperation::subscribe,
                                      BridgeOperation::unsubscribe}) {
        const OperationCounts& counts = countsOf(status, operation);
        EXPECT_EQ(counts.calls, 1u);
        EXPECT_EQ(counts.betweenAttempts, 1u);
        EXPECT_EQ(counts.noEnvironment, 0u);
    }
    EXPECT_EQ(MessageHandlerRegistry::getInstance()->copyChannelHandler("s").handler, nullptr);

    g_testClock += 1;
    JavaInterfaceToWeb::subscribe("s", &handler, true);
    status = readStatus();
    EXPECT_EQ(status.bindingAttempts, 2u);
    EXPECT_EQ(countsOf(status, BridgeOperation::subscribe).noEnvironment, 1u);
    EXPECT_EQ(MessageHandlerRegistry::getInstance()->copyChannelHandler("s").handler, nullptr);
}

// Of many threads that call at once when an attempt is due, one attempts; the others wait for it
// or come between attempts. Every call is counted once, with one reason, also after its thread
// has ended.
TEST(BridgeStatusWithoutJvm, CountsOfEndedThreadsStayAndAddUp) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                JavaInterfaceToWeb::publish("c", "m", "e");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const BridgeStatus status = readStatus();
    const OperationCounts& counts = countsOf(status, BridgeOperation::publishNarrow);
    EXPECT_EQ(counts.calls, std::uint64_t{kThreads} * kCallsPerThread);
    EXPECT_EQ(counts.noEnvironment + counts.betweenAttempts, counts.calls);
    // The clock stands still, so only the first attempt was due.
    EXPECT_EQ(status.bindingAttempts, 1u);
    EXPECT_EQ(counts.noEnvironment, 1u);
    EXPECT_EQ(counts.reachedJava, 0u);
}

} // namespace
} // namespace velmora_bridge
