// The publisher's once-per-process scenarios inside a real JVM with -Xcheck:jni: the process exits
// while producers publish into full queues (and callers wait for room), or while the publisher's
// thread is inside Java; a stop during DestroyJavaVM and a publisher after it; messages before the
// JVM exists and after it is created. Each runs in a fresh process; most give their verdict after
// every exit handler has run, and the launcher then also requires a clean exit.
//
// Nothing here waits for a while in the hope that something happened meanwhile: the service holds
// the publisher's thread inside Java for as long as a scenario needs it there (so that a queue is
// known to be full, or a message known to be inside Java, when the process exits or the JVM goes),
// and every wait is for a condition that the scenario then relies on.

#include "SequenceService.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/publisher/Publisher.h>

#include <JniTestSupport.h>
#include <LateExitCheck.h>
#include <ScenarioLauncher.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Never destroyed: their producers are still publishing when the process exits, and the service
// is asked at exit what reached it.
SequenceService* g_service = nullptr;
Publisher* g_refusing = nullptr;
Publisher* g_waiting = nullptr;

constexpr std::size_t kSmallQueue = 8;
constexpr int kProducersEach = 4;

// What the waiting publisher's producers were told, so that the callers waiting for room can be
// told from those whose message was queued after waiting but whose call has not returned yet.
struct WaitingProducers {
    std::atomic<std::uint64_t> returned{0};
    std::atomic<std::uint64_t> queuedAfterWaiting{0};
};
WaitingProducers* g_waitingProducers = new WaitingProducers;

// The counts of each publisher once its queue was full with its thread held inside Java, just
// before the exit; then right after the publishers' exit handler closed them, and once their
// threads had come back from Java.
PublisherCounts g_full[2];
PublisherCounts g_closed[2];
PublisherCounts g_back[2];

void waitFor(const char* what, const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            test_support::failScenario(__FILE__, __LINE__, std::string("never came: ") + what);
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Registered with atexit before the first publisher is made, so that it runs after the
// publishers' own exit handler has closed them: the thread of each is still held inside Java
// (the close never waits for it). Then the hold is let go: the thread finishes its call, counts
// it handed over and starts no other one.
void afterTheClose(Publisher* const (&publishers)[2], int count) {
    for (int i = 0; i < count; ++i) {
        g_closed[i] = countsOf(*publishers[i]);
        const PublisherCounts& closed = g_closed[i];
        const PublisherCounts& full = g_full[i];
        SCENARIO_CHECK(closed.state == PublisherState::closedForExit);
        SCENARIO_CHECK(countsAddUp(closed));
        SCENARIO_CHECK(closed.queued == 0);
        // The full queue was dropped, and the rest of the thread's batch but the messages it had
        // claimed for the facade: the one inside Java and those handed over before it.
        SCENARIO_CHECK(closed.droppedAtStop >= full.queued);
        SCENARIO_CHECK(closed.droppedAtStop + closed.beingHandedOver ==
                       full.queued + full.beingHandedOver);
        SCENARIO_CHECK(closed.beingHandedOver >= 1);
        SCENARIO_CHECK(closed.handedOver == full.handedOver);
    }
    // The facade counts every call, also one that does nothing once the bridge has closed for
    // the exit; the service would not see those.
    const std::uint64_t facadeCalls = facadePublishes().calls;
    g_service->setHolding(false);
    for (int i = 0; i < count; ++i) {
        waitFor("the thread back from Java",
                [&] { return countsOf(*publishers[i]).beingHandedOver == 0; });
        g_back[i] = countsOf(*publishers[i]);
        SCENARIO_CHECK(countsAddUp(g_back[i]));
        SCENARIO_CHECK(g_back[i].handedOver ==
                       g_closed[i].handedOver + g_closed[i].beingHandedOver);
        SCENARIO_CHECK(g_back[i].droppedAtStop == g_closed[i].droppedAtStop);
        SCENARIO_CHECK(g_back[i].queued == 0);
    }
    // No facade call started after the close.
    SCENARIO_CHECK(facadePublishes().calls == facadeCalls);
}

// At the very end: nothing moved since the threads came back, and a publish is refused.
void nothingMovedSince(Publisher* const (&publishers)[2], int count) {
    for (int i = 0; i < count; ++i) {
        const PublisherCounts last = countsOf(*publishers[i]);
        SCENARIO_CHECK(countsAddUp(last));
        SCENARIO_CHECK(last.state == PublisherState::closedForExit);
        SCENARIO_CHECK(last.handedOver == g_back[i].handedOver);
        SCENARIO_CHECK(last.beingHandedOver == 0);
        SCENARIO_CHECK(last.droppedAtStop == g_back[i].droppedAtStop);
        SCENARIO_CHECK(publishers[i]->publish("late", message(0, 0), "") ==
                       Published::refusedStopped);
    }
}

void startProducers(Publisher& publisher, const char* prefix, int firstProducer,
                    WaitingProducers* told) {
    for (int producer = firstProducer; producer < firstProducer + kProducersEach; ++producer) {
        std::thread([&publisher, prefix, producer, told] {
            const std::string channel = prefix + std::to_string(producer);
            for (std::int64_t sequence = 0;; ++sequence) {
                const Published result =
                    publisher.publish(channel, message(producer, sequence), "");
                if (told != nullptr) {
                    if (result == Published::queuedAfterWaiting) {
                        told->queuedAfterWaiting.fetch_add(1);
                    }
                    told->returned.fetch_add(1);
                }
            }
        }).detach();
    }
}

// With the waiting publisher's queue full and its thread held, no caller can be queued any more:
// once every call decided has returned, the calls that waited and were neither refused nor queued
// are waiting now, and stay so until the exit.
bool allWaitingForRoom(const Publisher& publisher) {
    const PublisherCounts counts = countsOf(publisher);
    if (counts.queued != kSmallQueue || g_waitingProducers->returned.load() != counts.handedIn) {
        return false;
    }
    const std::uint64_t waitingNow = counts.waitedForRoom - counts.refusedAfterWaiting -
                                     g_waitingProducers->queuedAfterWaiting.load();
    return waitingNow == kProducersEach;
}

void checkAfterTheCloseOfFullQueues() {
    Publisher* const publishers[2] = {g_refusing, g_waiting};
    afterTheClose(publishers, 2);
    // Every caller waiting for room at the close was refused then, and none waited after it.
    waitFor("the waiting callers refused", [] {
        return countsOf(*g_waiting).refusedAfterWaiting ==
               g_full[1].refusedAfterWaiting + kProducersEach;
    });
}

void exitWhileProducersPublishIntoFullQueues() {
    startJvm();
    g_service = new SequenceService();
    g_service->reset("velmora-publisher");
    g_service->setDelayMillis(1);
    SCENARIO_CHECK(std::atexit(&checkAfterTheCloseOfFullQueues) == 0);
    PublisherSettings refusing;
    refusing.maxMessages = kSmallQueue;
    g_refusing = new Publisher(refusing);
    PublisherSettings waiting;
    waiting.maxMessages = kSmallQueue;
    waiting.whenFull = WhenFull::waitForRoom;
    // Longer than the scenario may run: a caller that the close did not wake would never return.
    waiting.waitForRoomAtMost = 600s;
    waiting.threadName = "velmora-publisher-waiting";
    g_waiting = new Publisher(waiting);
    startProducers(*g_refusing, "refusing/", 0, nullptr);
    startProducers(*g_waiting, "waiting/", kProducersEach, g_waitingProducers);
    // Both threads hand messages over while their queues fill, and callers wait for room.
    waitFor("both queues busy", [] {
        const PublisherCounts refusingNow = countsOf(*g_refusing);
        const PublisherCounts waitingNow = countsOf(*g_waiting);
        return refusingNow.refusedFull > 0 && refusingNow.handedOver >= 10 &&
               waitingNow.waitedForRoom >= kProducersEach && waitingNow.handedOver >= 10;
    });
    // Then both threads are held inside Java, so that the queues stay full until the exit.
    g_service->setHolding(true);
    SCENARIO_CHECK(g_service->awaitHeld(2, 60s));
    waitFor("the refusing queue full", [] { return countsOf(*g_refusing).queued == kSmallQueue; });
    waitFor("every waiting producer waiting for room",
            [] { return allWaitingForRoom(*g_waiting); });
    g_full[0] = countsOf(*g_refusing);
    g_full[1] = countsOf(*g_waiting);
    SCENARIO_CHECK(g_full[0].queued == kSmallQueue && g_full[1].queued == kSmallQueue);
    test_support::setLateExitCheck([] {
        Publisher* const publishers[2] = {g_refusing, g_waiting};
        nothingMovedSince(publishers, 2);
        SCENARIO_CHECK(countsOf(*g_waiting).refusedAfterWaiting ==
                       g_full[1].refusedAfterWaiting + kProducersEach);
        test_support::passScenario();
    });
    std::exit(0);
}

void checkAfterTheCloseWithThreadInsideJava() {
    Publisher* const publishers[2] = {g_refusing, nullptr};
    afterTheClose(publishers, 1);
    // The message in the thread's hand was the only one to reach the facade.
    SCENARIO_CHECK(g_closed[0].beingHandedOver == 1);
    SCENARIO_CHECK(g_closed[0].handedOver == 0);
    SCENARIO_CHECK(g_closed[0].droppedAtStop == 4);
    SCENARIO_CHECK(g_back[0].handedOver == 1);
    SCENARIO_CHECK(g_service->received() == 1);
}

void exitWithThreadInsideJava() {
    startJvm();
    g_service = new SequenceService();
    g_service->reset("velmora-publisher");
    g_service->setHolding(true);
    SCENARIO_CHECK(std::atexit(&checkAfterTheCloseWithThreadInsideJava) == 0);
    g_refusing = new Publisher();
    for (int i = 0; i < 5; ++i) {
        SCENARIO_CHECK(g_refusing->publish("inside", message(0, i), "") == Published::queued);
    }
    // Held inside the service's publish: taken in a batch is not yet inside Java.
    SCENARIO_CHECK(g_service->awaitHeld(1, 60s));
    g_full[0] = countsOf(*g_refusing);
    test_support::setLateExitCheck([] {
        Publisher* const publishers[2] = {g_refusing, nullptr};
        nothingMovedSince(publishers, 1);
        test_support::passScenario();
    });
    std::exit(0);
}

// The shutdown hook's native method, on a Java thread while DestroyJavaVM runs the hooks: it lets
// the stop begin, and holds DestroyJavaVM there until the stop has returned.
struct DestroyLatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool destroying = false;
    bool stopped = false;
};
DestroyLatch* g_destroyLatch = new DestroyLatch;

void duringShutdown(JNIEnv*, jclass) {
    std::unique_lock<std::mutex> lock(g_destroyLatch->mutex);
    g_destroyLatch->destroying = true;
    g_destroyLatch->changed.notify_all();
    g_destroyLatch->changed.wait(lock, [] { return g_destroyLatch->stopped; });
}

// A stop on another thread while DestroyJavaVM runs and the publisher's thread is inside Java:
// the stop keeps its deadline. A publisher made after DestroyJavaVM hands its messages to the
// facade, which counts them as finding no environment.
void stopDuringDestroyJavaVm() {
    JavaVM* vm = startJvm();
    SequenceService* service = new SequenceService();
    service->reset("velmora-publisher");
    service->callDuringShutdown(&duringShutdown);
    auto* publisher = new Publisher();
    SCENARIO_CHECK(publisher->publish("destroy", message(0, 0), "") == Published::queued);
    SCENARIO_CHECK(publisher->flush(30s) == Flushed::done);
    // Held inside Java from the next message on, for good: the JVM goes while it is there.
    service->setHolding(true);
    SCENARIO_CHECK(publisher->publish("destroy", message(0, 1), "") == Published::queued);
    SCENARIO_CHECK(publisher->publish("destroy", message(0, 2), "") == Published::queued);
    SCENARIO_CHECK(service->awaitHeld(1, 60s));
    Flushed stopResult = Flushed::done;
    std::chrono::steady_clock::duration stopTook{};
    std::thread stopper([&] {
        std::unique_lock<std::mutex> lock(g_destroyLatch->mutex);
        g_destroyLatch->changed.wait(lock, [] { return g_destroyLatch->destroying; });
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        stopResult = publisher->stop(1000ms);
        stopTook = std::chrono::steady_clock::now() - start;
        lock.lock();
        g_destroyLatch->stopped = true;
        g_destroyLatch->changed.notify_all();
    });
    // The service's global reference goes with the JVM.
    SCENARIO_CHECK(vm->DestroyJavaVM() == JNI_OK);
    stopper.join();
    SCENARIO_CHECK(stopResult == Flushed::deadlinePassed);
    // It waited for the flush up to its deadline, not for the thread, which is still inside Java.
    SCENARIO_CHECK(stopTook >= 1000ms);
    SCENARIO_CHECK(stopTook < 6s);
    const PublisherCounts counts = countsOf(*publisher);
    SCENARIO_CHECK(counts.state == PublisherState::stoppedThreadInside);
    SCENARIO_CHECK(counts.droppedAtStop == 1);
    SCENARIO_CHECK(counts.beingHandedOver == 1);
    SCENARIO_CHECK(countsAddUp(counts));
    SCENARIO_CHECK(publisher->publish("destroy", message(0, 3), "") == Published::refusedStopped);

    BridgeStatus before;
    readBridgeStatus(before);
    {
        Publisher after;
        for (int i = 0; i < 10; ++i) {
            SCENARIO_CHECK(after.publish("after", message(1, i), "") == Published::queued);
        }
        SCENARIO_CHECK(after.flush(30s) == Flushed::done);
        SCENARIO_CHECK(countsOf(after).handedOver == 10);
    }
    BridgeStatus now;
    readBridgeStatus(now);
    const auto& narrowNow = now.operations[static_cast<int>(BridgeOperation::publishNarrow)];
    const auto& narrowBefore = before.operations[static_cast<int>(BridgeOperation::publishNarrow)];
    SCENARIO_CHECK(narrowNow.noEnvironment - narrowBefore.noEnvironment == 10);
    SCENARIO_CHECK(narrowNow.reachedJava == narrowBefore.reachedJava);
    SCENARIO_CHECK(now.binding == BindingState::jvmDestroyed);
    test_support::passScenario();
}

// Messages before the process has a JVM are handed to the facade, which does nothing with them;
// once the JVM runs, the next messages reach the service, on the thread the publisher attached
// under its own name.
void jvmCreatedAfterTheFirstMessages() {
    Publisher publisher;
    for (int i = 0; i < 10; ++i) {
        SCENARIO_CHECK(publisher.publish("early", message(0, i), "") == Published::queued);
    }
    SCENARIO_CHECK(publisher.flush(30s) == Flushed::done);
    SCENARIO_CHECK(countsOf(publisher).handedOver == 10);
    startJvm();
    SequenceService service;
    service.reset("velmora-publisher");
    for (int i = 10; i < 20; ++i) {
        SCENARIO_CHECK(publisher.publish("early", message(0, i), "") == Published::queued);
    }
    SCENARIO_CHECK(publisher.flush(30s) == Flushed::done);
    SCENARIO_CHECK(countsOf(publisher).handedOver == 20);
    SCENARIO_CHECK(service.received() == 10);
    SCENARIO_CHECK(service.lastFrom(0) == 19);
    SCENARIO_CHECK(service.otherThreads() == 0);
    SCENARIO_CHECK(publisher.stop(10s) == Flushed::done);
    test_support::passScenario();
}

const std::vector<test_support::Scenario> kScenarios = {
    {"exit_while_producers_publish_into_full_queues", &exitWhileProducersPublishIntoFullQueues},
    {"exit_with_thread_inside_java", &exitWithThreadInsideJava},
    {"stop_during_destroy_java_vm", &stopDuringDestroyJavaVm},
    {"jvm_created_after_the_first_messages", &jvmCreatedAfterTheFirstMessages},
};

} // namespace
} // namespace velmora_bridge::publisher_test

int main(int argc, char** argv) {
    // Killed before CTest's timeout, so that a hang is reported as one.
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv, velmora_bridge::publisher_test::kScenarios, std::chrono::seconds(100));
}
