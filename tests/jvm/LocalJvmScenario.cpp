// A host that loads libjvm.so with RTLD_LOCAL, so that JNI_GetCreatedJavaVMs is not among the
// process's global symbols: the bridge must still find the JVM by the library's file name. A
// native thread's call before the JVM exists fails and starts an interval (the program holds the
// bridge's clock still, so the interval never ends); the main thread then
// creates the JVM (-Xcheck:jni) and publishes at once, which must reach Java at once, being the
// thread that created the JVM. The program links neither libjvm.so nor the JNI test helpers.
// Exits with status 0 when every check passed.

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <dlfcn.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// The bridge's clock, held still: the interval that the native thread's call started never ends,
// so only a thread recognised as attached by others can make an attempt after it.
extern "C" __attribute__((visibility("default"))) std::int64_t velmora_bridge_clock_for_tests() {
    return 1'000'000'000'000;
}

namespace {

using velmora_bridge::BridgeOperation;
using velmora_bridge::BridgeStatus;
using velmora_bridge::JavaInterfaceToWeb;

void check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "local libjvm scenario failed: %s\n", what.c_str());
        std::exit(1);
    }
}

const velmora_bridge::OperationCounts& utf16Publishes(const BridgeStatus& status) {
    return status.operations[static_cast<std::size_t>(BridgeOperation::publishUtf16)];
}

} // namespace

int main() {
    void* jvmLibrary = dlopen(VELMORA_BRIDGE_LIBJVM, RTLD_NOW | RTLD_LOCAL);
    check(jvmLibrary != nullptr, "libjvm.so could not be loaded");
    check(dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs") == nullptr,
          "libjvm.so's symbols are global after all");

    std::thread([] { JavaInterfaceToWeb::publish("local", "before the JVM", ""); }).join();
    BridgeStatus status;
    velmora_bridge::readBridgeStatus(status);
    check(status.binding == velmora_bridge::BindingState::noEnvironmentYet,
          "the call before the JVM did not find it missing");

    using CreateJavaVM = jint (*)(JavaVM**, void**, void*);
    const auto create = reinterpret_cast<CreateJavaVM>(dlsym(jvmLibrary, "JNI_CreateJavaVM"));
    check(create != nullptr, "JNI_CreateJavaVM not found");
    std::string classPath = std::string("-Djava.class.path=") + VELMORA_BRIDGE_RECORDING_JAR;
    JavaVMOption options[] = {{const_cast<char*>("-Xcheck:jni"), nullptr},
                              {classPath.data(), nullptr}};
    JavaVMInitArgs arguments{};
    arguments.version = JNI_VERSION_1_8;
    arguments.nOptions = 2;
    arguments.options = options;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    check(create(&vm, reinterpret_cast<void**>(&env), &arguments) == JNI_OK, "no JVM");

    JavaInterfaceToWeb::publish("local", u"from the thread that created the JVM", "");
    velmora_bridge::readBridgeStatus(status);
    check(utf16Publishes(status).calls == 1 && utf16Publishes(status).reachedJava == 1,
          std::string("the creating thread's publish did not reach Java; binding ") +
              velmora_bridge::bindingStateName(status.binding));

    jclass service = env->FindClass("com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub");
    check(service != nullptr, "the recording service is not on the class path");
    // The calls of publish, subscribe and unsubscribe; initialize's is not among them.
    jmethodID totalCalls = env->GetStaticMethodID(service, "totalCalls", "()J");
    check(totalCalls != nullptr, "totalCalls");
    check(env->CallStaticLongMethod(service, totalCalls) == 1, "Java did not record the publish");
    check(env->ExceptionCheck() == JNI_FALSE, "an exception is pending");
    env->DeleteLocalRef(service);
    std::printf("local libjvm scenario passed\n");
    return 0;
}
