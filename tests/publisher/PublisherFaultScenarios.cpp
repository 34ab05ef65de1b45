// The publisher over the host library's test double (tests/fault/double), for what a real JVM
// cannot be made to do and for ThreadSanitizer, under which no JVM runs: the facade's publish
// throwing C++ exceptions on the publisher's thread while producers, flushes, a stop and the
// facade's own calls run at once; and the process's exit while producers publish into a full
// queue whose facade calls are slow. One process per scenario; the double reports any misuse of
// its JNI environment as a violation.

#include "TaviDouble.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/publisher/Publisher.h>

#include <LateExitCheck.h>
#include <ScenarioLauncher.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

PublisherCounts countsOf(const Publisher& publisher) {
    PublisherCounts counts;
    publisher.readCounts(counts);
    return counts;
}

void checkNoViolation() {
    const std::vector<std::string> violations = tavi_double::violations();
    if (!violations.empty()) {
        test_support::failScenario(__FILE__, __LINE__, "the double saw " + violations.front());
    }
}

// Everything at once, then C++ exceptions of the facade, one at a time so that each is known to
// come on the publisher's thread: each is caught and counted, and the thread goes on.
void facadeExceptionsAmongEverythingAtOnce() {
    tavi_double::setTracing(false);
    PublisherSettings settings;
    settings.maxMessages = 16;
    settings.maxBytes = 512;
    Publisher publisher(settings);
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (int producer = 0; producer < 4; ++producer) {
        threads.emplace_back([&, producer] {
            for (int i = 0; running.load(); ++i) {
                if (i % 2 == 0) {
                    publisher.publish("p/" + std::to_string(producer), "narrow", "x");
                } else {
                    publisher.publish("p/" + std::to_string(producer), std::u16string(u"w"), "");
                }
            }
        });
    }
    for (int flusher = 0; flusher < 2; ++flusher) {
        threads.emplace_back([&] {
            while (running.load()) {
                publisher.flush(1ms);
            }
        });
    }
    threads.emplace_back([&] {
        MessageHandler handler;
        while (running.load()) {
            JavaInterfaceToWeb::publish("facade", "own", "");
            JavaInterfaceToWeb::subscribe("facade", &handler, true);
            JavaInterfaceToWeb::unsubscribe("facade");
        }
    });
    threads.emplace_back([&] {
        while (running.load()) {
            SCENARIO_CHECK(countsAddUp(countsOf(publisher)));
        }
    });
    std::this_thread::sleep_for(300ms);
    running.store(false);
    for (auto& thread : threads) {
        thread.join();
    }
    SCENARIO_CHECK(publisher.flush(30s) == Flushed::done);
    const PublisherCounts before = countsOf(publisher);
    SCENARIO_CHECK(before.handedOver > 0);
    SCENARIO_CHECK(before.facadeExceptions == 0);

    const long publishesBefore = tavi_double::staticCalls("publish");
    constexpr int kThrows = 20;
    for (int i = 0; i < kThrows; ++i) {
        tavi_double::throwFromHost(tavi_double::HostCall::CallStaticVoidMethod);
        SCENARIO_CHECK(publisher.publish("throws", "m", "") == Published::queued);
        SCENARIO_CHECK(publisher.flush(30s) == Flushed::done);
        SCENARIO_CHECK(countsOf(publisher).facadeExceptions == static_cast<std::uint64_t>(i) + 1);
    }
    for (int i = 0; i < 10; ++i) {
        SCENARIO_CHECK(publisher.publish("after", "m", "") == Published::queued);
    }
    SCENARIO_CHECK(publisher.flush(30s) == Flushed::done);
    const PublisherCounts after = countsOf(publisher);
    SCENARIO_CHECK(after.handedOver == before.handedOver + kThrows + 10);
    SCENARIO_CHECK(after.facadeExceptions == kThrows);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") - publishesBefore >= 10);
    SCENARIO_CHECK(countsAddUp(after));
    SCENARIO_CHECK(publisher.stop(10s) == Flushed::done);
    SCENARIO_CHECK(countsOf(publisher).state == PublisherState::stopped);
    checkNoViolation();
    test_support::passScenario();
}

Publisher* g_publisher = nullptr;

// Producers that never stop publish into a full queue whose facade calls take a millisecond each,
// and the process exits: at the end of every exit handler, the publisher is closed, its counts add
// up, nothing is left queued, and the double saw no misuse.
void exitWhileProducersPublishIntoAFullQueue() {
    tavi_double::setTracing(false);
    tavi_double::setObserver([](const tavi_double::ObservedCall& call) {
        if (call.event == "CallStaticVoidMethod" && call.method == "publish") {
            std::this_thread::sleep_for(1ms);
        }
        return std::string();
    });
    PublisherSettings settings;
    settings.maxMessages = 8;
    g_publisher = new Publisher(settings);
    for (int producer = 0; producer < 4; ++producer) {
        std::thread([producer] {
            for (int i = 0;; ++i) {
                g_publisher->publish("exit/" + std::to_string(producer), std::to_string(i), "");
            }
        }).detach();
    }
    while (countsOf(*g_publisher).refusedFull == 0 || countsOf(*g_publisher).handedOver < 5) {
        std::this_thread::sleep_for(1ms);
    }
    test_support::setLateExitCheck([] {
        const PublisherCounts counts = countsOf(*g_publisher);
        SCENARIO_CHECK(counts.state == PublisherState::closedForExit);
        SCENARIO_CHECK(countsAddUp(counts));
        SCENARIO_CHECK(counts.queued == 0);
        SCENARIO_CHECK(counts.droppedAtStop > 0);
        checkNoViolation();
        test_support::passScenario();
    });
    std::exit(0);
}

const std::vector<test_support::Scenario> kScenarios = {
    {"facade_exceptions_among_everything_at_once", &facadeExceptionsAmongEverythingAtOnce},
    {"exit_while_producers_publish_into_a_full_queue", &exitWhileProducersPublishIntoAFullQueue},
};

} // namespace
} // namespace velmora_bridge::publisher_test

int main(int argc, char** argv) {
    // Killed before CTest's timeout, so that a hang is reported as one.
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv, velmora_bridge::publisher_test::kScenarios, std::chrono::seconds(100));
}
