// The delivery library's once-per-process scenarios, each run in a fresh process by the launcher
// (velmora_bridge/testing/Scenarios.h) and judged by how that process ended: registration from a
// plugin library's JNI_OnLoad and for a class of a plugin's class loader (the JVM's class path
// holds neither), what Java sees before registration, the process's exit while Java threads are
// inside deliveries, and deliveries after DestroyJavaVM. Every JVM runs with -Xcheck:jni.

#include "DeliveryProbe.h"
#include "JniTestSupport.h"
#include "LateExitCheck.h"
#include "ScenarioLauncher.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/delivery/NativeDelivery.h>
#include <velmora_bridge/delivery/Subscription.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace velmora_bridge::test {
namespace {

using delivery::Outcome;
using test_support::attachedEnv;
using test_support::LocalFrame;
using test_support::throwIfJavaException;

// Handlers that are never destroyed: Java threads may still deliver while the process exits.
RecordingHandler& keptHandler() {
    static auto* handler = new RecordingHandler;
    return *handler;
}

// A JVM whose class path is an empty folder, so that only the plugin's loader sees the probe.
void createJvmWithoutClassPath() {
    test_support::createCheckedJvm(
        {std::string("-Djava.class.path=") + VELMORA_BRIDGE_EMPTY_CLASS_PATH});
}

void createJvmWithRecordingJar() {
    test_support::createCheckedJvm(
        {std::string("-Djava.class.path=") + VELMORA_BRIDGE_RECORDING_JAR});
}

// new URLClassLoader(new URL[] {new File(plugin jar).toURI().toURL()}), as a global reference.
jobject newPluginLoader(JNIEnv* env) {
    LocalFrame frame(env, 32);
    jclass fileClass = env->FindClass("java/io/File");
    throwIfJavaException(env, "File");
    jobject file =
        env->NewObject(fileClass, env->GetMethodID(fileClass, "<init>", "(Ljava/lang/String;)V"),
                       env->NewStringUTF(VELMORA_BRIDGE_PLUGIN_JAR));
    throwIfJavaException(env, "new File");
    jobject uri =
        env->CallObjectMethod(file, env->GetMethodID(fileClass, "toURI", "()Ljava/net/URI;"));
    throwIfJavaException(env, "File.toURI");
    jclass uriClass = env->FindClass("java/net/URI");
    jobject url =
        env->CallObjectMethod(uri, env->GetMethodID(uriClass, "toURL", "()Ljava/net/URL;"));
    throwIfJavaException(env, "URI.toURL");
    jclass urlClass = env->FindClass("java/net/URL");
    jobjectArray urls = env->NewObjectArray(1, urlClass, url);
    throwIfJavaException(env, "URL[]");
    jclass loaderClass = env->FindClass("java/net/URLClassLoader");
    jobject loader = env->NewObject(
        loaderClass, env->GetMethodID(loaderClass, "<init>", "([Ljava/net/URL;)V"), urls);
    throwIfJavaException(env, "new URLClassLoader");
    return env->NewGlobalRef(loader);
}

// ServicePlugin.loadLibrary(path), on the plugin's own class, so that the library's JNI_OnLoad runs
// in the plugin loader's context.
void loadLibraryThroughPlugin(JNIEnv* env, jobject loader, const char* path) {
    LocalFrame frame(env);
    jclass loaderClass = env->GetObjectClass(loader);
    jmethodID loadClass =
        env->GetMethodID(loaderClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
    auto plugin = static_cast<jclass>(env->CallObjectMethod(
        loader, loadClass, env->NewStringUTF("com.quarvel.toolbox.plugin.ServicePlugin")));
    throwIfJavaException(env, "loadClass ServicePlugin");
    jmethodID load = env->GetStaticMethodID(plugin, "loadLibrary", "(Ljava/lang/String;)V");
    throwIfJavaException(env, "ServicePlugin.loadLibrary");
    env->CallStaticVoidMethod(plugin, load, env->NewStringUTF(path));
    throwIfJavaException(env, "System.load of the plugin library");
}

// The probe's handler, recorded straight in the registry: the facade's class is on the plugin's
// loader too, which these scenarios do not bind.
void recordHandler(const char* channel, MessageHandler* handler) {
    MessageHandlerRegistry::getInstance()->addChannelHandler(channel, handler, true);
}

// Before any registration, Java's call of the native method raises UnsatisfiedLinkError in Java,
// which the service handles; nothing reaches the library. Then a plugin library that the plugin's
// class loads registers by name from its JNI_OnLoad, where FindClass sees the plugin's loader,
// while the application's own thread cannot find the class.
void registersFromJniOnLoad() {
    createJvmWithoutClassPath();
    JNIEnv* env = attachedEnv();
    delivery::setHandlerCall(callOnMessage);
    RecordingHandler& handler = keptHandler();
    recordHandler("plugin/in", &handler);
    const jobject loader = newPluginLoader(env);
    const Probe probe(env, loader);

    const std::string before = probe.deliver(env, u"plugin/in", u"before the registration");
    SCENARIO_CHECK(before.rfind("java.lang.UnsatisfiedLinkError", 0) == 0);
    SCENARIO_CHECK(deliveryStatus().deliveries() == 0);
    const delivery::Registration fromHere =
        delivery::registerNativeDelivery(env, kProbeClass, kProbeMethod);
    SCENARIO_CHECK(!fromHere);
    SCENARIO_CHECK(fromHere.problem.find("not found by this thread's class loader") !=
                   std::string::npos);

    loadLibraryThroughPlugin(env, loader, VELMORA_BRIDGE_DELIVERY_PLUGIN_LIBRARY);
    SCENARIO_CHECK(deliveryStatus().registrations == 1);
    SCENARIO_CHECK(probe.deliver(env, u"plugin/in", u"after the registration") == "");
    SCENARIO_CHECK(probe.deliverOnNewThread(env, u"plugin/in", u"from a Java thread") == "");
    const auto messages = handler.take();
    SCENARIO_CHECK(messages.size() == 2);
    SCENARIO_CHECK(messages[0].second == "after the registration");
    SCENARIO_CHECK(deliveryStatus().counts.delivered == 2);
    test_support::passScenario();
}

// A service class that a plugin's class loader defines: a native thread's FindClass does not find
// it, so registering by name is refused with that reason; the host hands the class itself over,
// as it has it from the loader, and messages arrive.
void registersClassOfAPluginLoader() {
    createJvmWithoutClassPath();
    JNIEnv* env = attachedEnv();
    delivery::setHandlerCall(callOnMessage);
    RecordingHandler& handler = keptHandler();
    recordHandler("plugin/class", &handler);
    const jobject loader = newPluginLoader(env);
    const Probe probe(env, loader);
    test_support::runOnApplicationThread("native registrar", [&](JNIEnv* threadEnv) {
        const delivery::Registration byName =
            delivery::registerNativeDelivery(threadEnv, kProbeClass, kProbeMethod);
        SCENARIO_CHECK(!byName);
        SCENARIO_CHECK(byName.problem.find("hand the class itself over") != std::string::npos);
        const delivery::Registration byClass =
            delivery::registerNativeDelivery(threadEnv, probe.javaClass(), kProbeMethod);
        SCENARIO_CHECK(byClass);
        SCENARIO_CHECK(probe.deliver(threadEnv, u"plugin/class", u"from the native thread") == "");
    });
    SCENARIO_CHECK(probe.deliverOnNewThread(env, u"plugin/class", u"from a Java thread") == "");
    const auto messages = handler.take();
    SCENARIO_CHECK(messages.size() == 2);
    SCENARIO_CHECK(messages[1].second == "from a Java thread");
    test_support::passScenario();
}

// Checked after every exit handler: the library's state was not destroyed under the deliveries
// that were still coming: its status reads, and a delivery is counted (no handler: the bridge's
// registry is gone by now).
void deliveryStateKeptAtExit() {
    const delivery::DeliveryStatus before = deliveryStatus();
    const delivery::DeliveryResult late = delivery::deliver("exit/in", "after every exit handler");
    if (late.outcome != Outcome::noHandler ||
        deliveryStatus().deliveries() <= before.deliveries()) {
        test_support::failScenario(__FILE__, __LINE__,
                                   "a delivery after the exit handlers was not counted as "
                                   "noHandler");
    }
    test_support::passScenario();
}

// The process exits while Java threads are inside deliveries (their handler takes a little while):
// nothing of the library is destroyed under them, no crash, no JNI warning.
void exitWithDeliveriesInside() {
    createJvmWithRecordingJar();
    JNIEnv* env = attachedEnv();
    delivery::setHandlerCall(
        [](MessageHandler& handler, const std::string& channel, const std::string& message) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            handler.onMessage(channel, message);
        });
    SCENARIO_CHECK(delivery::registerNativeDelivery(env, kProbeClass, kProbeMethod));
    JavaInterfaceToWeb::subscribe("exit/in", &keptHandler(), true);
    static const Probe* probe = new Probe(env);
    probe->startDelivering(env, 4, u"exit/in", u"while the process exits");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (keptHandler().count() < 200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    SCENARIO_CHECK(keptHandler().count() >= 200);
    test_support::setLateExitCheck(deliveryStateKeptAtExit);
    std::exit(0);
}

std::atomic<long> g_callsAtClose{-1};
RecordingHandler* s_byExitHandler = nullptr;

// Handles closed while the process exits with deliveries under way: Java threads deliver to two
// channels, one handle is closed by an exit handler of the program's, the other by its static
// destructor; the process ends cleanly, with no hang and no JNI misuse.
void closeDuringExit() {
    createJvmWithRecordingJar();
    JNIEnv* env = attachedEnv();
    delivery::setHandlerCall(
        [](MessageHandler& handler, const std::string& channel, const std::string& message) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            handler.onMessage(channel, message);
        });
    SCENARIO_CHECK(delivery::registerNativeDelivery(env, kProbeClass, kProbeMethod));
    static RecordingHandler* const byExitHandler = new RecordingHandler;
    static delivery::Subscription* const closedByExitHandler =
        new delivery::Subscription("exit/closed", byExitHandler, true);
    static const delivery::Subscription destroyedAtExit("exit/destroyed", &keptHandler(), true);
    SCENARIO_CHECK(*closedByExitHandler);
    SCENARIO_CHECK(destroyedAtExit);
    static const Probe* probe = new Probe(env);
    probe->startDelivering(env, 2, u"exit/closed", u"while the process exits");
    probe->startDelivering(env, 2, u"exit/destroyed", u"while the process exits");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((keptHandler().count() < 100 || byExitHandler->count() < 100) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    SCENARIO_CHECK(keptHandler().count() >= 100 && byExitHandler->count() >= 100);
    // Registered after the bridge's exit handlers, so it runs before them, with the deliveries
    // still coming.
    std::atexit([] {
        closedByExitHandler->close();
        g_callsAtClose.store(s_byExitHandler->count());
    });
    s_byExitHandler = byExitHandler;
    test_support::setLateExitCheck([] {
        // Once every exit handler and static destructor has run: the handler closed by the exit
        // handler was not called again, and a delivery is still counted.
        if (s_byExitHandler->count() != g_callsAtClose.load() ||
            delivery::deliver("exit/closed", "late").outcome != Outcome::noHandler) {
            test_support::failScenario(__FILE__, __LINE__,
                                       "a handler was called after its close returned at exit");
        }
        test_support::passScenario();
    });
    std::exit(0);
}

// Deliveries after DestroyJavaVM began: daemon Java threads deliver while the main thread destroys
// the JVM (the threads stay blocked in it, as the JVM arranges); afterwards a delivery through the
// plain entry still reaches the handler, which the bridge's registry keeps, and is counted.
void deliveriesAfterDestroyJvm() {
    createJvmWithRecordingJar();
    JNIEnv* env = attachedEnv();
    delivery::setHandlerCall(callOnMessage);
    SCENARIO_CHECK(delivery::registerNativeDelivery(env, kProbeClass, kProbeMethod));
    JavaInterfaceToWeb::subscribe("destroy/in", &keptHandler(), true);
    {
        const Probe probe(env);
        probe.startDelivering(env, 4, u"destroy/in", u"while the JVM is destroyed");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (keptHandler().count() < 200 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        SCENARIO_CHECK(keptHandler().count() >= 200);
    }
    JavaVM* vm = test_support::createdJvm();
    SCENARIO_CHECK(vm->DestroyJavaVM() == JNI_OK);
    const delivery::DeliveryStatus before = deliveryStatus();
    const long handled = keptHandler().count();
    const delivery::DeliveryResult after = delivery::deliver("destroy/in", "after DestroyJavaVM");
    SCENARIO_CHECK(after.outcome == Outcome::delivered);
    SCENARIO_CHECK(countsSince(before).delivered >= 1);
    SCENARIO_CHECK(keptHandler().count() >= handled + 1);
    // The native method with no environment: refused, and the status still reads.
    SCENARIO_CHECK(delivery::deliverFromJava(nullptr, nullptr, nullptr).outcome ==
                   Outcome::refused);
    SCENARIO_CHECK(delivery::unregisterNativeDeliveries(nullptr) == 0);
    SCENARIO_CHECK(deliveryStatus().registrations == 1);
    test_support::passScenario();
}

const std::vector<test_support::Scenario> kScenarios = {
    {"registers_from_jni_on_load", registersFromJniOnLoad},
    {"registers_class_of_a_plugin_loader", registersClassOfAPluginLoader},
    {"exit_with_deliveries_inside", exitWithDeliveriesInside},
    {"deliveries_after_destroy_jvm", deliveriesAfterDestroyJvm},
    {"close_during_exit", closeDuringExit},
};

} // namespace
} // namespace velmora_bridge::test

int main(int argc, char** argv) {
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv, velmora_bridge::test::kScenarios, std::chrono::seconds(60));
}
