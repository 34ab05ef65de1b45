// The native library of an application plugin, as the delivery scenarios load it with System.load
// from the plugin's class: its JNI_OnLoad registers the delivery library's implementation of
// DeliveryProbe.deliverToNative by name. There FindClass searches the class loader of the class
// that loaded the library, the plugin's, which no thread of the application sees.

#include <velmora_bridge/delivery/NativeDelivery.h>

#include <jni.h>

#include <cstdio>

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8) != JNI_OK) {
        return JNI_ERR;
    }
    const velmora_bridge::delivery::Registration registration =
        velmora_bridge::delivery::registerNativeDelivery(
            env, "com.quarvel.toolbox.shared.velmora_bridge.DeliveryProbe", "deliverToNative");
    if (!registration) {
        std::fprintf(stderr, "plugin library: %s\n", registration.problem.c_str());
        // System.load then throws UnsatisfiedLinkError.
        return JNI_ERR;
    }
    return JNI_VERSION_1_8;
}
