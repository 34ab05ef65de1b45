// The native library of an application plugin, as the start-up scenarios load it with System.load
// from the plugin's class: its JNI_OnLoad publishes through the facade at once, so that the
// bridge's first lookup of the service class may run in the context of the plugin's class loader.

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <jni.h>

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* /*vm*/, void* /*reserved*/) {
    try {
        velmora_bridge::JavaInterfaceToWeb::publish("plugin library", "from JNI_OnLoad", "");
    } catch (...) {
        // No C++ exception may cross into the JVM; System.load then throws UnsatisfiedLinkError.
        return JNI_ERR;
    }
    return JNI_VERSION_1_8;
}
