#include "ConcurrencyScenarios.h"

#include "ScenarioSupport.h"
#include "TaviDouble.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge::fault {
namespace {

// Releases all waiting threads at once.
class StartLine {
public:
    void wait() const {
        while (!m_open.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    void open() { m_open.store(true, std::memory_order_release); }

private:
    std::atomic<bool> m_open{false};
};

// Runs `work` on `threads` new threads that start it at the same moment, and waits for them all.
void runAtOnce(int threads, const std::function<void()>& work) {
    StartLine start;
    std::vector<std::thread> started;
    for (int i = 0; i < threads; ++i) {
        started.emplace_back([&start, &work] {
            start.wait();
            work();
        });
    }
    start.open();
    for (std::thread& thread : started) {
        thread.join();
    }
}

bool startsWith(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0;
}

} // namespace

void firstCallRace() {
    beginScenario(ReleaseAtExit::TheGlobal);
    // The build waits inside dexoFindClass, so that the other first callers meet it there.
    tavi_double::setFindClassDelay(std::chrono::milliseconds(100));
    constexpr int kThreads = 16;
    StartLine start;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&start, i] {
            start.wait();
            JavaInterfaceToWeb::publish("race", "message " + std::to_string(i), "x");
        });
    }
    start.open();
    for (std::thread& thread : threads) {
        thread.join();
    }

    // The raw trace: the global reference is named as NewGlobalRef gave it.
    const std::vector<std::string> trace = tavi_double::takeTrace();
    const std::string global = tavi_double::describe(tavi_double::lastGlobalRef());
    long mainGuards = 0;
    long finds = 0;
    long initializes = 0;
    long publishes = 0;
    for (const std::string& line : trace) {
        mainGuards += startsWith(line, R"(JavaGuard("JavaInterfaceToWeb_Main_Thread"))");
        finds += startsWith(line, "dexoFindClass(");
        initializes += startsWith(line, "CallStaticVoidMethod(" + global + ", initialize)");
        publishes += startsWith(line, "CallStaticVoidMethod(" + global + ", publish, ");
    }
    SCENARIO_CHECK(global != "null");
    // One attempt: its probe guard and the build's own.
    SCENARIO_CHECK(mainGuards == 2);
    // Each call asks at most once whether a JVM runs; one that comes once the class is bound, not.
    SCENARIO_CHECK(tavi_double::javaVMLookups() >= 1 && tavi_double::javaVMLookups() <= kThreads);
    SCENARIO_CHECK(readStatus().bindingAttempts == 1);
    SCENARIO_CHECK(finds == 1);
    SCENARIO_CHECK(initializes == 1);
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    SCENARIO_CHECK(publishes == kThreads);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == kThreads);
    endScenario();
}

void concurrentUse() {
    beginScenario(ReleaseAtExit::TheGlobal);
    JavaInterfaceToWeb::publish("warm up", "m", "x");
    MessageHandlerRegistry::getInstance();
    tavi_double::takeTrace();
    // Without the trace the double's calls share no lock, so that ThreadSanitizer sees the
    // bridge's own synchronisation only.
    tavi_double::setTracing(false);

    constexpr int kWorkers = 8;
    constexpr int kIterations = 150;
    constexpr int kChannels = 3;
    std::vector<MessageHandler> handlers;
    handlers.reserve(kWorkers);
    static const char* const kNames[kWorkers] = {"W0", "W1", "W2", "W3", "W4", "W5", "W6", "W7"};
    for (int i = 0; i < kWorkers; ++i) {
        handlers.emplace_back(kNames[i]);
    }
    StartLine start;
    std::atomic<bool> workersDone{false};
    std::atomic<long> extraPublishes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
        threads.emplace_back([&, i] {
            start.wait();
            for (int k = 0; k < kIterations; ++k) {
                const std::string channel = "shared " + std::to_string((i + k) % kChannels);
                JavaInterfaceToWeb::subscribe(channel, &handlers[i], i % 2 == 0);
                JavaInterfaceToWeb::publish(channel, "m", "x");
                JavaInterfaceToWeb::publish(channel, u"m", "x");
                JavaInterfaceToWeb::unsubscribe(channel);
            }
        });
    }
    // Publishing alone, alongside, takes no lock of the facade.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            start.wait();
            while (!workersDone.load(std::memory_order_acquire)) {
                JavaInterfaceToWeb::publish("shared 0", "alongside", "x");
                extraPublishes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    start.open();
    for (int i = 0; i < kWorkers; ++i) {
        threads[i].join();
    }
    workersDone.store(true, std::memory_order_release);
    for (std::size_t i = kWorkers; i < threads.size(); ++i) {
        threads[i].join();
    }
    const std::vector<std::string> java = tavi_double::javaInconsistencies();
    FAULT_CHECK_MESSAGE(java.empty(), java.empty() ? "" : java.front());
    // Every pair ended with an unsubscribe, so both sides end empty.
    SCENARIO_CHECK(tavi_double::javaSubscriptions().empty());
    for (int c = 0; c < kChannels; ++c) {
        SCENARIO_CHECK(registryEntry("shared " + std::to_string(c)) == "none");
    }
    SCENARIO_CHECK(tavi_double::staticCalls("subscribe") ==
                   tavi_double::staticCalls("unsubscribe"));
    SCENARIO_CHECK(tavi_double::staticCalls("subscribe") > 0);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") ==
                   1 + 2L * kWorkers * kIterations + extraPublishes.load());
    endScenario();
}

void failedBuildWakesWaiters() {
    beginScenario(ReleaseAtExit::TheGlobal);
    // The first lookup of the class waits, then throws; the other first callers meet that build
    // and wait for it.
    tavi_double::setFindClassDelay(std::chrono::milliseconds(200));
    tavi_double::throwFromHost(tavi_double::HostCall::FindClass);
    constexpr int kThreads = 4;
    StartLine start;
    std::atomic<int> thrown{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&start, &thrown, i] {
            start.wait();
            try {
                JavaInterfaceToWeb::publish("after a failed build", std::to_string(i), "x");
            } catch (const std::runtime_error&) {
                ++thrown;
            }
        });
    }
    start.open();
    for (std::thread& thread : threads) {
        thread.join();
    }

    long finds = 0;
    for (const std::string& line : tavi_double::takeTrace()) {
        finds += startsWith(line, "dexoFindClass(");
    }
    SCENARIO_CHECK(thrown.load() == 1);
    SCENARIO_CHECK(finds == 2);
    SCENARIO_CHECK(readStatus().bindingAttempts == 2);
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == kThreads - 1);
    endScenario();
}

void oneAttemptPerInterval() {
    beginScenario(ReleaseAtExit::TheGlobal);
    MessageHandlerRegistry::getInstance();
    // Without the trace the double's calls share no lock, so that ThreadSanitizer sees the
    // bridge's own synchronisation only; the double still counts the bridge's questions whether a
    // JVM runs.
    tavi_double::setTracing(false);
    constexpr int kThreads = 8;
    constexpr int kCalls = 100;
    constexpr long kAllCalls = 2L * kThreads * kCalls;

    // Every thread publishes, narrow and UTF-16 by turns, while the clock stands still; gives what
    // the round's calls did, both publish operations together.
    struct Round {
        std::uint64_t attempts;
        long lookups;
        OperationCounts counts;
    };
    const auto round = [] {
        const BridgeStatus before = readStatus();
        const long lookupsBefore = tavi_double::javaVMLookups();
        runAtOnce(kThreads, [] {
            for (int k = 0; k < kCalls; ++k) {
                JavaInterfaceToWeb::publish("round", "m", "x");
                JavaInterfaceToWeb::publish("round", u"m", "x");
            }
        });
        const BridgeStatus after = readStatus();
        Round result{after.bindingAttempts - before.bindingAttempts,
                     tavi_double::javaVMLookups() - lookupsBefore,
                     {}};
        for (const BridgeOperation operation :
             {BridgeOperation::publishNarrow, BridgeOperation::publishUtf16}) {
            const OperationCounts& first = before.operations[static_cast<std::size_t>(operation)];
            const OperationCounts& second = after.operations[static_cast<std::size_t>(operation)];
            result.counts.calls += second.calls - first.calls;
            result.counts.reachedJava += second.reachedJava - first.reachedJava;
            result.counts.noEnvironment += second.noEnvironment - first.noEnvironment;
            result.counts.noBinding += second.noBinding - first.noBinding;
            result.counts.betweenAttempts += second.betweenAttempts - first.betweenAttempts;
            result.counts.insideBuild += second.insideBuild - first.insideBuild;
        }
        return result;
    };

    // No environment: more guards without one than calls, so that a second attempt would fail
    // too and show. The one attempt's caller counts noEnvironment; every other call, also one
    // that waited for the attempt, comes between attempts.
    tavi_double::withoutEnvironmentForNextGuards(static_cast<int>(kAllCalls));
    Round r = round();
    SCENARIO_CHECK(r.attempts == 1);
    // Every call asks once whether a JVM runs, the attempt's included, and no more.
    SCENARIO_CHECK(r.lookups == kAllCalls);
    SCENARIO_CHECK(r.counts.calls == kAllCalls);
    SCENARIO_CHECK(r.counts.noEnvironment == 1);
    SCENARIO_CHECK(r.counts.betweenAttempts == kAllCalls - 1);
    tavi_double::withoutEnvironmentForNextGuards(0);

    // The class is not found: one attempt again, and the others between attempts.
    advanceClock(std::chrono::milliseconds(10));
    tavi_double::nextClassNotFound();
    r = round();
    SCENARIO_CHECK(r.attempts == 1);
    SCENARIO_CHECK(r.lookups == kAllCalls);
    SCENARIO_CHECK(r.counts.noBinding == 1);
    SCENARIO_CHECK(r.counts.betweenAttempts == kAllCalls - 1);
    SCENARIO_CHECK(readStatus().binding == BindingState::classNotFound);

    // The attempt binds the class, waiting inside the class lookup so that the other threads'
    // calls meet it under way: they wait for it, so every call reaches Java.
    advanceClock(std::chrono::milliseconds(500));
    tavi_double::setFindClassDelay(std::chrono::milliseconds(50));
    r = round();
    SCENARIO_CHECK(r.attempts == 1);
    SCENARIO_CHECK(r.lookups >= 1 && r.lookups <= kAllCalls);
    SCENARIO_CHECK(r.counts.reachedJava == kAllCalls);
    SCENARIO_CHECK(r.counts.betweenAttempts == 0);
    SCENARIO_CHECK(r.counts.insideBuild == 0);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == kAllCalls);
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    SCENARIO_CHECK(readStatus().binding == BindingState::bound);
    endScenario();
}

void oneWinnerAtTheDueTime() {
    beginScenario(ReleaseAtExit::None);
    MessageHandlerRegistry::getInstance();
    tavi_double::setTracing(false);
    // A first attempt without environment; the next one is due an interval later.
    tavi_double::withoutEnvironmentForNextGuards(1);
    JavaInterfaceToWeb::publish("gate", "first", "x");
    advanceClock(std::chrono::milliseconds(10));

    // Both threads read the due time and then the clock, where they meet: both have seen the
    // attempt due before either takes it.
    tavi_double::withoutEnvironmentForNextGuards(2);
    const BridgeStatus before = readStatus();
    holdClockReaders(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([] { JavaInterfaceToWeb::publish("gate", "at the due time", "x"); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const BridgeStatus after = readStatus();
    tavi_double::withoutEnvironmentForNextGuards(0);
    SCENARIO_CHECK(after.bindingAttempts == before.bindingAttempts + 1);
    SCENARIO_CHECK(countsSince(before, after, BridgeOperation::publishNarrow) ==
                   "calls 2, noEnvironment 1, betweenAttempts 1");

    // An attempt held inside the class lookup: meanwhile the next attempt is due at once.
    advanceClock(std::chrono::milliseconds(10));
    tavi_double::nextClassNotFound();
    tavi_double::setFindClassDelay(std::chrono::milliseconds(300));
    std::thread attempt([] { JavaInterfaceToWeb::publish("gate", "held", "x"); });
    while (readStatus().bindingAttempts == after.bindingAttempts) {
        std::this_thread::yield();
    }
    const BridgeStatus during = readStatus();
    attempt.join();
    tavi_double::setFindClassDelay(std::chrono::milliseconds(0));
    SCENARIO_CHECK(during.retryInNanoseconds == 0);
    SCENARIO_CHECK(bindingText(readStatus()) == "classNotFound, attempts 3, retry in 500000000 ns");
    endScenario();
}

void sharedSlotCounts() {
    beginScenario(ReleaseAtExit::TheGlobal);
    JavaInterfaceToWeb::publish("warm up", "m", "x");
    tavi_double::takeTrace();
    tavi_double::setTracing(false);
    constexpr int kThreads = 8;
    constexpr long kCalls = 5000;
    const long slotsBefore = slotAllocations();
    const BridgeStatus before = readStatus();

    failSlotAllocations(true);
    runAtOnce(kThreads, [] {
        for (long k = 0; k < kCalls; ++k) {
            JavaInterfaceToWeb::publish("shared slot", "m", "x");
        }
    });
    failSlotAllocations(false);

    SCENARIO_CHECK(slotAllocations() == slotsBefore);
    const std::string all = std::to_string(kThreads * kCalls);
    const std::string counts = countsSince(before, readStatus(), BridgeOperation::publishNarrow);
    FAULT_CHECK_MESSAGE(counts == "calls " + all + ", reachedJava " + all, counts);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == 1 + kThreads * kCalls);
    // The exit finds no call inside, the shared slot's included, and so releases the binding.
    endScenario();
}

} // namespace velmora_bridge::fault
