// The library loaded, used and unloaded three times in one process, beside a JVM with -Xcheck:jni
// that stays: each load binds the class anew and calls the service's initialize once, and Java
// keeps the subscription that an unloaded copy made. The program does not link the library; it
// loads it with dlopen, finds the facade's calls with dlsym, calls them on a native thread and
// checks that dlclose unloaded it.
// Exits with status 0 when every check passed.

#include "JniTestSupport.h"

#include <dlfcn.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace velmora_bridge {
// Defined by the application; the library only stores the pointer.
class MessageHandler {};
} // namespace velmora_bridge

namespace {

using velmora_bridge::MessageHandler;
using velmora_bridge::test_support::LocalFrame;
using velmora_bridge::test_support::modifiedUtf8;

using Publish = void (*)(const std::string&, const std::string&, const std::string&);
using Subscribe = void (*)(const std::string&, MessageHandler*, bool);

constexpr const char* kPublish = "_ZN14velmora_bridge18JavaInterfaceToWeb7publishERKNSt7__cxx1112"
                                 "basic_stringIcSt11char_traitsIcESaIcEEES8_S8_";
constexpr const char* kSubscribe = "_ZN14velmora_bridge18JavaInterfaceToWeb9subscribeERKNSt7__"
                                   "cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPNS_"
                                   "14MessageHandlerEb";

void check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "reload scenario failed: %s\n", what.c_str());
        std::exit(1);
    }
}

jmethodID serviceMethod(JNIEnv* env, jclass service, const char* name, const char* signature) {
    jmethodID method = env->GetStaticMethodID(service, name, signature);
    check(method != nullptr && env->ExceptionCheck() == JNI_FALSE, name);
    return method;
}

// How often the service's initialize has run since its class was loaded.
int initializeCount(JNIEnv* env, jclass service) {
    const jint count =
        env->CallStaticIntMethod(service, serviceMethod(env, service, "initializeCount", "()I"));
    check(env->ExceptionCheck() == JNI_FALSE, "initializeCount raised");
    return count;
}

// The service's calls of publish, subscribe and unsubscribe since its class was loaded
// (initialize's not among them).
jlong totalCalls(JNIEnv* env, jclass service) {
    const jlong count =
        env->CallStaticLongMethod(service, serviceMethod(env, service, "totalCalls", "()J"));
    check(env->ExceptionCheck() == JNI_FALSE, "totalCalls raised");
    return count;
}

// The channels that Java holds subscribed, joined with commas.
std::string subscribedChannels(JNIEnv* env, jclass service) {
    LocalFrame frame(env);
    auto channels = static_cast<jobjectArray>(env->CallStaticObjectMethod(
        service, serviceMethod(env, service, "subscribedChannels", "()[Ljava/lang/String;")));
    check(env->ExceptionCheck() == JNI_FALSE, "subscribedChannels raised");
    std::string joined;
    for (jsize i = 0; i < env->GetArrayLength(channels); ++i) {
        auto channel = static_cast<jstring>(env->GetObjectArrayElement(channels, i));
        joined += (i == 0 ? "" : ",") + modifiedUtf8(env, channel);
        env->DeleteLocalRef(channel);
    }
    return joined;
}

} // namespace

int main() {
    velmora_bridge::test_support::createCheckedJvm(
        {std::string("-Djava.class.path=") + VELMORA_BRIDGE_RECORDING_JAR});
    JavaVM* vm = nullptr;
    jsize vms = 0;
    check(JNI_GetCreatedJavaVMs(&vm, 1, &vms) == JNI_OK && vms == 1, "no JVM");
    JNIEnv* env = nullptr;
    check(vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK, "no env");
    jclass service = env->FindClass("com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub");
    check(service != nullptr, "the recording service is not on the class path");

    MessageHandler handler;
    for (int load = 1; load <= 3; ++load) {
        void* library = dlopen(VELMORA_BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            check(false, std::string("dlopen: ") + dlerror());
        }
        const auto publish = reinterpret_cast<Publish>(dlsym(library, kPublish));
        const auto subscribe = reinterpret_cast<Subscribe>(dlsym(library, kSubscribe));
        check(publish != nullptr && subscribe != nullptr, "the facade's calls are not exported");

        const jlong callsBefore = totalCalls(env, service);
        // On a thread of their own, which has ended before the unload: a thread that has used
        // the library holds it loaded until its thread-local clean-up has run.
        std::thread([&] {
            publish("reload", "load " + std::to_string(load), "");
            subscribe("reload", &handler, true);
        }).join();
        check(initializeCount(env, service) == load,
              "initialize ran " + std::to_string(initializeCount(env, service)) +
                  " times after load " + std::to_string(load));
        // Each copy's registry starts empty, so each copy's subscribe tells Java.
        check(totalCalls(env, service) == callsBefore + 2,
              "load " + std::to_string(load) + ": publish and subscribe did not both reach Java");

        check(dlclose(library) == 0, "dlclose");
        check(dlopen(VELMORA_BRIDGE_LIBRARY, RTLD_NOW | RTLD_NOLOAD) == nullptr,
              "the library stayed loaded after dlclose");
        // Java keeps the subscription of the copy that is gone.
        check(subscribedChannels(env, service).find("reload") != std::string::npos,
              "Java dropped the unloaded copy's subscription");
    }
    std::printf("reload scenario passed: initialize ran once per load, three loads\n");
    return 0;
}
