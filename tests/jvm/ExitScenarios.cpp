// Scenarios of a process that exits while other native threads are inside facade calls, each run
// in a fresh process, with and without -Xcheck:jni.
//
//   velmora_bridge_jvm_exit_scenario [--runs N] <name>   runs the scenario N times, each in a
//                                                        child process, and reports how each ended
//   velmora_bridge_jvm_exit_scenario --in-process <name> runs it in this process
//
// A run passes when its checks have passed and its process then exits with status 0 without a
// crash report of the JVM (see ScenarioLauncher.h); CTest fails it on any JNI warning or fatal JNI
// error that the JVM prints, also one printed while the process exits.

#include "BridgeJvmHarness.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include "ScenarioLauncher.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora_bridge::test {
namespace {

using test_support::failScenario;
using test_support::passScenario;

constexpr int kPublishingThreads = 8;
constexpr int kSubscribingThreads = 4;
// Every worker has made this many facade calls before the process exits, so that all are running.
constexpr std::uint64_t kCallsBeforeExit = 200;
// Bounds of every worker's loop; the process exits long before either is reached.
constexpr std::uint64_t kMaxCallsPerThread = 100'000'000;
constexpr auto kMaxWork = std::chrono::seconds(30);
constexpr auto kMaxWaitForWorkers = std::chrono::seconds(15);

// Where the JVM writes a crash report of the process with that id.
std::string crashReportFile(pid_t process) {
    return std::string(VELMORA_BRIDGE_CRASH_REPORT_DIR) + "/hs_err_pid" + std::to_string(process) +
           ".log";
}

// Run by the launcher after each run: the JVM must not have written a crash report. A crash at
// exit on another thread can leave one behind although the process's exit status says 0.
std::string checkNoCrashReport(pid_t process) {
    const std::string file = crashReportFile(process);
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        return "the JVM wrote a crash report, " + file;
    }
    return "";
}

// The facade calls that each worker has finished, each counter on a cache line of its own.
struct alignas(64) Progress {
    std::atomic<std::uint64_t> calls{0};
};

MessageHandler g_handlers[kSubscribingThreads];

// Publishes without pause, narrow and UTF-16 text in turn, until the process ends (or a bound is
// reached, which fails the scenario when it happens before the exit).
void publishWithoutPause(int worker, Progress& progress) {
    const std::string channel = "busy/publish/" + std::to_string(worker);
    const auto end = std::chrono::steady_clock::now() + kMaxWork;
    for (std::uint64_t n = 0; n < kMaxCallsPerThread; ++n) {
        if (n % 1024 == 0 && std::chrono::steady_clock::now() > end) {
            break;
        }
        if (n % 2 == 0) {
            JavaInterfaceToWeb::publish(channel, "message " + std::to_string(n), "");
        } else {
            JavaInterfaceToWeb::publish(channel, std::u16string(u"message \u00e9"), "extra");
        }
        progress.calls.fetch_add(1, std::memory_order_relaxed);
    }
}

// Subscribes and unsubscribes a channel of its own without pause.
void subscribeWithoutPause(int worker, Progress& progress) {
    const std::string channel = "busy/subscribe/" + std::to_string(worker);
    MessageHandler* handler = &g_handlers[worker];
    const auto end = std::chrono::steady_clock::now() + kMaxWork;
    for (std::uint64_t n = 0; n < kMaxCallsPerThread; n += 2) {
        if (n % 1024 == 0 && std::chrono::steady_clock::now() > end) {
            break;
        }
        JavaInterfaceToWeb::subscribe(channel, handler, n % 4 == 0);
        JavaInterfaceToWeb::unsubscribe(channel);
        progress.calls.fetch_add(2, std::memory_order_relaxed);
    }
}

// The main thread calls exit(0), with the JVM alive, while 8 native threads publish and 4 others
// subscribe and unsubscribe: each of them is inside a facade call or about to enter one.
void exitWithBusyThreads(JniChecks checks) {
    // A report left by an earlier process of the same id would be taken for one of this process.
    std::error_code ignored;
    std::filesystem::remove(crashReportFile(getpid()), ignored);
    createJvm(
        VELMORA_BRIDGE_RECORDING_JAR, checks,
        {"-XX:ErrorFile=" + std::string(VELMORA_BRIDGE_CRASH_REPORT_DIR) + "/hs_err_pid%p.log"});
    RecordingService service;
    // Only counted, so that the Java side keeps no objects for the calls.
    service.setRecording(false);

    // Never destroyed: the workers use them until the process is gone.
    auto* progress = new Progress[kPublishingThreads + kSubscribingThreads];
    for (int t = 0; t < kPublishingThreads; ++t) {
        std::thread(publishWithoutPause, t, std::ref(progress[t])).detach();
    }
    for (int t = 0; t < kSubscribingThreads; ++t) {
        std::thread(subscribeWithoutPause, t, std::ref(progress[kPublishingThreads + t])).detach();
    }

    const auto deadline = std::chrono::steady_clock::now() + kMaxWaitForWorkers;
    for (int t = 0; t < kPublishingThreads + kSubscribingThreads; ++t) {
        while (progress[t].calls.load(std::memory_order_relaxed) < kCallsBeforeExit) {
            if (std::chrono::steady_clock::now() > deadline) {
                failScenario(__FILE__, __LINE__,
                             "worker " + std::to_string(t) + " made only " +
                                 std::to_string(progress[t].calls.load()) + " calls in " +
                                 std::to_string(kMaxWaitForWorkers.count()) + " s");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The calls reached Java; the workers are still at it.
    SCENARIO_CHECK(service.totalCalls() >= static_cast<jlong>(kCallsBeforeExit) *
                                               (kPublishingThreads + kSubscribingThreads));
    passScenario();
    std::exit(0);
}

const std::vector<test_support::Scenario> kScenarios = {
    {"exit_with_busy_threads_checked", [] { exitWithBusyThreads(JniChecks::On); },
     checkNoCrashReport},
    {"exit_with_busy_threads_unchecked", [] { exitWithBusyThreads(JniChecks::Off); },
     checkNoCrashReport},
};

} // namespace
} // namespace velmora_bridge::test

int main(int argc, char** argv) {
    // Each run takes a second or less; a run that has not ended after 20 s has hung.
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv, velmora_bridge::test::kScenarios, std::chrono::seconds(20));
}
