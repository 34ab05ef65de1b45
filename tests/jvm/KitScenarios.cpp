// Scenarios of the facade's binding once the class is found and of process exit that the test kit
// can run, each in a fresh process: the kit starts the JVM (with -Xcheck:jni), records what the
// service received, and makes its initialize throw. The others are on the private harness, in
// FacadeScenarios.cpp.
//
//   velmora_bridge_jvm_kit_scenario <name>               runs the scenario in a child process and
//                                                        reports how that process ended
//   velmora_bridge_jvm_kit_scenario --in-process <name>  runs the scenario in this process
//
// A scenario calls passScenario() when all its checks have passed, just before the process ends;
// the launcher passes it only when the process then exits with status 0, so that a crash or hang
// at exit, after the checks, fails as well (velmora_bridge/testing/Scenarios.h). A failed check
// prints what failed and ends the process with status 1 at once.

#include "BridgeUseBeforeExit.h"
#include "LeftBehind.h"
#include "StartLine.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/testing/Scenarios.h>
#include <velmora_bridge/testing/ServiceKit.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// The application defines its handlers; the bridge only stores their addresses, so for these tests
// a handler needs nothing but an address of its own.
namespace velmora_bridge {
class MessageHandler {};
} // namespace velmora_bridge

namespace velmora_bridge::test {
namespace {

using testkit::passScenario;
using testkit::ServiceCall;
using testkit::ServiceKit;
using testkit::ServiceMethod;

#define CHECK(condition) VELMORA_BRIDGE_SCENARIO_CHECK(condition)

// A call as Java received it: method, texts unit for unit, none of them null, and flag; the
// thread is not compared.
ServiceCall expectedCall(ServiceMethod method, std::u16string channel = u"",
                         std::u16string message = u"", std::u16string extra = u"",
                         bool subscriptionFlag = false) {
    ServiceCall call{};
    call.method = method;
    call.channel = std::move(channel);
    call.message = std::move(message);
    call.extra = std::move(extra);
    call.subscriptionFlag = subscriptionFlag;
    return call;
}

ServiceCall publishCall(std::u16string channel, std::u16string message, std::u16string extra) {
    return expectedCall(ServiceMethod::publish, std::move(channel), std::move(message),
                        std::move(extra));
}

ServiceCall subscribeCall(std::u16string channel, bool subscriptionFlag) {
    return expectedCall(ServiceMethod::subscribe, std::move(channel), u"", u"", subscriptionFlag);
}

ServiceCall unsubscribeCall(std::u16string channel, bool subscriptionFlag) {
    return expectedCall(ServiceMethod::unsubscribe, std::move(channel), u"", u"", subscriptionFlag);
}

auto comparedParts(const ServiceCall& call) {
    return std::tie(call.method, call.channel, call.message, call.extra, call.subscriptionFlag,
                    call.nullArgument);
}

bool sameCalls(const std::vector<ServiceCall>& actual, const std::vector<ServiceCall>& expected) {
    return std::equal(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      [](const ServiceCall& a, const ServiceCall& b) {
                          return comparedParts(a) == comparedParts(b);
                      });
}

// The expected calls, one numbered line each as describeCalls writes them, without the thread,
// which they do not name.
std::string describeExpected(const std::vector<ServiceCall>& calls) {
    std::string lines;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string call = testkit::describeCall(calls[i]);
        lines += "  " + std::to_string(i + 1) + ". " + call.substr(0, call.rfind(" on thread \"")) +
                 "\n";
    }
    return lines;
}

// Fails the scenario, listing both, unless the calls are the expected ones in order.
#define CHECK_CALLS(actual, ...)                                                                   \
    do {                                                                                           \
        const std::vector<ServiceCall> scenarioActual = (actual);                                  \
        const std::vector<ServiceCall> scenarioExpected = __VA_ARGS__;                             \
        if (!sameCalls(scenarioActual, scenarioExpected)) {                                        \
            testkit::failScenario(__FILE__, __LINE__,                                              \
                                  "received calls\n" + testkit::describeCalls(scenarioActual) +    \
                                      "\nexpected\n" + describeExpected(scenarioExpected));        \
        }                                                                                          \
    } while (false)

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

// initialize throws: the build clears the exception and still looks the three methods up.
void throwingInitialize() {
    ServiceKit& kit = ServiceKit::start();
    kit.throwOnNextCall(ServiceMethod::initialize, "java.lang.RuntimeException",
                        "initialize failure requested by the test");
    MessageHandler handler;

    JavaInterfaceToWeb::publish("after", "initialize", "failed");
    CHECK(nothingPending());
    CHECK(kit.initializeCount() == 1);
    JavaInterfaceToWeb::subscribe("after", &handler, true);
    CHECK(nothingPending());
    CHECK(entryOf("after").handler == &handler);
    JavaInterfaceToWeb::unsubscribe("after");
    CHECK(nothingPending());
    CHECK(hasNoEntry("after"));
    CHECK_CALLS(kit.initializeCalls(), {expectedCall(ServiceMethod::initialize)});
    CHECK_CALLS(kit.calls(), {publishCall(u"after", u"initialize", u"failed"),
                              subscribeCall(u"after", true), unsubscribeCall(u"after", true)});
    CHECK(kit.initializeCount() == 1);
    passScenario();
}

// The first facade call is a subscribe of a channel that other code recorded directly: the
// binding is built all the same, and Java's subscribe is not called.
void firstCallSubscribesRecordedChannel() {
    ServiceKit& kit = ServiceKit::start();
    MessageHandler recorded;
    MessageHandler other;
    MessageHandlerRegistry::getInstance()->addChannelHandler("recorded", &recorded, true);

    JavaInterfaceToWeb::subscribe("recorded", &other, false);
    CHECK(kit.initializeCount() == 1);
    CHECK(kit.calls().empty());
    CHECK(entryOf("recorded").handler == &recorded);
    CHECK(entryOf("recorded").subscriptionFlag);

    // The binding that this call built is complete.
    JavaInterfaceToWeb::publish("recorded", "m", "e");
    CHECK_CALLS(kit.calls(), {publishCall(u"recorded", u"m", u"e")});
    CHECK(kit.initializeCount() == 1);
    passScenario();
}

// Sixteen native threads make the process's first facade call at the same moment.
void racingFirstCalls() {
    ServiceKit& kit = ServiceKit::start();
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

    CHECK(kit.initializeCount() == 1);
    std::vector<ServiceCall> calls = kit.calls();
    std::vector<ServiceCall> expected;
    for (int t = 0; t < kThreads; ++t) {
        std::string name = "race " + std::to_string(t);
        std::u16string javaName(name.begin(), name.end());
        expected.push_back(t % 2 == 0 ? publishCall(javaName, u"m", u"e")
                                      : subscribeCall(javaName, true));
        if (t % 2 == 1) {
            CHECK(entryOf(name).handler == &handlers[static_cast<std::size_t>(t)]);
        }
    }
    auto byText = [](const ServiceCall& a, const ServiceCall& b) {
        return comparedParts(a) < comparedParts(b);
    };
    std::sort(calls.begin(), calls.end(), byText);
    std::sort(expected.begin(), expected.end(), byText);
    CHECK_CALLS(calls, expected);
    passScenario();
}

// The process ends by returning from main while the JVM runs.
void exitWithJvmAlive() {
    ServiceKit& kit = ServiceKit::start();
    static MessageHandler handler;
    useTheBridge(handler);
    startBlockedAttachedThread();
    CHECK(kit.initializeCount() == 1);
    CHECK_CALLS(kit.calls(), {subscribeCall(u"exit", true), publishCall(u"exit", u"from main", u""),
                              publishCall(u"exit", u"from a native thread", u""),
                              publishCall(u"exit", u"from a thread that never ends", u"")});
    passScenario();
}

// An entry recorded directly under a channel whose Java string does not fit in the heap: the
// unsubscribe cannot tell Java, so the entry stays, and the OutOfMemoryError is not left behind.
void unsubscribeOfChannelLargerThanTheHeap() {
    testkit::JvmOptions options;
    options.extraOptions = {"-Xmx16m"};
    ServiceKit& kit = ServiceKit::start(options);
    JavaInterfaceToWeb::publish("build", "the binding", "");
    MessageHandler handler;
    const std::string channel(50 * 1024 * 1024, 'c');
    MessageHandlerRegistry::getInstance()->addChannelHandler(channel, &handler, true);

    auto expectKept = [&] {
        const ChannelHandlerEntry entry =
            MessageHandlerRegistry::getInstance()->copyChannelHandler(channel);
        CHECK(entry.handler == &handler);
        CHECK(entry.subscriptionFlag);
        CHECK(kit.calls(ServiceMethod::unsubscribe).empty());
    };
    JavaInterfaceToWeb::unsubscribe(channel);
    CHECK(nothingPending());
    expectKept();
    // On a thread that the bridge attaches, too; that thread's exception is not the caller's.
    bool pendingOnThread = true;
    std::thread([&] {
        JavaInterfaceToWeb::unsubscribe(channel);
        pendingOnThread = !nothingPending();
    }).join();
    CHECK(!pendingOnThread);
    expectKept();

    // The facade still works.
    MessageHandler small;
    JavaInterfaceToWeb::subscribe("small", &small, true);
    JavaInterfaceToWeb::unsubscribe("small");
    CHECK_CALLS(kit.calls(ServiceMethod::unsubscribe), {unsubscribeCall(u"small", true)});
    CHECK(hasNoEntry("small"));
    passScenario();
}

const std::vector<testkit::Scenario> kScenarios = {
    {"throwing_initialize", throwingInitialize},
    {"first_call_subscribes_recorded_channel", firstCallSubscribesRecordedChannel},
    {"racing_first_calls", racingFirstCalls},
    {"exit_with_jvm_alive", exitWithJvmAlive},
    {"unsubscribe_of_channel_larger_than_the_heap", unsubscribeOfChannelLargerThanTheHeap},
};

} // namespace
} // namespace velmora_bridge::test

int main(int argc, char** argv) {
    // Killed before CTest's timeout of 60 seconds, so that a hang is reported as one.
    return velmora_bridge::testkit::runScenarioCommand(argc, argv, velmora_bridge::test::kScenarios,
                                                       std::chrono::seconds(50));
}
