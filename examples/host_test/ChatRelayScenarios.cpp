// What can happen only once in a process, because the bridge binds the service class once: each
// scenario runs in a fresh process of its own (velmora_bridge/testing/Scenarios.h), e.g.
//   chat_relay_scenarios initialize_throws
//   chat_relay_scenarios --all

#include "ChatRelay.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/testing/Scenarios.h>
#include <velmora_bridge/testing/ServiceKit.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velmora_bridge::BindingState;
using velmora_bridge::testkit::ServiceCall;
using velmora_bridge::testkit::ServiceKit;
using velmora_bridge::testkit::ServiceMethod;
using Calls = std::vector<ServiceCall>;

#define CHECK(condition) VELMORA_BRIDGE_SCENARIO_CHECK(condition)

void checkOrFail(const velmora_bridge::testkit::Check& check) {
    if (!check) {
        velmora_bridge::testkit::failScenario(__FILE__, __LINE__, check.message());
    }
}

bool heartbeats(const Calls& calls, std::size_t count) {
    std::size_t seen = 0;
    for (const ServiceCall& call : calls) {
        seen +=
            call.method == ServiceMethod::publish && call.channelUtf8() == "chat/lobby/presence";
    }
    return seen >= count;
}

// The service's initialize throws when the bridge binds the class: the relay goes on beating.
void initializeThrows() {
    ServiceKit& kit = ServiceKit::start();
    kit.throwOnNextCall(ServiceMethod::initialize, "java.lang.IllegalStateException",
                        "service not ready");
    chat::ChatRelay relay("lobby", 5ms);
    relay.start();
    checkOrFail(kit.waitFor([](const Calls& calls) { return heartbeats(calls, 2); }, 5s,
                            "two heartbeats after a failed initialize"));
    relay.stop();
    CHECK(kit.initializeCount() == 1);
    CHECK(kit.initializeCalls().size() == 1);
    velmora_bridge::testkit::passScenario();
}

// The relay starts before the JVM: its first heartbeats go nowhere, the later ones reach Java.
void firstCallBeforeTheJvm() {
    chat::ChatRelay relay("lobby", 5ms);
    relay.start();
    std::this_thread::sleep_for(50ms);
    ServiceKit& kit = ServiceKit::start();
    checkOrFail(kit.waitFor([](const Calls& calls) { return heartbeats(calls, 2); }, 5s,
                            "two heartbeats once the JVM runs"));
    relay.stop();
    velmora_bridge::BridgeStatus status;
    velmora_bridge::readBridgeStatus(status);
    CHECK(status.binding == BindingState::bound);
    CHECK(status.operations[0].noEnvironment >= 1);
    velmora_bridge::testkit::passScenario();
}

// The JVM has no service class: every call does nothing and the relay still starts and stops.
void classNotFound() {
    ServiceKit::startJvmWithoutService();
    chat::ChatRelay relay("lobby", 5ms);
    relay.start();
    std::this_thread::sleep_for(50ms);
    relay.stop();
    velmora_bridge::BridgeStatus status;
    velmora_bridge::readBridgeStatus(status);
    CHECK(status.binding == BindingState::classNotFound);
    CHECK(status.operations[0].reachedJava == 0);
    velmora_bridge::testkit::passScenario();
}

const std::vector<velmora_bridge::testkit::Scenario> kScenarios = {
    {"initialize_throws", initializeThrows},
    {"first_call_before_the_jvm", firstCallBeforeTheJvm},
    {"class_not_found", classNotFound},
};

} // namespace

int main(int argc, char** argv) {
    return velmora_bridge::testkit::runScenarioCommand(argc, argv, kScenarios, 60s);
}
