// The publisher's once-per-process scenarios inside a real JVM with -Xcheck:jni: the process exits
// while producers publish into full queues (and callers wait for room), or while the publisher's
// thread is inside Java; a stop during DestroyJavaVM and a publisher after it; messages before the
// JVM exists and after it is created. Each runs in a fresh process; most give their verdict after
// every exit handler has run, and the launcher then also requires a clean exit.

#include "SequenceService.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/publisher/Publisher.h>

#include <JniTestSupport.h>
#include <LateExitCheck.h>
#include <ScenarioLauncher.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

// Never destroyed: their producers are still publishing when the process exits.
Publisher* g_refusing = nullptr;
Publisher* g_waiting = nullptr;
PublisherCounts g_atExit[2];

void waitUntilInsideJava(const Publisher& publisher) {
    while (countsOf(publisher).beingHandedOver == 0) {
        std::this_thread::sleep_for(1ms);
    }
}

// Closed at exit: nothing queued is left, the counts add up, and no facade call starts after the
// close (the message in the thread's hand at the close, if any, may still finish).
void checkClosed(const Publisher& publisher, const PublisherCounts& first) {
    SCENARIO_CHECK(first.state == PublisherState::closedForExit);
    SCENARIO_CHECK(countsAddUp(first));
    SCENARIO_CHECK(first.queued == 0);
    std::this_thread::sleep_for(50ms);
    const PublisherCounts later = countsOf(publisher);
    SCENARIO_CHECK(countsAddUp(later));
    SCENARIO_CHECK(later.handedOver + later.beingHandedOver ==
                   first.handedOver + first.beingHandedOver);
    SCENARIO_CHECK(later.queued == 0);
}

void startProducers(Publisher& publisher, int producers) {
    for (int producer = 0; producer < producers; ++producer) {
        std::thread([&publisher, producer] {
            for (std::int64_t sequence = 0;; ++sequence) {
                publisher.publish("exit/" + std::to_string(producer), message(producer, sequence),
                                  "");
            }
        }).detach();
    }
}

void exitWhileProducersPublishIntoFullQueues() {
    startJvm();
    SequenceService service;
    service.reset("velmora-publisher");
    service.setDelayMillis(1);
    PublisherSettings refusing;
    refusing.maxMessages = 8;
    g_refusing = new Publisher(refusing);
    PublisherSettings waiting;
    waiting.maxMessages = 8;
    waiting.whenFull = WhenFull::waitForRoom;
    waiting.waitForRoomAtMost = 60s;
    waiting.threadName = "velmora-publisher-waiting";
    g_waiting = new Publisher(waiting);
    startProducers(*g_refusing, 4);
    startProducers(*g_waiting, 4);
    // Both queues full, callers waiting for room on the second.
    while (countsOf(*g_refusing).refusedFull == 0 || countsOf(*g_waiting).waitedForRoom < 4 ||
           countsOf(*g_waiting).handedOver < 10) {
        std::this_thread::sleep_for(1ms);
    }
    test_support::setLateExitCheck([] {
        g_atExit[0] = countsOf(*g_refusing);
        g_atExit[1] = countsOf(*g_waiting);
        checkClosed(*g_refusing, g_atExit[0]);
        checkClosed(*g_waiting, g_atExit[1]);
        SCENARIO_CHECK(g_atExit[0].droppedAtStop > 0);
        test_support::passScenario();
    });
    std::exit(0);
}

void exitWithThreadInsideJava() {
    startJvm();
    SequenceService service;
    service.reset("velmora-publisher");
    service.setDelayMillis(60'000);
    g_refusing = new Publisher();
    for (int i = 0; i < 5; ++i) {
        SCENARIO_CHECK(g_refusing->publish("inside", message(0, i), "") == Published::queued);
    }
    waitUntilInsideJava(*g_refusing);
    // Taken in a batch is not yet inside Java: the service counts a message when its publish
    // begins, before the delay.
    while (service.received() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    test_support::setLateExitCheck([] {
        const PublisherCounts counts = countsOf(*g_refusing);
        checkClosed(*g_refusing, counts);
        // The message in the thread's hand at exit reached the facade, and every message is
        // counted once. The JVM's exit may wake the service's sleep, so the thread may have handed
        // over more than that one before the exit handler closed the publisher.
        SCENARIO_CHECK(counts.beingHandedOver + counts.handedOver >= 1);
        SCENARIO_CHECK(counts.beingHandedOver + counts.handedOver + counts.droppedAtStop == 5);
        SCENARIO_CHECK(g_refusing->publish("inside", message(0, 9), "") ==
                       Published::refusedStopped);
        test_support::passScenario();
    });
    std::exit(0);
}

// A stop on another thread while DestroyJavaVM runs and the publisher's thread is inside Java:
// the stop keeps its deadline. A publisher made after DestroyJavaVM hands its messages to the
// facade, which counts them as finding no environment.
void stopDuringDestroyJavaVm() {
    JavaVM* vm = startJvm();
    SequenceService* service = new SequenceService();
    service->reset("velmora-publisher");
    auto* publisher = new Publisher();
    SCENARIO_CHECK(publisher->publish("destroy", message(0, 0), "") == Published::queued);
    SCENARIO_CHECK(publisher->flush(30s) == Flushed::done);
    service->setDelayMillis(60'000);
    SCENARIO_CHECK(publisher->publish("destroy", message(0, 1), "") == Published::queued);
    SCENARIO_CHECK(publisher->publish("destroy", message(0, 2), "") == Published::queued);
    waitUntilInsideJava(*publisher);
    std::atomic<bool> stopped{false};
    Flushed stopResult = Flushed::done;
    std::chrono::steady_clock::duration stopTook{};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        stopResult = publisher->stop(1000ms);
        stopTook = std::chrono::steady_clock::now() - start;
        stopped.store(true);
    });
    // The service's global reference goes with the JVM.
    SCENARIO_CHECK(vm->DestroyJavaVM() == JNI_OK);
    stopper.join();
    SCENARIO_CHECK(stopResult == Flushed::deadlinePassed);
    SCENARIO_CHECK(stopTook < 6s);
    const PublisherCounts counts = countsOf(*publisher);
    SCENARIO_CHECK(counts.state == PublisherState::stoppedThreadInside);
    SCENARIO_CHECK(counts.droppedAtStop == 1);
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
