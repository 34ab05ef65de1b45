// The delivery library loaded with dlopen, registered, used and unloaded twice beside one JVM with
// -Xcheck:jni that stays, the recording jar on the class path. The program links the bridge but
// not the delivery library, so that a dlclose can unload it; it finds the library's functions with
// dlsym. Checked: a dlclose after unregisterNativeDeliveries unloads the library, and Java's next
// call of the native method raises UnsatisfiedLinkError in Java instead of jumping into freed code;
// a dlclose while a registration stands leaves the library loaded (it keeps itself loaded), and the
// method keeps working; loaded again, the library registers and delivers anew.
// Exits with status 0 when every check passed.

#include "JniTestSupport.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/delivery/DeliveryStatus.h>
#include <velmora_bridge/delivery/NativeDelivery.h>

#include <dlfcn.h>
#include <jni.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora_bridge {
class MessageHandler {
public:
    std::atomic<int> messages{0};
    std::string last;
};
} // namespace velmora_bridge

namespace {

using velmora_bridge::MessageHandler;
using velmora_bridge::test_support::LocalFrame;
namespace delivery = velmora_bridge::delivery;

using SetHandlerCall = void (*)(delivery::HandlerCall);
using RegisterByName = delivery::Registration (*)(JNIEnv*, const char*, const char*);
using Unregister = int (*)(JNIEnv*);
using ReadStatus = void (*)(delivery::DeliveryStatus&);

constexpr const char* kSetHandlerCall =
    "_ZN14velmora_bridge8delivery14setHandlerCallESt8functionIFvRNS_14MessageHandlerERKNSt7__"
    "cxx1112basic_stringIcSt11char_traitsIcESaIcEEESB_EE";
constexpr const char* kRegisterByName =
    "_ZN14velmora_bridge8delivery22registerNativeDeliveryEP7JNIEnv_PKcS4_";
constexpr const char* kUnregister =
    "_ZN14velmora_bridge8delivery26unregisterNativeDeliveriesEP7JNIEnv_";
constexpr const char* kReadStatus =
    "_ZN14velmora_bridge8delivery18readDeliveryStatusERNS0_14DeliveryStatusE";

constexpr const char* kProbeClass = "com/quarvel/toolbox/shared/velmora_bridge/DeliveryProbe";

void check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "delivery reload scenario failed: %s\n", what.c_str());
        std::exit(1);
    }
}

template <typename Function> Function symbol(void* library, const char* name) {
    auto found = reinterpret_cast<Function>(dlsym(library, name));
    check(found != nullptr, std::string("the library does not export ") + name);
    return found;
}

// dlopen of the library, failing the scenario with the loader's reason when it cannot.
void* load(int flags) {
    void* library = dlopen(VELMORA_BRIDGE_DELIVERY_LIBRARY, flags);
    if (library == nullptr) {
        const char* reason = dlerror();
        check(false, std::string("dlopen: ") + (reason != nullptr ? reason : "no reason"));
    }
    return library;
}

bool loaded() {
    void* handle = dlopen(VELMORA_BRIDGE_DELIVERY_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// DeliveryProbe.deliver(channel, message, null) from Java, on a native thread that attaches
// itself and has ended when this returns, so that no thread-local clean-up of a thread that
// delivered holds a library loaded; gives what Java saw ("" or the Throwable's toString()).
std::string deliverFromJava(const std::string& message) {
    std::string outcome;
    velmora_bridge::test_support::runOnApplicationThread("deliverer", [&](JNIEnv* env) {
        LocalFrame frame(env);
        jclass probe = env->FindClass(kProbeClass);
        check(probe != nullptr, "DeliveryProbe is not on the class path");
        jmethodID deliver = env->GetStaticMethodID(
            probe, "deliver",
            "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
        auto text = static_cast<jstring>(
            env->CallStaticObjectMethod(probe, deliver, env->NewStringUTF("reload"),
                                        env->NewStringUTF(message.c_str()), nullptr));
        check(!env->ExceptionCheck(), "DeliveryProbe.deliver raised");
        outcome = velmora_bridge::test_support::modifiedUtf8(env, text);
    });
    return outcome;
}

} // namespace

int main() {
    velmora_bridge::test_support::createCheckedJvm(
        {std::string("-Djava.class.path=") + VELMORA_BRIDGE_RECORDING_JAR});
    JNIEnv* env = velmora_bridge::test_support::attachedEnv();
    static MessageHandler handler;
    velmora_bridge::JavaInterfaceToWeb::subscribe("reload", &handler, true);
    const delivery::HandlerCall call = [](MessageHandler& h, const std::string&,
                                          const std::string& message) {
        h.last = message;
        ++h.messages;
    };
    check(!loaded(), "the delivery library is loaded before the program loads it");

    // First load: registered, used, taken back, unloaded.
    void* library = load(RTLD_NOW | RTLD_LOCAL);
    symbol<SetHandlerCall>(library, kSetHandlerCall)(call);
    const delivery::Registration first =
        symbol<RegisterByName>(library, kRegisterByName)(env, kProbeClass, "deliverToNative");
    check(first.registered, "first load: " + first.problem);
    check(deliverFromJava("load 1") == "", "first load: the delivery raised in Java");
    check(handler.messages == 1 && handler.last == "load 1", "first load: not delivered");
    check(symbol<Unregister>(library, kUnregister)(env) == 1, "first load: not unregistered");
    check(dlclose(library) == 0, "dlclose");
    check(!loaded(), "the library stayed loaded after unregistering and dlclose");
    const std::string unloaded = deliverFromJava("after the unload");
    check(unloaded.rfind("java.lang.UnsatisfiedLinkError", 0) == 0,
          "after the unload Java saw '" + unloaded + "', not UnsatisfiedLinkError");
    check(handler.messages == 1, "a message arrived after the unload");

    // Second load: a new copy, whose counts start again; a dlclose while it is registered leaves
    // it loaded and working, until the registration is taken back.
    library = load(RTLD_NOW | RTLD_LOCAL);
    symbol<SetHandlerCall>(library, kSetHandlerCall)(call);
    const delivery::Registration second =
        symbol<RegisterByName>(library, kRegisterByName)(env, kProbeClass, "deliverToNative");
    check(second.registered, "second load: " + second.problem);
    check(deliverFromJava("load 2") == "", "second load: the delivery raised in Java");
    delivery::DeliveryStatus status;
    symbol<ReadStatus>(library, kReadStatus)(status);
    check(status.counts.delivered == 1 && status.registrations == 1,
          "second load: the new copy's counts do not start again");
    check(dlclose(library) == 0, "dlclose while registered");
    check(loaded(), "a dlclose unloaded the library while its native method was registered");
    check(deliverFromJava("still registered") == "", "the kept library's delivery raised");
    check(handler.messages == 3 && handler.last == "still registered",
          "the kept library did not deliver");
    library = load(RTLD_NOW | RTLD_NOLOAD);
    check(symbol<Unregister>(library, kUnregister)(env) == 1, "second load: not unregistered");
    check(dlclose(library) == 0, "the last dlclose");
    check(!loaded(), "the library stayed loaded after its registration was taken back");
    check(deliverFromJava("at the end").rfind("java.lang.UnsatisfiedLinkError", 0) == 0,
          "after the second unload Java did not see UnsatisfiedLinkError");
    std::printf("delivery reload scenario passed: two loads, unloaded once unregistered\n");
    return 0;
}
