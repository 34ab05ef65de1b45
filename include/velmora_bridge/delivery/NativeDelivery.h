#ifndef VELMORA_BRIDGE_DELIVERY_NATIVE_DELIVERY_H
#define VELMORA_BRIDGE_DELIVERY_NATIVE_DELIVERY_H

/// \file
/// The Java side of the delivery library: the host's service class declares a native method, and
/// the library registers its own implementation for it, so that the host writes no JNI function.
///
///   static native void deliverToNative(String channel, String message, String extra);
///
/// The name is the host's; the signature is kNativeDeliverySignature (the three texts of a
/// publish; `extra`, such as a content type, is not read and may be null). Each call delivers
/// the message to the channel's handler on the calling Java thread, as deliver() does
/// (Delivery.h), reading the Java strings as standard UTF-8; it returns nothing to Java, raises
/// nothing in Java and counts what it did (DeliveryStatus.h).
///
/// Where to register (the whole story, and what Java sees before, is docs/delivery.md, @ref
/// delivery):
///  - a host library that Java loads (System.load, System.loadLibrary) registers from its
///    JNI_OnLoad by name: FindClass there looks through the class loader of the class that loaded
///    the library, a plugin's loader included;
///  - native code on a thread that the application created or attached registers by name, where
///    FindClass sees only the system class loader: for a service class on the class path;
///  - a service class on another class loader (a plugin's) without a JNI_OnLoad of the host's is
///    registered through the class itself, which the host has from that loader (a native method's
///    jclass, ClassLoader.loadClass).

#include <velmora_bridge/delivery/Delivery.h>
#include <velmora_bridge/delivery/Export.h>

#include <jni.h>

#include <string>

namespace velmora_bridge::delivery {

/// The JNI signature of the native method that the library implements: three strings in, nothing
/// back.
inline constexpr const char* kNativeDeliverySignature =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";

/// What a registration did.
struct Registration {
    /// Whether the library's implementation is now registered for the method.
    bool registered;
    /// Empty when registered; otherwise why not (no environment, the class not found by that
    /// thread's class loader, no native method of that name and signature, no memory), with the
    /// Java exception's text where one was raised.
    std::string problem;

    /// Whether the method is registered.
    explicit operator bool() const noexcept { return registered; }
};

/// Registers the library's implementation for the native method `methodName` (with
/// kNativeDeliverySignature) of the class `className`, found with the environment's FindClass:
/// a binary name with dots or slashes ("com.quarvel.app.Service", "com/quarvel/app/Service",
/// "a.b.Outer$Inner"). On a thread of the application, FindClass searches the system class loader
/// only; inside a library's JNI_OnLoad it searches the loader of the class that loaded the library.
/// A Java exception that the caller had pending is set aside for the call and pending again
/// afterwards; the lookup's and the registration's own are cleared and their text put in
/// Registration::problem. The library keeps itself loaded while any registration stands (see
/// unregisterNativeDeliveries). May be called again for the same or another method or class.
VELMORA_BRIDGE_DELIVERY_EXPORT Registration registerNativeDelivery(JNIEnv* env,
                                                                   const char* className,
                                                                   const char* methodName) noexcept;

/// As above, for a class that the host already has (a class of a plugin's loader, which a native
/// thread's FindClass does not see). The library keeps a weak reference to it, so that the
/// registration does not keep the class or its loader from being unloaded.
VELMORA_BRIDGE_DELIVERY_EXPORT Registration registerNativeDelivery(JNIEnv* env, jclass serviceClass,
                                                                   const char* methodName) noexcept;

/// Takes every registration back: each class registered and still loaded gets JNI's
/// UnregisterNatives, which, JNI having no way to take back one method, unregisters every native
/// method of that class (a host that registered others of that class registers them again); a
/// call of the method then raises UnsatisfiedLinkError in Java, as before registration. Then the
/// library no longer keeps itself loaded, so that a dlclose of the code that loaded it unloads
/// it (and the bridge with it) and no native method is left pointing into freed code. Gives how
/// many registrations it took back. With a null environment it takes none back, and the library
/// stays loaded. A Java exception that the caller had pending stays pending.
VELMORA_BRIDGE_DELIVERY_EXPORT int unregisterNativeDeliveries(JNIEnv* env) noexcept;

/// The Java-to-native entry for a native method of the host's own (another signature, more
/// arguments, an answer to give Java): delivers as the registered native method does, with the
/// outcome back. A Java exception already pending on the thread is left as it is and the texts
/// are not read (textUnreadable); a null environment is refused. Leaves no Java exception of the
/// library's own pending.
VELMORA_BRIDGE_DELIVERY_EXPORT DeliveryResult deliverFromJava(JNIEnv* env, jstring channel,
                                                              jstring message) noexcept;

} // namespace velmora_bridge::delivery

#endif
