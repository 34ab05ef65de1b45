// The publisher over the host library's test double (tests/fault/double), for what a real JVM
// cannot be made to do and for ThreadSanitizer, under which no JVM runs: the facade's publish
// throwing C++ exceptions on the publisher's thread while producers, flushes, a stop and the
// facade's own calls run at once; and the process's exit while producers publish into a full
// queue, the publisher's thread held inside a facade call so that the queue is known to be full.
// One process per scenario; the double reports any misuse of its JNI environment as a violation.

#include "TaviDouble.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/publisher/Publisher.h>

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

// The facade's publish calls, both overloads, as its status counts them now.
std::uint64_t facadePublishCalls() {
    BridgeStatus status;
    readBridgeStatus(status);
    return status.operations[static_cast<int>(BridgeOperation::publishNarrow)].calls +
           status.operations[static_cast<int>(BridgeOperation::publishUtf16)].calls;
}

void checkNoViolation() {
    const std::vector<std::string> violations = tavi_double::violations();
    if (!violations.empty()) {
        test_support::failScenario(__FILE__, __LINE__, "the double saw " + violations.front());
    }
}

// Waits until `condition` holds, failing the scenario after a minute.
void waitFor(const char* what, const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            test_support::failScenario(__FILE__, __LINE__, std::string("never came: ") + what);
        }
        std::this_thread::sleep_for(1ms);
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
    // How far each of the threads below has gone, so that they are known to have run at once.
    constexpr int kProducers = 4;
    constexpr int kHelpers = 4;
    std::atomic<long> rounds[kProducers + kHelpers] = {};
    std::vector<std::thread> threads;
    for (int producer = 0; producer < kProducers; ++producer) {
        threads.emplace_back([&, producer] {
            for (int i = 0; running.load(); ++i) {
                if (i % 2 == 0) {
                    publisher.publish("p/" + std::to_string(producer), "narrow", "x");
                } else {
                    publisher.publish("p/" + std::to_string(producer), std::u16string(u"w"), "");
                }
                rounds[producer].fetch_add(1);
            }
        });
    }
    for (int flusher = 0; flusher < 2; ++flusher) {
        threads.emplace_back([&, flusher] {
            while (running.load()) {
                publisher.flush(1ms);
                rounds[kProducers + flusher].fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {
        MessageHandler handler;
        while (running.load()) {
            JavaInterfaceToWeb::publish("facade", "own", "");
            JavaInterfaceToWeb::subscribe("facade", &handler, true);
            JavaInterfaceToWeb::unsubscribe("facade");
            rounds[kProducers + 2].fetch_add(1);
        }
    });
    threads.emplace_back([&] {
        while (running.load()) {
            SCENARIO_CHECK(countsAddUp(countsOf(publisher)));
            rounds[kProducers + 3].fetch_add(1);
        }
    });
    // Every thread has gone round many times while the publisher's thread hands messages over.
    waitFor("every thread at work", [&] {
        for (const auto& round : rounds) {
            if (round.load() < 5000) {
                return false;
            }
        }
        return countsOf(publisher).handedOver >= 20000;
    });
    running.store(false);
    for (auto& thread : threads) {
        thread.join();
    }
    SCENARIO_CHECK(publisher.flush(30s) == Flushed::done);
    const PublisherCounts before = countsOf(publisher);
    SCENARIO_CHECK(before.handedOver >= 20000);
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

// Holds the facade's publish calls inside the double (where the service's own code would run) for
// as long as the scenario says. Never destroyed: a call is still held when the process exits.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    int held = 0;
};
Hold* g_hold = new Hold;

void holdHere() {
    std::unique_lock<std::mutex> lock(g_hold->mutex);
    if (!g_hold->holding) {
        return;
    }
    ++g_hold->held;
    g_hold->changed.notify_all();
    g_hold->changed.wait(lock, [] { return !g_hold->holding; });
    --g_hold->held;
}

void setHolding(bool holding) {
    const std::lock_guard<std::mutex> lock(g_hold->mutex);
    g_hold->holding = holding;
    g_hold->changed.notify_all();
}

Publisher* g_publisher = nullptr;
PublisherCounts g_full;
PublisherCounts g_closed;
PublisherCounts g_back;

// Registered with atexit before the publisher is made, so that it runs after the publisher's own
// exit handler has closed it while its thread was held inside the facade's call: the full queue
// and the rest of the batch were dropped; let go, the thread finishes that call, counts it handed
// over and makes no other.
void afterTheClose() {
    g_closed = countsOf(*g_publisher);
    SCENARIO_CHECK(g_closed.state == PublisherState::closedForExit);
    SCENARIO_CHECK(countsAddUp(g_closed));
    SCENARIO_CHECK(g_closed.queued == 0);
    SCENARIO_CHECK(g_closed.droppedAtStop >= g_full.queued);
    SCENARIO_CHECK(g_closed.droppedAtStop + g_closed.beingHandedOver ==
                   g_full.queued + g_full.beingHandedOver);
    SCENARIO_CHECK(g_closed.beingHandedOver >= 1);
    SCENARIO_CHECK(g_closed.handedOver == g_full.handedOver);
    // The facade counts every call, also one that does nothing once the bridge has closed for
    // the exit; the double would not see those.
    const std::uint64_t facadeCalls = facadePublishCalls();
    setHolding(false);
    waitFor("the thread back from the facade",
            [] { return countsOf(*g_publisher).beingHandedOver == 0; });
    g_back = countsOf(*g_publisher);
    SCENARIO_CHECK(g_back.handedOver == g_closed.handedOver + g_closed.beingHandedOver);
    SCENARIO_CHECK(g_back.droppedAtStop == g_closed.droppedAtStop);
    SCENARIO_CHECK(facadePublishCalls() == facadeCalls);
}

// Producers that never stop publish into a queue whose facade calls take a millisecond each, and
// then, with the thread held inside a facade call, into a full queue; the process exits: the
// publisher is closed, its counts add up, nothing is left queued, nothing is called after the
// close, and the double saw no misuse.
void exitWhileProducersPublishIntoAFullQueue() {
    tavi_double::setTracing(false);
    tavi_double::setObserver([](const tavi_double::ObservedCall& call) {
        if (call.event == "CallStaticVoidMethod" && call.method == "publish") {
            std::this_thread::sleep_for(1ms);
            holdHere();
        }
        return std::string();
    });
    SCENARIO_CHECK(std::atexit(&afterTheClose) == 0);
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
    waitFor("the queue busy", [] {
        const PublisherCounts counts = countsOf(*g_publisher);
        return counts.refusedFull > 0 && counts.handedOver >= 5;
    });
    setHolding(true);
    waitFor("the thread held", [] {
        const std::lock_guard<std::mutex> lock(g_hold->mutex);
        return g_hold->held == 1;
    });
    waitFor("the queue full", [] { return countsOf(*g_publisher).queued == 8; });
    g_full = countsOf(*g_publisher);
    test_support::setLateExitCheck([] {
        const PublisherCounts counts = countsOf(*g_publisher);
        SCENARIO_CHECK(counts.state == PublisherState::closedForExit);
        SCENARIO_CHECK(countsAddUp(counts));
        SCENARIO_CHECK(counts.queued == 0 && counts.beingHandedOver == 0);
        SCENARIO_CHECK(counts.handedOver == g_back.handedOver);
        SCENARIO_CHECK(counts.droppedAtStop == g_back.droppedAtStop);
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
