// Subscription handles inside a real JVM with -Xcheck:jni, whose facade subscribe and unsubscribe
// reach the recording jar's service: once close() has returned the delivery library never calls
// the handler again (many threads delivering while handles open and close and each handler is
// deleted right after its close), a close from inside the handler's own call, two closes at once,
// a close with a deadline, a close that waits for no other handler, handles that did not take
// their channel and why, handles that run out of memory while they are made, and close with work
// posted to an executor. Each test runs in a process of its own (CTest's discovery), whose main
// thread creates the JVM and stays attached; the handles open and close there.
//
// The lifetime stress runs 20,000 cycles by default; VELMORA_BRIDGE_FULL_STRESS=1 in the
// environment runs the full 100,000.

#include "DeliveryProbe.h"
#include "JniTestSupport.h"
#include "ReplacedAllocation.h"
#include "StartLine.h"
#include "Watchdog.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/delivery/Executor.h>
#include <velmora_bridge/delivery/Subscription.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge::test_support {

namespace {
// How many more allocations on this thread succeed before one fails; below zero, none fails.
thread_local long t_allocationsBeforeFailure = -1;
thread_local bool t_allocationFailed = false;
} // namespace

bool beforeAllocation(AllocationForm) noexcept {
    if (t_allocationsBeforeFailure < 0) {
        return false;
    }
    if (t_allocationsBeforeFailure-- > 0) {
        return false;
    }
    t_allocationFailed = true;
    return true;
}

void beforeRelease(void*) noexcept {}

// For the object's life, the allocation after `succeeding` more on the calling thread fails, once.
class FailingAllocation {
public:
    explicit FailingAllocation(long succeeding) {
        t_allocationFailed = false;
        t_allocationsBeforeFailure = succeeding;
    }
    ~FailingAllocation() { t_allocationsBeforeFailure = -1; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    static bool failed() { return t_allocationFailed; }
};

} // namespace velmora_bridge::test_support

namespace velmora_bridge::test {
namespace {

using delivery::Outcome;
using delivery::SubscribeState;
using delivery::Subscription;

class SubscriptionEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        test_support::createCheckedJvm(
            {std::string("-Djava.class.path=") + VELMORA_BRIDGE_RECORDING_JAR, "-Xmx1g",
             "-XX:+UseSerialGC"});
        delivery::setHandlerCall(callOnMessage);
    }
};
::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SubscriptionEnvironment);

bool fullStress() {
    const char* full = std::getenv("VELMORA_BRIDGE_FULL_STRESS");
    return full != nullptr && std::string(full) == "1";
}

// Whether a handler's close has returned, kept outside the handler so that it can still be read
// after the handler is deleted.
struct Closing {
    std::atomic<bool> returned{false};
};
std::atomic<long> g_callsAfterClose{0};

class WatchedHandler : public MessageHandler {
public:
    explicit WatchedHandler(Closing& closing) : m_closing(closing) {}
    void onMessage(const std::string&, const std::string&) override {
        if (m_closing.returned.load()) {
            g_callsAfterClose.fetch_add(1);
        }
        m_calls.fetch_add(1);
    }

private:
    Closing& m_closing;
    std::atomic<long> m_calls{0};
};

std::string channelName(int channel) {
    return "lifetime/" + std::to_string(channel);
}

// 8 threads deliver on 16 channels while the main thread opens a handle on a channel, closes it,
// and deletes its handler at once. No call comes after a close returned (and none touches a
// deleted handler: ASan).
TEST(DeliverySubscriptionJvm, NoHandlerIsCalledAfterItsCloseReturned) {
    constexpr int kThreads = 8;
    constexpr int kChannels = 16;
    const int cycles = fullStress() ? 100000 : 20000;
    std::vector<std::unique_ptr<Closing>> closings;
    closings.reserve(static_cast<std::size_t>(cycles));
    std::atomic<bool> done{false};
    StartLine start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            for (long i = 0; !done.load(); ++i) {
                delivery::deliver(channelName(static_cast<int>((t + i) % kChannels)), "m");
            }
        });
    }
    start.arriveAndWait();
    int subscribed = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        closings.push_back(std::make_unique<Closing>());
        auto* handler = new WatchedHandler(*closings.back());
        {
            Subscription handle(channelName(cycle % kChannels), handler, true);
            subscribed += handle ? 1 : 0;
            handle.close();
        }
        closings.back()->returned.store(true);
        delete handler;
    }
    done.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(subscribed, cycles);
    EXPECT_EQ(g_callsAfterClose.load(), 0);
}

// A handler that closes its own handle from inside its call.
class SelfClosingHandler : public MessageHandler {
public:
    void onMessage(const std::string&, const std::string&) override {
        handle.close();
        closedInside = handle.state() == SubscribeState::closed;
    }
    Subscription handle;
    bool closedInside = false;
};

// 10,000 closes from inside the handler's own call, on the delivering thread: none waits for
// itself, and the handler is not called again. A close that waits for the call it is made from
// never returns; the watchdog fails the test then, in seconds rather than at CTest's timeout.
TEST(DeliverySubscriptionJvm, ACloseFromInsideItsOwnHandlerDoesNotWaitForItself) {
    const Watchdog watchdog(std::chrono::seconds(20),
                            "the closes from inside their own handler's call");
    for (int i = 0; i < 10000; ++i) {
        SelfClosingHandler handler;
        handler.handle = Subscription("self", &handler, true);
        ASSERT_TRUE(handler.handle) << delivery::subscribeStateName(handler.handle.state());
        ASSERT_EQ(delivery::deliver("self", "m").outcome, Outcome::delivered);
        ASSERT_TRUE(handler.closedInside);
        ASSERT_EQ(delivery::deliver("self", "m").outcome, Outcome::noHandler);
    }
}

// A handler that waits inside its call until it is let go.
class HeldHandler : public MessageHandler {
public:
    void onMessage(const std::string&, const std::string&) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_inside = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_letGo; });
        m_inside = false;
        m_left = true;
    }
    void waitUntilInside() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_inside; });
    }
    void letGo() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_letGo = true;
        m_changed.notify_all();
    }
    bool left() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_left;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_letGo = false;
    bool m_left = false;
};

// A close waits for a call inside the handler on another thread; one with a deadline says it was
// not left in time, and no call starts after it all the same.
TEST(DeliverySubscriptionJvm, ACloseWaitsForACallInsideAndOneWithADeadlineSaysWhetherItWasLeft) {
    HeldHandler handler;
    Subscription handle("held", &handler, true);
    ASSERT_TRUE(handle);
    std::thread delivering([] { delivery::deliver("held", "m"); });
    handler.waitUntilInside();
    EXPECT_FALSE(handle.closeWithin(std::chrono::milliseconds(50)));
    EXPECT_EQ(handle.state(), SubscribeState::closed);
    EXPECT_EQ(delivery::deliver("held", "m").outcome, Outcome::noHandler);
    std::thread letGo([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handler.letGo();
    });
    handle.close();
    EXPECT_TRUE(handler.left());
    EXPECT_TRUE(handle.closeWithin(std::chrono::milliseconds(0)));
    letGo.join();
    delivering.join();
}

// A close waits only for its own handler: a call held inside another handle's handler on another
// thread, or inside a handler subscribed without a handle, does not hold it up.
TEST(DeliverySubscriptionJvm, ACloseDoesNotWaitForTheCallsOfOtherHandlers) {
    HeldHandler held;
    HeldHandler plainHeld;
    Subscription heldHandle("held/other", &held, true);
    ASSERT_TRUE(heldHandle);
    JavaInterfaceToWeb::subscribe("held/plain", &plainHeld, true);
    std::thread first([] { delivery::deliver("held/other", "m"); });
    std::thread second([] { delivery::deliver("held/plain", "m"); });
    held.waitUntilInside();
    plainHeld.waitUntilInside();
    RecordingHandler handler;
    for (int i = 0; i < 3; ++i) {
        Subscription handle("held/mine", &handler, true);
        ASSERT_TRUE(handle);
        EXPECT_EQ(delivery::deliver("held/mine", "m").outcome, Outcome::delivered);
        if (!handle.closeWithin(std::chrono::seconds(5))) {
            ADD_FAILURE() << "the close waited for other handlers' calls";
            // So that the handle's destructor does not wait for them for ever.
            held.letGo();
            plainHeld.letGo();
        }
    }
    held.letGo();
    plainHeld.letGo();
    first.join();
    second.join();
    JavaInterfaceToWeb::unsubscribe("held/plain");
}

// Two closes of one handle at once both return only once the call inside has left.
TEST(DeliverySubscriptionJvm, TwoClosesAtOnceBothReturnOnlyOnceTheCallInsideHasLeft) {
    HeldHandler handler;
    Subscription handle("twice", &handler, true);
    ASSERT_TRUE(handle);
    std::thread delivering([] { delivery::deliver("twice", "m"); });
    handler.waitUntilInside();
    std::atomic<int> returnedWhileInside{0};
    std::vector<std::thread> closers;
    for (int i = 0; i < 2; ++i) {
        closers.emplace_back([&] {
            test_support::runOnApplicationThread("closer", [&](JNIEnv*) {
                handle.close();
                returnedWhileInside.fetch_add(handler.left() ? 0 : 1);
            });
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler.letGo();
    for (std::thread& closer : closers) {
        closer.join();
    }
    delivering.join();
    EXPECT_EQ(returnedWhileInside.load(), 0);
}

// A handle whose subscribe did not take the channel says so and leaves the channel's holder
// subscribed when it closes.
TEST(DeliverySubscriptionJvm, AHandleThatDidNotTakeItsChannelSaysSoAndDoesNothingOnClose) {
    RecordingHandler holder;
    RecordingHandler other;
    Subscription first("taken", &holder, true);
    ASSERT_TRUE(first);
    {
        Subscription second("taken", &other, true);
        EXPECT_EQ(second.state(), SubscribeState::channelTaken);
        EXPECT_FALSE(second);
        second.close();
    }
    EXPECT_EQ(delivery::deliver("taken", "m").outcome, Outcome::delivered);
    EXPECT_EQ(holder.count(), 1);
    EXPECT_EQ(other.count(), 0);
    const Subscription none("none", nullptr, true);
    EXPECT_EQ(none.state(), SubscribeState::refused);
    const Subscription empty;
    EXPECT_EQ(empty.state(), SubscribeState::closed);
}

// A handle whose Java subscribe threw says notRecorded, leaves the exception pending for the
// caller as the facade does, and unsubscribes nothing when it closes.
TEST(DeliverySubscriptionJvm, AHandleWhoseJavaSubscribeThrewSaysNotRecorded) {
    JNIEnv* env = test_support::attachedEnv();
    {
        test_support::LocalFrame frame(env);
        jclass service = env->FindClass("com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub");
        ASSERT_NE(service, nullptr);
        jmethodID failNext =
            env->GetStaticMethodID(service, "failNextCall", "(Ljava/lang/String;)V");
        ASSERT_NE(failNext, nullptr);
        env->CallStaticVoidMethod(service, failNext, env->NewStringUTF("subscribe"));
        test_support::throwIfJavaException(env, "ServerPubSub.failNextCall");
    }
    RecordingHandler handler;
    {
        Subscription handle("javaThrew", &handler, true);
        EXPECT_EQ(handle.state(), SubscribeState::notRecorded);
        EXPECT_EQ(handle.notRecordedCause(), delivery::NotRecordedCause::javaException)
            << delivery::notRecordedCauseName(handle.notRecordedCause());
        EXPECT_TRUE(test_support::takePendingException(env).has_value());
    }
    EXPECT_EQ(MessageHandlerRegistry::getInstance()->copyChannelHandler("javaThrew").handler,
              nullptr);
    EXPECT_EQ(delivery::deliver("javaThrew", "m").outcome, Outcome::noHandler);
}

// A handle made while another handle's subscribe of the channel is under way in Java (delayed
// there) says the channel is taken, not that its subscribe failed; the first handle takes it.
TEST(DeliverySubscriptionJvm, AHandleMadeWhileAnotherSubscribeIsUnderWaySaysChannelTaken) {
    JNIEnv* env = test_support::attachedEnv();
    jclass service = nullptr;
    jmethodID delayCalls = nullptr;
    {
        service = static_cast<jclass>(env->NewGlobalRef(
            env->FindClass("com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub")));
        ASSERT_NE(service, nullptr);
        delayCalls = env->GetStaticMethodID(service, "delayCalls",
                                            "(Ljava/lang/String;JLjava/lang/String;)V");
        ASSERT_NE(delayCalls, nullptr);
    }
    const auto delaySubscribe = [&](long long millis) {
        test_support::LocalFrame frame(env);
        env->CallStaticVoidMethod(service, delayCalls, env->NewStringUTF("subscribe"),
                                  static_cast<jlong>(millis), env->NewStringUTF("underWay"));
        test_support::throwIfJavaException(env, "ServerPubSub.delayCalls");
    };
    delaySubscribe(2000);
    RecordingHandler first;
    RecordingHandler second;
    std::atomic<bool> firstReturned{false};
    SubscribeState firstState = SubscribeState::refused;
    std::thread subscribing([&] {
        test_support::runOnApplicationThread("first", [&](JNIEnv*) {
            const Subscription handle("underWay", &first, true);
            firstState = handle.state();
            firstReturned.store(true);
        });
    });
    // The first subscribe is under way once Java holds the channel's call; its handler is not
    // recorded before Java's subscribe returns.
    BridgeStatus status;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        readBridgeStatus(status);
    } while (status.operations[static_cast<int>(BridgeOperation::subscribe)].calls < 1 &&
             !firstReturned.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        const Subscription handle("underWay", &second, true);
        EXPECT_FALSE(firstReturned.load());
        EXPECT_EQ(handle.state(), SubscribeState::channelTaken)
            << delivery::subscribeStateName(handle.state());
        EXPECT_EQ(handle.notRecordedCause(), delivery::NotRecordedCause::none);
    }
    delaySubscribe(0);
    subscribing.join();
    EXPECT_EQ(firstState, SubscribeState::subscribed);
    env->DeleteGlobalRef(service);
}

// Each allocation that making a handle does fails in turn, until one making allocates nothing
// that fails: a handle that could not be made says so, leaves no handle counted open (deliveries
// keep the path without handles) and no handler recorded, and the next handle works.
TEST(DeliverySubscriptionJvm, AHandleThatRanOutOfMemoryLeavesNothingOpenBehind) {
    JNIEnv* env = test_support::attachedEnv();
    RecordingHandler handler;
    const std::string channel = "memory/a-channel-name-longer-than-a-short-string";
    bool failed = true;
    for (long succeeding = 0; failed; ++succeeding) {
        std::optional<Subscription> handle;
        {
            const test_support::FailingAllocation failing(succeeding);
            handle.emplace(channel, &handler, true);
            failed = test_support::FailingAllocation::failed();
        }
        const SubscribeState state = handle->state();
        EXPECT_FALSE(test_support::takePendingException(env).has_value()) << succeeding;
        if (state == SubscribeState::subscribed) {
            EXPECT_EQ(deliveryStatus().openSubscriptions, 1u) << succeeding;
            EXPECT_EQ(delivery::deliver(channel, "m").outcome, Outcome::delivered) << succeeding;
        } else {
            EXPECT_TRUE(failed) << succeeding;
            EXPECT_EQ(state, SubscribeState::refused) << succeeding;
            EXPECT_EQ(deliveryStatus().openSubscriptions, 0u) << succeeding;
            EXPECT_EQ(delivery::deliver(channel, "m").outcome, Outcome::noHandler) << succeeding;
        }
        handle.reset();
        EXPECT_EQ(deliveryStatus().openSubscriptions, 0u) << succeeding;
        EXPECT_EQ(MessageHandlerRegistry::getInstance()->copyChannelHandler(channel).handler,
                  nullptr)
            << succeeding;
        ASSERT_LT(succeeding, 1000);
    }
    Subscription last(channel, &handler, true);
    EXPECT_TRUE(last);
    EXPECT_EQ(delivery::deliver(channel, "m").outcome, Outcome::delivered);
}

// Messages posted to an executor and not started when the handle closes are skipped and counted.
TEST(DeliverySubscriptionJvm, PostedMessagesNotStartedAreSkippedAfterCloseAndCounted) {
    std::deque<delivery::Task> tasks;
    delivery::setExecutor({[&](delivery::Task task) {
                               tasks.push_back(std::move(task));
                               return true;
                           },
                           1000, 1 << 20, delivery::WhenFull::refuseNewest});
    RecordingHandler handler;
    const delivery::DeliveryStatus before = deliveryStatus();
    {
        Subscription handle("posted", &handler, true);
        ASSERT_TRUE(handle);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(delivery::deliver("posted", "m").outcome, Outcome::posted);
        }
        handle.close();
    }
    for (delivery::Task& task : tasks) {
        task();
    }
    delivery::setExecutor({});
    const delivery::DeliveryCounts counts = countsSince(before);
    EXPECT_EQ(counts.posted, 5u);
    EXPECT_EQ(counts.skippedAfterClose, 5u);
    EXPECT_EQ(handler.count(), 0);
}

} // namespace
} // namespace velmora_bridge::test
