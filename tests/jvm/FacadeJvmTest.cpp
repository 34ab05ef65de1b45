// The publish and subscribe facade inside a real JVM (-Xcheck:jni) with the recording ServerPubSub
// on the class path, where a test needs more than the test kit gives: calls that meet while one of
// them is inside Java (the native hooks, the service's class lock), the channels that Java holds
// subscribed, local references, the heap and Java's live threads.
//
// The JVM is created once for the program on the main thread, which therefore counts as a thread
// attached by the application. The tests that need a fresh process are in the scenario programs;
// those that the kit serves are in FacadeTextsJvmTest.cpp, FacadeCallsJvmTest.cpp and
// FacadePendingJvmTest.cpp.

#include "BridgeJvmHarness.h"
#include "JvmTestEnvironment.h"
#include "LeftBehind.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace velmora_bridge::test {
namespace {

using namespace std::string_literals;

class FacadeInJvm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_service, nullptr) << "the JVM could not be created";
        m_env = attachedEnv();
        service().clear();
        MessageHandlerRegistry::init();
    }

    void TearDown() override {
        if (auto pending = takePendingException(m_env)) {
            ADD_FAILURE() << "Java exception left pending on the main thread: " << *pending;
        }
    }

    static const RecordingService& service() { return *g_service; }

private:
    JNIEnv* m_env = nullptr;
};

// The binding is built before the test.
class FacadeBuilt : public FacadeInJvm {
protected:
    void SetUp() override {
        FacadeInJvm::SetUp();
        JavaInterfaceToWeb::publish("build", "the binding", "");
        service().clear();
    }
};

// --- Calls that meet while one of them is inside Java -----------------------------------------

// The native hooks that Java calls into are the test's own until it ends.
class FacadeWithHooks : public FacadeBuilt {
protected:
    void TearDown() override {
        installNativeHooks({});
        FacadeBuilt::TearDown();
    }
};

constexpr std::chrono::seconds kDeadlockLimit(20);

// The counts of one operation as readBridgeStatus gives them now.
OperationCounts countsOf(BridgeOperation operation) {
    BridgeStatus status;
    readBridgeStatus(status);
    return status.operations[static_cast<std::size_t>(operation)];
}

// The fields of OperationCounts by name, so that a change of the counts reads as text.

// Each count that grew between two readings, by how much.
using CountsGrown = std::map<std::string, std::uint64_t>;

CountsGrown countsGrown(const OperationCounts& before, const OperationCounts& after) {
    CountsGrown grown;
    for (const auto& [name, field] : kOperationCountFields) {
        if (after.*field != before.*field) {
            grown[name] = after.*field - before.*field;
        }
    }
    return grown;
}

// A subscribe and then an unsubscribe of the channel whose call is under way, and what each of them
// left for lookups and counted.
struct SameChannelAttempt {
    ChannelHandlerEntry afterSubscribe{};
    CountsGrown subscribeCounts;
    ChannelHandlerEntry afterUnsubscribe{};
    CountsGrown unsubscribeCounts;
};

SameChannelAttempt attemptSameChannel(const std::string& channel, MessageHandler* handler) {
    const MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    SameChannelAttempt attempt;
    const OperationCounts subscribesBefore = countsOf(BridgeOperation::subscribe);
    JavaInterfaceToWeb::subscribe(channel, handler, false);
    attempt.subscribeCounts = countsGrown(subscribesBefore, countsOf(BridgeOperation::subscribe));
    attempt.afterSubscribe = registry->copyChannelHandler(channel);
    const OperationCounts unsubscribesBefore = countsOf(BridgeOperation::unsubscribe);
    JavaInterfaceToWeb::unsubscribe(channel);
    attempt.unsubscribeCounts =
        countsGrown(unsubscribesBefore, countsOf(BridgeOperation::unsubscribe));
    attempt.afterUnsubscribe = registry->copyChannelHandler(channel);
    return attempt;
}

struct UnderWayCase {
    const char* name;
    // Whether the call under way is an unsubscribe (the channel is subscribed first) rather than a
    // subscribe.
    bool unsubscribing;
    // What a subscribe and an unsubscribe of the same channel count while that call is inside
    // Java. Neither calls Java. A subscribe under way has only made the channel's entry, with no
    // handler yet: a second subscribe meets its claim, an unsubscribe finds nothing to remove. An
    // unsubscribe under way still has the handler in its entry, hidden from lookups: both a
    // subscribe and a second unsubscribe meet the claim that removes the handler.
    const char* subscribeOutcome;
    const char* unsubscribeOutcome;
};

const UnderWayCase kUnderWayCases[] = {
    {"subscribe", false, "channelUnderWay", "channelState"},
    {"unsubscribe", true, "channelUnderWay", "channelUnderWay"},
};

void PrintTo(const UnderWayCase& c, std::ostream* out) {
    *out << c.name;
}

class CallUnderWay : public FacadeWithHooks, public ::testing::WithParamInterface<UnderWayCase> {};

TEST_P(CallUnderWay, SameChannelReturnsAtOnceWithoutTheHandlerAndOtherChannelsGoAhead) {
    const UnderWayCase& c = GetParam();
    MessageHandler first;
    MessageHandler second;
    MessageHandler other;
    if (c.unsubscribing) {
        JavaInterfaceToWeb::subscribe("busy", &first, true);
    }
    // A registry of the host's own, which holds the same channel: the call under way in the
    // installed registry does not touch it.
    MessageHandlerRegistry hostsRegistry;
    MessageHandler hostsHandler;
    hostsRegistry.addChannelHandler("busy", &hostsHandler, true);
    std::atomic<bool> calledBack{false};
    std::optional<ChannelHandlerEntry> insideJava;
    std::optional<ChannelHandlerEntry> hostsInsideJava;
    SameChannelAttempt nested;
    SameChannelAttempt onOtherThread;
    ChannelHandlerEntry lookedUp{};
    service().setCallbackChannel("busy");
    installNativeHooks({[&](const std::string&, const std::string&) {
        // Once only: a nested Java call that should not have been made must not recurse.
        if (calledBack.exchange(true)) {
            return;
        }
        // On the thread that is inside Java's call of "busy", after Java has changed it.
        insideJava = MessageHandlerRegistry::getInstance()->copyChannelHandler("busy");
        hostsInsideJava = hostsRegistry.copyChannelHandler("busy");
        nested = attemptSameChannel("busy", &second);
        // On another thread while this one is still inside Java.
        Watchdog watchdog(kDeadlockLimit, "calls on another thread while Java's call of busy ran");
        std::thread([&] {
            onOtherThread = attemptSameChannel("busy", &second);
            JavaInterfaceToWeb::subscribe("free", &other, true);
            JavaInterfaceToWeb::publish("free", "m", "e");
            lookedUp = MessageHandlerRegistry::getInstance()->copyChannelHandler("free");
        }).join();
    }});

    const BridgeOperation outerOperation =
        c.unsubscribing ? BridgeOperation::unsubscribe : BridgeOperation::subscribe;
    const OperationCounts outerBefore = countsOf(outerOperation);
    if (c.unsubscribing) {
        JavaInterfaceToWeb::unsubscribe("busy");
    } else {
        JavaInterfaceToWeb::subscribe("busy", &first, true);
    }
    const OperationCounts outerAfter = countsOf(outerOperation);

    ASSERT_TRUE(calledBack);
    // While either call is inside Java, lookups find no handler: a subscribe has not recorded
    // one yet, and an unsubscribe hides the one it removes from the moment it claims the channel.
    ASSERT_TRUE(insideJava.has_value());
    EXPECT_EQ(insideJava->handler, nullptr);
    EXPECT_FALSE(insideJava->subscriptionFlag);
    ASSERT_TRUE(hostsInsideJava.has_value());
    EXPECT_EQ(hostsInsideJava->handler, &hostsHandler);
    EXPECT_TRUE(hostsInsideJava->subscriptionFlag);
    for (const SameChannelAttempt* attempt : {&nested, &onOtherThread}) {
        SCOPED_TRACE(attempt == &nested ? "nested in Java's call" : "on another thread");
        EXPECT_EQ(attempt->subscribeCounts, (CountsGrown{{"calls", 1}, {c.subscribeOutcome, 1}}));
        EXPECT_EQ(attempt->unsubscribeCounts,
                  (CountsGrown{{"calls", 1}, {c.unsubscribeOutcome, 1}}));
        EXPECT_EQ(attempt->afterSubscribe.handler, nullptr);
        EXPECT_EQ(attempt->afterUnsubscribe.handler, nullptr);
    }
    std::vector<RecordedCall> expected;
    if (c.unsubscribing) {
        expected = {subscribeCall(u"busy", true), unsubscribeCall(u"busy", true)};
    } else {
        expected = {subscribeCall(u"busy", true)};
    }
    expected.push_back(subscribeCall(u"free", true));
    expected.push_back(publishCall(u"free", u"m", u"e"));
    EXPECT_EQ(service().calls(), expected);
    // Of the outer operation's calls (the outer one, the nested one and the other thread's), only
    // the outer one reached Java, beside the subscribe of "free" when that operation is subscribe.
    EXPECT_EQ(outerAfter.reachedJava - outerBefore.reachedJava, c.unsubscribing ? 1u : 2u);
    if (c.unsubscribing) {
        EXPECT_EQ(&entryOf("busy"), emptyEntry());
        EXPECT_EQ(MessageHandlerRegistry::getInstance()->copyChannelHandler("busy").handler,
                  nullptr);
    } else {
        EXPECT_EQ(entryOf("busy").handler, &first);
        EXPECT_TRUE(entryOf("busy").subscriptionFlag);
    }
    EXPECT_EQ(entryOf("free").handler, &other);
    EXPECT_EQ(lookedUp.handler, &other);
    EXPECT_TRUE(lookedUp.subscriptionFlag);
}

INSTANTIATE_TEST_SUITE_P(Operations, CallUnderWay, ::testing::ValuesIn(kUnderWayCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FacadeWithHooks, DeliveryUnderTheServicesLockSubscribesWhileANativeThreadWaitsForIt) {
    // The service's subscribe takes the service's own lock. Its delivering Java thread holds that
    // lock while native code subscribes "b"; a native thread's subscribe of "a" waits for the same
    // lock inside Java at that moment.
    Watchdog watchdog(kDeadlockLimit, "the subscribes of a native thread and of the delivery");
    MessageHandler a;
    MessageHandler b;
    service().setSubscribeHoldsClassLock(true);
    installNativeHooks({[&b](const std::string& event, const std::string& channel) {
        if (event == "deliver") {
            JavaInterfaceToWeb::subscribe(channel, &b, true);
        }
    }});
    service().startDelivery("b", std::chrono::milliseconds(kDeadlockLimit));
    // The delivery waits, holding the lock, until a thread is blocked in subscribe; the native
    // thread starts once the lock is held, so that its subscribe is the one that blocks.
    std::string outcome = service().deliveryOutcome();
    for (int poll = 0; poll < 20'000 && outcome == "started"; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        outcome = service().deliveryOutcome();
    }
    ASSERT_EQ(outcome, "holding the lock");

    std::thread([&a] { JavaInterfaceToWeb::subscribe("a", &a, true); }).join();
    ASSERT_TRUE(service().joinDelivery(std::chrono::milliseconds(kDeadlockLimit)));

    EXPECT_EQ(service().deliveryOutcome(), "delivered");
    EXPECT_EQ(service().calls(),
              (std::vector<RecordedCall>{subscribeCall(u"b", true), subscribeCall(u"a", true)}));
    EXPECT_EQ(entryOf("a").handler, &a);
    EXPECT_EQ(entryOf("b").handler, &b);
}

// --- Channel names with a zero byte -------------------------------------------------------------

// One facade call of a sequence, and what it must do: the count that grows beside calls, and the
// name and flag that Java is told when that count is reachedJava.
struct NameStep {
    BridgeOperation operation;
    std::string channel;
    const char* outcome;
    std::u16string javaChannel;
    bool subscriptionFlag;
};

NameStep subscribed(std::string channel, std::u16string javaChannel, bool flag) {
    return {BridgeOperation::subscribe, std::move(channel), "reachedJava", std::move(javaChannel),
            flag};
}

NameStep unsubscribed(std::string channel, std::u16string javaChannel, bool flag) {
    return {BridgeOperation::unsubscribe, std::move(channel), "reachedJava", std::move(javaChannel),
            flag};
}

// A call that finds the channel in the other state and leaves everything as it is.
NameStep leftAlone(BridgeOperation operation, std::string channel) {
    return {operation, std::move(channel), "channelState", u"", false};
}

struct NameSequenceCase {
    const char* name;
    std::vector<NameStep> steps;
};

const NameSequenceCase kNameSequenceCases[] = {
    {"names_that_differ_after_a_zero_byte_are_one_channel",
     {subscribed("chan\0A"s, u"chan", true), leftAlone(BridgeOperation::subscribe, "chan\0B"s),
      unsubscribed("chan\0B"s, u"chan", true), subscribed("chan\0B"s, u"chan", false),
      unsubscribed("chan"s, u"chan", false)}},
    {"whole_name_then_name_with_a_zero_byte",
     {subscribed("chan", u"chan", true), leftAlone(BridgeOperation::subscribe, "chan\0X"s),
      unsubscribed("chan\0X"s, u"chan", true), leftAlone(BridgeOperation::unsubscribe, "chan")}},
    {"unsubscribe_of_a_channel_never_subscribed",
     {leftAlone(BridgeOperation::unsubscribe, "chan\0A"s), subscribed("chan\0A"s, u"chan", true),
      leftAlone(BridgeOperation::subscribe, "chan\0\0"s),
      unsubscribed("chan\0\0"s, u"chan", true)}},
    {"zero_byte_first_is_the_empty_name",
     {subscribed("\0A"s, u"", true), leftAlone(BridgeOperation::subscribe, ""),
      unsubscribed("\0"s, u"", true), leftAlone(BridgeOperation::unsubscribe, "\0A"s)}},
    {"trailing_and_repeated_zero_bytes",
     {subscribed("a\0"s, u"a", false), leftAlone(BridgeOperation::subscribe, "a\0\0b"s),
      unsubscribed("a", u"a", false), subscribed("a\0b\0c"s, u"a", true),
      unsubscribed("a\0c"s, u"a", true)}},
    {"names_without_a_zero_byte_stay_apart",
     {subscribed("chan", u"chan", true), subscribed("chanA", u"chanA", false),
      unsubscribed("chan", u"chan", true), leftAlone(BridgeOperation::unsubscribe, "chan"),
      unsubscribed("chanA", u"chanA", false)}},
};

void PrintTo(const NameSequenceCase& c, std::ostream* out) {
    *out << c.name;
}

class NameSequence : public FacadeInJvm, public ::testing::WithParamInterface<NameSequenceCase> {};

// After every call, the registry holds an entry for a name exactly when Java holds that name
// subscribed, and a lookup by that name finds the handler of the subscribe that told Java.
TEST_P(NameSequence, RegistryHoldsExactlyTheNamesJavaHolds) {
    const NameSequenceCase& c = GetParam();
    // Every name of the sequence, whole and up to its first zero byte.
    std::set<std::string> names;
    for (const NameStep& step : c.steps) {
        names.insert(step.channel);
        names.insert(step.channel.c_str());
    }
    std::vector<MessageHandler> handlers(c.steps.size());
    std::map<std::string, const MessageHandler*> toldJava;
    std::vector<RecordedCall> expectedCalls;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const NameStep& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " " +
                     describeUnits(std::u16string(step.channel.begin(), step.channel.end())));
        const OperationCounts before = countsOf(step.operation);
        if (step.operation == BridgeOperation::subscribe) {
            JavaInterfaceToWeb::subscribe(step.channel, &handlers[i], step.subscriptionFlag);
        } else {
            JavaInterfaceToWeb::unsubscribe(step.channel);
        }
        EXPECT_EQ(countsGrown(before, countsOf(step.operation)),
                  (CountsGrown{{"calls", 1}, {step.outcome, 1}}));
        if (std::string(step.outcome) == "reachedJava") {
            const std::string javaName(step.javaChannel.begin(), step.javaChannel.end());
            if (step.operation == BridgeOperation::subscribe) {
                expectedCalls.push_back(subscribeCall(step.javaChannel, step.subscriptionFlag));
                toldJava[javaName] = &handlers[i];
            } else {
                expectedCalls.push_back(unsubscribeCall(step.javaChannel, step.subscriptionFlag));
                toldJava.erase(javaName);
            }
        }
        ASSERT_EQ(service().calls(), expectedCalls);

        const std::vector<std::string> javaHolds = service().subscribedChannels();
        for (const std::string& name : names) {
            SCOPED_TRACE(describeUnits(std::u16string(name.begin(), name.end())));
            const bool javaHoldsName =
                std::find(javaHolds.begin(), javaHolds.end(), name) != javaHolds.end();
            EXPECT_EQ(javaHoldsName, toldJava.count(name) == 1);
            EXPECT_EQ(&entryOf(name) != emptyEntry(), javaHoldsName);
            const ChannelHandlerEntry found =
                MessageHandlerRegistry::getInstance()->copyChannelHandler(name);
            const auto told = toldJava.find(name);
            EXPECT_EQ(found.handler, told == toldJava.end() ? nullptr : told->second);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, NameSequence, ::testing::ValuesIn(kNameSequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Threads -----------------------------------------------------------------------------------

TEST_F(FacadeInJvm, EveryOperationOnOneThreadFreesItsLocalReferences) {
    // A thread that the bridge attached never returns to Java, so a local reference that a call
    // leaves behind stays until the thread ends, and -Xcheck:jni reports the frame as soon as it
    // holds more than 32. Each half below repeats its calls more often than that: first with every
    // publish and unsubscribe raising in Java, then with none raising.
    constexpr int kRoundsPerHalf = 50;
    MessageHandler handler;
    service().failNextCalls("publish", 2 * kRoundsPerHalf);
    service().failNextCalls("unsubscribe", kRoundsPerHalf);
    std::thread([&handler] {
        for (int i = 0; i < 2 * kRoundsPerHalf; ++i) {
            JavaInterfaceToWeb::publish("refs", "narrow", "e");
            JavaInterfaceToWeb::publish("refs", u"utf16", "e");
            JavaInterfaceToWeb::subscribe("refs", &handler, true);
            JavaInterfaceToWeb::unsubscribe("refs");
        }
    }).join();

    std::vector<RecordedCall> calls = service().calls();
    ASSERT_EQ(calls.size(), std::size_t{4 * 2 * kRoundsPerHalf});
    EXPECT_EQ(calls.back(), unsubscribeCall(u"refs", true));
    EXPECT_EQ(&entryOf("refs"), emptyEntry());
}

// Publishes on one new native thread; after the loop the thread stays alive (and attached) until
// release() so that whatever it might have leaked is still reachable when the heap is measured.
class LoopThread {
public:
    explicit LoopThread(long count)
        : m_thread([this, count] {
              for (long i = 0; i < count; ++i) {
                  if (i % 2 == 0) {
                      JavaInterfaceToWeb::publish("loop", "message \xc3\xa9", "extra");
                  } else {
                      JavaInterfaceToWeb::publish("loop", u"message \u00e9", "extra");
                  }
              }
              std::unique_lock<std::mutex> lock(m_mutex);
              m_done = true;
              m_changed.notify_all();
              m_changed.wait(lock, [this] { return m_released; });
          }) {}

    ~LoopThread() {
        release();
        m_thread.join();
    }

    void waitUntilDone() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_done; });
    }

    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_released = false;
    std::thread m_thread;
};

TEST_F(FacadeInJvm, LongPublishLoopOnOneThreadKeepsLocalReferencesAndHeapFlat) {
    // -Xcheck:jni reports "WARNING: JNI local refs" as soon as the thread's frame grows past its
    // capacity, which fails the test through CTest; the heap figure catches references that some
    // other frame keeps alive.
    constexpr long kPublishes = 1'000'000;
    constexpr jlong kHeapGrowthBound = 16 * 1024 * 1024;
    service().setRecording(false);
    JavaInterfaceToWeb::publish("loop", "warm-up", "extra");
    jlong callsBefore = service().totalCalls();
    jlong heapBefore = service().heapUsedAfterGc();

    LoopThread loop(kPublishes);
    loop.waitUntilDone();
    jlong heapAfter = service().heapUsedAfterGc();
    loop.release();

    EXPECT_EQ(service().totalCalls() - callsBefore, kPublishes);
    EXPECT_LT(heapAfter - heapBefore, kHeapGrowthBound)
        << "heap in use went from " << heapBefore << " to " << heapAfter << " bytes";
}

TEST_F(FacadeInJvm, ShortLivedThreadsAreDetachedWhenTheyEnd) {
    constexpr int kWaves = 10;
    constexpr int kThreadsPerWave = 10;
    const int threadsBefore = service().liveThreadCount();

    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreadsPerWave; ++t) {
            threads.emplace_back([] { JavaInterfaceToWeb::publish("short", "lived", ""); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // Each native thread was a Java thread of its own while it published.
    std::vector<jlong> ids = service().callThreadIds();
    EXPECT_EQ(ids.size(), std::size_t{kWaves * kThreadsPerWave});
    EXPECT_EQ(std::set<jlong>(ids.begin(), ids.end()).size(), ids.size());

    // A joined thread has run its exit-time detach; the JVM may take a moment to retire the
    // thread object, so wait for the count rather than read it once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int threadsAfter = service().liveThreadCount();
    while (threadsAfter != threadsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        threadsAfter = service().liveThreadCount();
    }
    EXPECT_EQ(threadsAfter, threadsBefore) << "live Java threads:\n" << service().liveThreadNames();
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
