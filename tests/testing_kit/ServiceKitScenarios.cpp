// What the test kit does once per process: starting the JVM and binding to the service class.

#include "JniTestSupport.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/testing/Scenarios.h>
#include <velmora_bridge/testing/ServiceKit.h>

#include <string>

namespace velmora_bridge::testkit {
namespace {

using namespace std::chrono_literals;

#define CHECK(condition) VELMORA_BRIDGE_SCENARIO_CHECK(condition)

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The service's initialize is recorded apart from the calls, on the thread whose call bound the
// class, and a clear() keeps it: it belongs to no test.
void initializeIsRecordedApart() {
    ServiceKit& kit = ServiceKit::start();
    CHECK(kit.initializeCalls().empty());
    JavaInterfaceToWeb::publish("c", "m", "");
    const auto calls = kit.calls();
    CHECK(calls.size() == 1);
    CHECK(calls[0].method == ServiceMethod::publish);
    kit.clear();
    const auto initializes = kit.initializeCalls();
    CHECK(initializes.size() == 1);
    CHECK(initializes[0].method == ServiceMethod::initialize);
    CHECK(initializes[0].thread.name == "main");
    CHECK(!initializes[0].thread.startedByJava);
    CHECK(kit.initializeCount() == 1);
    CHECK(kit.calls().empty());
    passScenario();
}

// A second start is refused: a process has one JVM.
void startTwiceIsRefused() {
    ServiceKit& kit = ServiceKit::start();
    try {
        ServiceKit::start();
        CHECK(!"a second start was accepted");
    } catch (const KitError& error) {
        CHECK(contains(error.what(), "has already run"));
    }
    CHECK(&ServiceKit::adopt() == &kit);
    passScenario();
}

// A JVM that the host made with the kit's jar is adopted; options pass through to it.
void adoptsTheRunningJvm() {
    test_support::createCheckedJvm({"-Djava.class.path=" + ServiceKit::recordingJarPath()});
    ServiceKit& kit = ServiceKit::adopt();
    JavaInterfaceToWeb::publish("c", "m", "");
    CHECK(kit.calls(ServiceMethod::publish).size() == 1);
    passScenario();
}

// A JVM whose ServerPubSub is another class is refused, naming where that class came from.
void refusesAnotherServiceClass() {
    test_support::createCheckedJvm({"-Djava.class.path=" VELMORA_BRIDGE_OTHER_SERVICE_JAR});
    try {
        ServiceKit::adopt();
        CHECK(!"another service class was adopted");
    } catch (const KitError& error) {
        CHECK(contains(error.what(), "is not the kit's recording class"));
        CHECK(contains(error.what(), "velmora_bridge_bench.jar"));
    }
    try {
        ServiceKit::instance();
        CHECK(!"a kit was made");
    } catch (const KitError&) {
    }
    passScenario();
}

// Without any JVM, adopt says so.
void refusesWithoutAJvm() {
    try {
        ServiceKit::adopt();
        CHECK(!"adopted without a JVM");
    } catch (const KitError& error) {
        CHECK(contains(error.what(), "no JVM runs"));
    }
    passScenario();
}

// JVM options pass through after the kit's own.
void passesOptionsThrough() {
    JvmOptions options;
    options.extraOptions = {"-Dkit.probe=seen"};
    ServiceKit::start(options);
    JavaVM* vm = nullptr;
    jsize count = 0;
    JNI_GetCreatedJavaVMs(&vm, 1, &count);
    JNIEnv* env = nullptr;
    vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8);
    jclass system = env->FindClass("java/lang/System");
    jmethodID getProperty =
        env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring name = env->NewStringUTF("kit.probe");
    auto value = static_cast<jstring>(env->CallStaticObjectMethod(system, getProperty, name));
    CHECK(!env->ExceptionCheck());
    CHECK(test_support::modifiedUtf8(env, value) == "seen");
    passScenario();
}

const std::vector<Scenario> kScenarios = {
    {"initialize_is_recorded_apart", initializeIsRecordedApart},
    {"start_twice_is_refused", startTwiceIsRefused},
    {"adopts_the_running_jvm", adoptsTheRunningJvm},
    {"refuses_another_service_class", refusesAnotherServiceClass},
    {"refuses_without_a_jvm", refusesWithoutAJvm},
    {"passes_options_through", passesOptionsThrough},
};

} // namespace
} // namespace velmora_bridge::testkit

int main(int argc, char** argv) {
    return velmora_bridge::testkit::runScenarioCommand(
        argc, argv, velmora_bridge::testkit::kScenarios, std::chrono::seconds(60));
}
