// Scenarios of the facade's once-only binding and of process exit, each in a fresh process.
//
//   velmora_bridge_jvm_scenario <name>               runs the scenario in a child process and
//                                                    reports how that process ended
//   velmora_bridge_jvm_scenario --in-process <name>  runs the scenario in this process
//
// A scenario calls passScenario() when all its checks have passed, just before the process ends;
// the launcher passes it only when the process then exits with status 0, so that a crash or hang
// at exit, after the checks, fails as well (see ScenarioLauncher.h). A failed check prints what
// failed and ends the process with status 1 at once.

#include "JvmTestSupport.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include "ScenarioLauncher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace velmora_bridge::test {
namespace {

using test_support::failScenario;
using test_support::passScenario;

#define SCENARIO_CHECK(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            failScenario(__FILE__, __LINE__, #condition);                                          \
        }                                                                                          \
    } while (false)

std::string describe(const std::vector<RecordedCall>& calls) {
    std::ostringstream out;
    for (const RecordedCall& call : calls) {
        PrintTo(call, &out);
        out << '\n';
    }
    return out.str();
}

#define SCENARIO_CHECK_CALLS(actual, ...)                                                          \
    do {                                                                                           \
        std::vector<RecordedCall> scenarioActual = (actual);                                       \
        std::vector<RecordedCall> scenarioExpected = __VA_ARGS__;                                  \
        if (scenarioActual != scenarioExpected) {                                                  \
            failScenario(__FILE__, __LINE__,                                                       \
                         "recorded calls\n" + describe(scenarioActual) + "expected\n" +            \
                             describe(scenarioExpected));                                          \
        }                                                                                          \
    } while (false)

const ChannelHandlerEntry& entryOf(const std::string& channel) {
    return MessageHandlerRegistry::getInstance()->getChannelHandler(channel);
}

bool hasNoEntry(const std::string& channel) {
    return &entryOf(channel) == &entryOf("no channel is ever called this");
}

bool nothingPending() {
    return !takePendingException(attachedEnv()).has_value();
}

// Runs each function on a new native thread, all at once, and waits for them.
void runAtOnce(const std::vector<std::function<void()>>& work) {
    StartLine start(static_cast<int>(work.size()));
    std::vector<std::thread> threads;
    for (const auto& job : work) {
        threads.emplace_back([&start, &job] {
            start.arriveAndWait();
            job();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// All three operations on a binding that holds no class: nothing is recorded and an entry made
// directly stays.
void callsReachNothing(MessageHandler& handler) {
    MessageHandlerRegistry::getInstance()->addChannelHandler("direct", &handler, true);
    JavaInterfaceToWeb::publish("c", "m", "e");
    JavaInterfaceToWeb::publish("c", u"m", "e");
    JavaInterfaceToWeb::subscribe("s", &handler, true);
    JavaInterfaceToWeb::unsubscribe("direct");
    SCENARIO_CHECK(hasNoEntry("s"));
    SCENARIO_CHECK(entryOf("direct").handler == &handler);
    SCENARIO_CHECK(entryOf("direct").subscriptionFlag);
}

// The first facade call comes before the process has a JVM: the binding stays empty for good,
// also once a JVM exists.
void noJvmAtFirstCall() {
    MessageHandler handler;
    callsReachNothing(handler);

    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    RecordingService service;
    MessageHandlerRegistry::init();
    callsReachNothing(handler);
    std::thread([] { JavaInterfaceToWeb::publish("c", "m", "e"); }).join();
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK(service.calls().empty());
    SCENARIO_CHECK(service.totalCalls() == 0);
    SCENARIO_CHECK(service.initializeCount() == 0);
    passScenario();
}

// The JVM runs but the class is not on its class path.
void classMissing() {
    createJvm(VELMORA_BRIDGE_EMPTY_CLASS_PATH);
    MessageHandler handler;
    JavaInterfaceToWeb::publish("c", "m", "e");
    // The failed lookup's NoClassDefFoundError is not left behind by the build.
    SCENARIO_CHECK(nothingPending());
    callsReachNothing(handler);
    SCENARIO_CHECK(nothingPending());
    // Calls on a thread that the host library attaches itself do nothing either.
    std::thread([&handler] {
        JavaInterfaceToWeb::publish("c", "m", "e");
        JavaInterfaceToWeb::subscribe("t", &handler, false);
    }).join();
    SCENARIO_CHECK(hasNoEntry("t"));
    passScenario();
}

// initialize throws: the build clears the exception and still looks the three methods up.
void throwingInitialize() {
    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    RecordingService service;
    service.failNextCalls("initialize");
    MessageHandler handler;

    JavaInterfaceToWeb::publish("after", "initialize", "failed");
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK(service.initializeCount() == 1);
    JavaInterfaceToWeb::subscribe("after", &handler, true);
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK(entryOf("after").handler == &handler);
    JavaInterfaceToWeb::unsubscribe("after");
    SCENARIO_CHECK(nothingPending());
    SCENARIO_CHECK(hasNoEntry("after"));
    SCENARIO_CHECK_CALLS(service.calls(),
                         {publishCall(u"after", u"initialize", u"failed"),
                          subscribeCall(u"after", true), unsubscribeCall(u"after", true)});
    SCENARIO_CHECK(service.initializeCount() == 1);
    passScenario();
}

// The first facade call is a subscribe of a channel that other code recorded directly: the
// binding is built all the same, and Java's subscribe is not called.
void firstCallSubscribesRecordedChannel() {
    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    RecordingService service;
    MessageHandler recorded;
    MessageHandler other;
    MessageHandlerRegistry::getInstance()->addChannelHandler("recorded", &recorded, true);

    JavaInterfaceToWeb::subscribe("recorded", &other, false);
    SCENARIO_CHECK(service.initializeCount() == 1);
    SCENARIO_CHECK(service.calls().empty());
    SCENARIO_CHECK(entryOf("recorded").handler == &recorded);
    SCENARIO_CHECK(entryOf("recorded").subscriptionFlag);

    // The binding that this call built is complete.
    JavaInterfaceToWeb::publish("recorded", "m", "e");
    SCENARIO_CHECK_CALLS(service.calls(), {publishCall(u"recorded", u"m", u"e")});
    SCENARIO_CHECK(service.initializeCount() == 1);
    passScenario();
}

// Sixteen native threads make the process's first facade call at the same moment.
void racingFirstCalls() {
    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    RecordingService service;
    constexpr int kThreads = 16;
    std::vector<MessageHandler> handlers(kThreads);
    std::vector<std::function<void()>> work;
    for (int t = 0; t < kThreads; ++t) {
        std::string name = "race " + std::to_string(t);
        MessageHandler* handler = &handlers[static_cast<std::size_t>(t)];
        if (t % 2 == 0) {
            work.emplace_back([name] { JavaInterfaceToWeb::publish(name, "m", "e"); });
        } else {
            work.emplace_back(
                [name, handler] { JavaInterfaceToWeb::subscribe(name, handler, true); });
        }
    }
    runAtOnce(work);

    SCENARIO_CHECK(service.initializeCount() == 1);
    std::vector<RecordedCall> calls = service.calls();
    std::vector<RecordedCall> expected;
    for (int t = 0; t < kThreads; ++t) {
        std::string name = "race " + std::to_string(t);
        std::u16string javaName(name.begin(), name.end());
        expected.push_back(t % 2 == 0 ? publishCall(javaName, u"m", u"e")
                                      : subscribeCall(javaName, true));
        if (t % 2 == 1) {
            SCENARIO_CHECK(entryOf(name).handler == &handlers[static_cast<std::size_t>(t)]);
        }
    }
    auto byText = [](const RecordedCall& a, const RecordedCall& b) {
        return std::tie(a.method, a.arguments) < std::tie(b.method, b.arguments);
    };
    std::sort(calls.begin(), calls.end(), byText);
    std::sort(expected.begin(), expected.end(), byText);
    SCENARIO_CHECK_CALLS(calls, expected);
    passScenario();
}

// Facade calls on the main thread and on native threads, one of them still attached and blocked
// when the process ends.
void useTheBridge(MessageHandler& handler) {
    JavaInterfaceToWeb::subscribe("exit", &handler, true);
    JavaInterfaceToWeb::publish("exit", "from main", "");
    std::thread([] { JavaInterfaceToWeb::publish("exit", u"from a native thread", ""); }).join();
}

// Returns once the thread's publish has returned: the binding is released at exit, and a call
// still on its way then would use a deleted class reference.
void startBlockedAttachedThread() {
    std::promise<void> published;
    std::future<void> done = published.get_future();
    std::thread([published = std::move(published)]() mutable {
        JavaInterfaceToWeb::publish("exit", "from a thread that never ends", "");
        published.set_value();
        for (;;) {
            pause();
        }
    }).detach();
    done.wait();
}

// The process ends by returning from main while the JVM runs.
void exitWithJvmAlive() {
    createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    static MessageHandler handler;
    useTheBridge(handler);
    startBlockedAttachedThread();
    RecordingService service;
    SCENARIO_CHECK(service.initializeCount() == 1);
    passScenario();
}

// The JVM is destroyed before the process ends; later facade calls find no Java. A thread that
// the bridge attached is still alive: as a daemon it does not hold up DestroyJavaVM.
void exitAfterDestroyJvm() {
    JavaVM* vm = createJvm(VELMORA_BRIDGE_RECORDING_JAR);
    static MessageHandler handler;
    useTheBridge(handler);
    startBlockedAttachedThread();
    {
        RecordingService service;
        SCENARIO_CHECK(service.totalCalls() == 4);
    }
    SCENARIO_CHECK(vm->DestroyJavaVM() == JNI_OK);

    JavaInterfaceToWeb::publish("after", "destroy", "");
    JavaInterfaceToWeb::unsubscribe("exit");
    JavaInterfaceToWeb::subscribe("after", &handler, false);
    std::thread([] { JavaInterfaceToWeb::publish("after", u"destroy", ""); }).join();
    SCENARIO_CHECK(hasNoEntry("after"));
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

const std::vector<test_support::Scenario> kScenarios = {
    {"no_jvm_at_first_call", noJvmAtFirstCall},
    {"class_missing", classMissing},
    {"throwing_initialize", throwingInitialize},
    {"first_call_subscribes_recorded_channel", firstCallSubscribesRecordedChannel},
    {"racing_first_calls", racingFirstCalls},
    {"exit_with_jvm_alive", exitWithJvmAlive},
    {"exit_after_destroy_jvm", exitAfterDestroyJvm},
    {"exit_from_native_thread", exitFromNativeThread},
};

} // namespace
} // namespace velmora_bridge::test

int main(int argc, char** argv) {
    // Killed before CTest's timeout of 60 seconds, so that a hang is reported as one.
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv, velmora_bridge::test::kScenarios, std::chrono::seconds(50));
}
