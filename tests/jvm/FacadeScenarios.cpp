// Scenarios of the facade's binding once the class is found and of process exit, each in a fresh
// process, on the private harness (those on the test kit are in KitScenarios.cpp, the start-up
// scenarios, before the class is bound, in StartupScenarios.cpp).
//
//   velmora_bridge_jvm_scenario <name>               runs the scenario in a child process and
//                                                    reports how that process ended
//   velmora_bridge_jvm_scenario --in-process <name>  runs the scenario in this process
//
// A scenario calls passScenario() when all its checks have passed, just before the process ends;
// the launcher passes it only when the process then exits with status 0, so that a crash or hang
// at exit, after the checks, fails as well (see ScenarioLauncher.h). A failed check prints what
// failed and ends the process with status 1 at once.

#include "BridgeUseBeforeExit.h"
#include "JvmScenarioChecks.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include "ScenarioLauncher.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velmora_bridge::test {
namespace {

using test_support::failScenario;
using test_support::passScenario;

std::string bindingStateNow() {
    BridgeStatus status;
    readBridgeStatus(status);
    return bindingStateName(status.binding);
}

// The JVM is destroyed before the process ends; later facade calls find no Java, and from the
// first of them on the status says that the JVM is gone. A thread that the bridge attached is
// still alive: as a daemon it does not hold up DestroyJavaVM.
void exitAfterDestroyJvm() {
    JavaVM* vm = createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    static MessageHandler handler;
    useTheBridge(handler);
    startBlockedAttachedThread();
    {
        RecordingService service;
        SCENARIO_CHECK(service.totalCalls() == 4);
    }
    SCENARIO_CHECK(bindingStateNow() == "bound");
    SCENARIO_CHECK(vm->DestroyJavaVM() == JNI_OK);
    // No call has found the JVM gone yet.
    SCENARIO_CHECK(bindingStateNow() == "bound");

    JavaInterfaceToWeb::publish("after", "destroy", "");
    SCENARIO_CHECK(bindingStateNow() == "jvmDestroyed");
    JavaInterfaceToWeb::unsubscribe("exit");
    JavaInterfaceToWeb::subscribe("after", &handler, false);
    std::thread([] { JavaInterfaceToWeb::publish("after", u"destroy", ""); }).join();
    SCENARIO_CHECK(hasNoEntry("after"));
    SCENARIO_CHECK(entryOf("exit").handler == &handler);
    BridgeStatus status;
    readBridgeStatus(status);
    SCENARIO_CHECK(status.binding == BindingState::jvmDestroyed);
    for (const BridgeOperation operation :
         {BridgeOperation::publishNarrow, BridgeOperation::publishUtf16, BridgeOperation::subscribe,
          BridgeOperation::unsubscribe}) {
        const OperationCounts& counts = status.operations[static_cast<std::size_t>(operation)];
        SCENARIO_CHECK(counts.noEnvironment == 1);
        SCENARIO_CHECK(counts.calls == counts.reachedJava + 1);
    }
    passScenario();
}

// A native thread calls exit() while the JVM runs and the main thread waits for it.
void exitFromNativeThread() {
    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    static MessageHandler handler;
    useTheBridge(handler);
    startBlockedAttachedThread();
    std::thread([] {
        JavaInterfaceToWeb::publish("exit", "calling exit", "");
        passScenario();
        std::exit(0);
    }).join();
    failScenario(__FILE__, __LINE__, "exit() on the native thread returned to main");
}

// The process's first facade call finds the caller's own exception pending: the binding is built
// and the call made as if none were, and the exception is still pending afterwards, neither
// described nor cleared.
void pendingExceptionAtFirstCall() {
    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    RecordingService service;
    JNIEnv* env = attachedEnv();
    CallersException callers(env, "the caller's exception at the first call");
    callers.raise();

    JavaInterfaceToWeb::publish("first", "m", "e");
    SCENARIO_CHECK(takePendingAfterwards(env, callers) ==
                   (PendingAfterwards{"the caller's exception", {}}));

    SCENARIO_CHECK(service.initializeCount() == 1);
    SCENARIO_CHECK_CALLS(service.calls(), {publishCall(u"first", u"m", u"e")});
    passScenario();
}

// The Java initialize calls native code that uses the facade on the building thread: those calls
// do nothing and return, a call on another thread waits for the build, and once initialize has
// returned the facade works.
void facadeCallFromInitialize() {
    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    RecordingService service;
    Watchdog watchdog(std::chrono::seconds(20), "the first call, whose initialize uses the facade");
    MessageHandler inside;
    MessageHandler recorded;
    MessageHandler after;
    MessageHandlerRegistry::getInstance()->addChannelHandler("recorded", &recorded, true);

    bool hookRan = false;
    bool otherWaited = false;
    std::thread other;
    installNativeHooks({[&](const std::string& event, const std::string&) {
        if (event != "initialize") {
            return;
        }
        hookRan = true;
        JavaInterfaceToWeb::publish("inside", "initialize", "");
        JavaInterfaceToWeb::publish("inside", u"initialize", "");
        JavaInterfaceToWeb::subscribe("inside", &inside, true);
        JavaInterfaceToWeb::unsubscribe("recorded");
        // While initialize runs, a call on another thread cannot have finished: it either waits
        // for the build or has not begun.
        std::promise<void> started;
        std::promise<void> published;
        std::future<void> done = published.get_future();
        other = std::thread([&started, published = std::move(published)]() mutable {
            started.set_value();
            JavaInterfaceToWeb::publish("other thread", "m", "");
            published.set_value();
        });
        started.get_future().wait();
        otherWaited = done.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    }});
    service.setCallbackInInitialize(true);

    JavaInterfaceToWeb::publish("first", "m", "e");
    other.join();
    SCENARIO_CHECK(hookRan);
    SCENARIO_CHECK(otherWaited);
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK(service.initializeCount() == 1);
    std::vector<RecordedCall> calls = service.calls();
    auto byText = [](const RecordedCall& a, const RecordedCall& b) {
        return std::tie(a.method, a.arguments) < std::tie(b.method, b.arguments);
    };
    std::sort(calls.begin(), calls.end(), byText);
    SCENARIO_CHECK_CALLS(
        calls, {publishCall(u"first", u"m", u"e"), publishCall(u"other thread", u"m", u"")});
    SCENARIO_CHECK(hasNoEntry("inside"));
    SCENARIO_CHECK(entryOf("recorded").handler == &recorded);

    service.clear();
    JavaInterfaceToWeb::subscribe("inside", &after, false);
    JavaInterfaceToWeb::unsubscribe("recorded");
    SCENARIO_CHECK_CALLS(service.calls(),
                         {subscribeCall(u"inside", false), unsubscribeCall(u"recorded", true)});
    SCENARIO_CHECK(entryOf("inside").handler == &after);
    SCENARIO_CHECK(hasNoEntry("recorded"));
    passScenario();
}

// AddressSanitizer keeps freed memory in quarantine and maps shadow memory as the process runs, so
// resident memory says nothing about leaks there; the sanitizer's own reports do.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif

// Resident memory of the process in bytes.
long residentBytes() {
    long size = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// A lasting mixed load: native threads subscribe, unsubscribe and publish at random on a set of
// channels, Java threads publish and look handlers up through native methods, and short-lived
// native threads come and go. Each phase ends after its count of operations or its time.
void stress() {
    // The whole heap committed and touched from the start, so that its growth within the limit
    // does not count as growth of resident memory.
    createJvm(VELMORA_BRIDGE_RECORDING_JAR, {"-Xms128m", "-Xmx128m", "-XX:+AlwaysPreTouch"});
    RecordingService service;
    service.setRecording(false);
    JavaInterfaceToWeb::publish("stress/build", "the binding", "");
    const int threadsAtStart = service.liveThreadCount();

    constexpr int kChannels = 64;
    constexpr int kNativeThreads = 16;
    constexpr int kJavaThreads = 4;
    std::vector<MessageHandler> handlers(kChannels);
    std::vector<std::string> channels;
    for (int i = 0; i < kChannels; ++i) {
        channels.push_back("stress/" + std::to_string(i));
    }
    auto indexOf = [](const std::string& channel) {
        return channel.rfind("stress/", 0) == 0 ? std::atoi(channel.c_str() + 7) : -1;
    };
    installNativeHooks({
        nullptr,
        [](const std::string& channel, const std::string& message) {
            JavaInterfaceToWeb::publish(channel, message, "from Java");
        },
        [&](const std::string& channel) {
            const ChannelHandlerEntry entry =
                MessageHandlerRegistry::getInstance()->copyChannelHandler(channel);
            const int index = indexOf(channel);
            return index >= 0 && index < kChannels &&
                   (entry.handler == nullptr ||
                    entry.handler == &handlers[static_cast<std::size_t>(index)]);
        },
    });

    struct Phase {
        std::chrono::milliseconds duration;
        int operationsPerThread;
        int javaCallsPerThread;
        int shortLivedThreads;
    };
    // Returns the number of publish calls made.
    auto run = [&](const Phase& phase) {
        const auto deadline = std::chrono::steady_clock::now() + phase.duration;
        auto timeLeft = [deadline] { return std::chrono::steady_clock::now() < deadline; };
        std::atomic<long> published{0};
        service.startJavaCallers(kJavaThreads, channels, phase.javaCallsPerThread, phase.duration);
        auto operate = [&](std::mt19937& random, const std::string& text) {
            const auto channel = static_cast<std::size_t>(random() % kChannels);
            switch (random() % 4) {
            case 0:
            case 1:
                JavaInterfaceToWeb::publish(channels[channel], text, "");
                ++published;
                break;
            case 2:
                JavaInterfaceToWeb::subscribe(channels[channel], &handlers[channel],
                                              random() % 2 == 0);
                break;
            default:
                JavaInterfaceToWeb::unsubscribe(channels[channel]);
                break;
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kNativeThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t + 1));
                for (int i = 0; i < phase.operationsPerThread && timeLeft(); ++i) {
                    operate(random, "native " + std::to_string(t));
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < phase.shortLivedThreads && timeLeft(); ++i) {
                std::thread([&, i] {
                    std::mt19937 random(static_cast<unsigned>(1000 + i));
                    for (int k = 0; k < 4; ++k) {
                        operate(random, "short-lived");
                    }
                }).join();
            }
        });
        for (std::thread& thread : threads) {
            thread.join();
        }
        const RecordingService::JavaCallerCounts java = service.joinJavaCallers();
        SCENARIO_CHECK(java.wrongLookups == 0);
        SCENARIO_CHECK(java.failedThreads == 0);
        return published.load() + java.published;
    };

    const jlong publishesBefore = service.totalCallsOf("publish");
    long published = run({std::chrono::seconds(3), 1'000'000, 1'000'000, 100'000});
    const jlong heapAfterWarmUp = service.heapUsedAfterGc();
    const long residentAfterWarmUp = residentBytes();
    published += run({std::chrono::seconds(15), 10'000'000, 10'000'000, 1'000'000});

    // Every publish arrived.
    SCENARIO_CHECK(service.totalCallsOf("publish") - publishesBefore == published);

    // The registry and Java hold the same channels.
    std::vector<std::string> registryHolds;
    for (int i = 0; i < kChannels; ++i) {
        const ChannelHandlerEntry entry = MessageHandlerRegistry::getInstance()->copyChannelHandler(
            channels[static_cast<std::size_t>(i)]);
        if (entry.handler != nullptr) {
            SCENARIO_CHECK(entry.handler == &handlers[static_cast<std::size_t>(i)]);
            registryHolds.push_back(channels[static_cast<std::size_t>(i)]);
        }
    }
    std::sort(registryHolds.begin(), registryHolds.end());
    const std::vector<std::string> javaHolds = service.subscribedChannels();
    if (registryHolds != javaHolds) {
        std::string what = "the registry holds";
        for (const std::string& channel : registryHolds) {
            what += " " + channel;
        }
        what += "; Java holds";
        for (const std::string& channel : javaHolds) {
            what += " " + channel;
        }
        failScenario(__FILE__, __LINE__, what);
    }

    // Every thread that the bridge attached is gone; the JVM may take a moment to retire them.
    int threadsAtEnd = service.liveThreadCount();
    for (int poll = 0; poll < 1'000 && threadsAtEnd != threadsAtStart; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        threadsAtEnd = service.liveThreadCount();
    }
    if (threadsAtEnd != threadsAtStart) {
        failScenario(__FILE__, __LINE__,
                     "live Java threads went from " + std::to_string(threadsAtStart) + " to " +
                         std::to_string(threadsAtEnd) + ":\n" + service.liveThreadNames());
    }

    const jlong heapAtEnd = service.heapUsedAfterGc();
    constexpr jlong kHeapSlack = 8 * 1024 * 1024;
    if (heapAtEnd > heapAfterWarmUp + heapAfterWarmUp / 10 + kHeapSlack) {
        failScenario(__FILE__, __LINE__,
                     "heap in use after GC went from " + std::to_string(heapAfterWarmUp) + " to " +
                         std::to_string(heapAtEnd) + " bytes");
    }
    const long residentAtEnd = residentBytes();
    constexpr long kResidentGrowthBound = 64L * 1024 * 1024;
    SCENARIO_CHECK(residentAfterWarmUp > 0);
    if (kResidentMemoryMeaningful && residentAtEnd - residentAfterWarmUp >= kResidentGrowthBound) {
        failScenario(__FILE__, __LINE__,
                     "resident memory went from " + std::to_string(residentAfterWarmUp) + " to " +
                         std::to_string(residentAtEnd) + " bytes");
    }
    std::printf("stress: %ld publishes; heap after GC %lld -> %lld bytes; resident %ld -> %ld "
                "bytes\n",
                published, static_cast<long long>(heapAfterWarmUp),
                static_cast<long long>(heapAtEnd), residentAfterWarmUp, residentAtEnd);
    passScenario();
}

const std::vector<test_support::Scenario> kScenarios = {
    {"exit_after_destroy_jvm", exitAfterDestroyJvm},
    {"exit_from_native_thread", exitFromNativeThread},
    {"pending_exception_at_first_call", pendingExceptionAtFirstCall},
    {"facade_call_from_initialize", facadeCallFromInitialize},
    {"stress", stress},
};

} // namespace
} // namespace velmora_bridge::test

int main(int argc, char** argv) {
    // Killed before CTest's timeout of 60 seconds, so that a hang is reported as one.
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv, velmora_bridge::test::kScenarios, std::chrono::seconds(50));
}
