// The Java-to-native entry: the native method that the library registers for the host's service
// class, deliverFromJava for a native method of the host's own, and the registrations.

#include <velmora_bridge/delivery/NativeDelivery.h>

#include "CallersJavaException.h"
#include "DeliveryCounts.h"
#include "Dispatch.h"
#include "JavaText.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace velmora_bridge::delivery {

namespace {

// Reads the two Java strings and dispatches them. A null string is refused, never read as "":
// a channel "" is a channel like any other. The channel is cut at its first U+0000 (a zero byte of
// its UTF-8), the name under which the facade keys it; the message stays whole.
Outcome deliverJavaStrings(JNIEnv* env, jstring channel, jstring message,
                           DeliveryResult* result) noexcept {
    if (channel == nullptr) {
        detail::explain(result, "the channel is a null Java string");
        return Outcome::refused;
    }
    if (message == nullptr) {
        detail::explain(result, "the message is a null Java string");
        return Outcome::refused;
    }
    std::string name;
    std::string text;
    try {
        detail::readJavaText(env, channel, name);
        const std::size_t zero = name.find('\0');
        if (zero != std::string::npos) {
            name.resize(zero);
        }
        detail::readJavaText(env, message, text);
    } catch (...) {
        // std::bad_alloc, or std::length_error for a text beyond what a string can hold: the JVM
        // made no call fail, so no Java exception is pending.
        detail::explain(result, "no memory for the texts of a message to the channel \"", name,
                        "\"");
        return Outcome::textUnreadable;
    }
    return detail::route(name, text, result);
}

// The implementation registered for the host's native method: nothing back to Java, nothing
// raised in Java. Java calls a native method with no exception pending, so the texts can be read
// at once.
void JNICALL nativeDeliver(JNIEnv* env, jclass /*service*/, jstring channel, jstring message,
                           jstring /*extra*/) {
    detail::countOutcome(deliverJavaStrings(env, channel, message, nullptr));
}

// One registration, kept on a list whose nodes are never freed; `live` until it is taken back.
struct RegistrationNode {
    std::atomic<bool> live{true};
    // A weak reference, so that the registration keeps no class loader from being unloaded.
    jweak serviceClass = nullptr;
    // The library's own handle, taken by the registration so that a dlclose of the code that
    // loaded the library does not unload it while the native method points into it.
    void* pin = nullptr;
    RegistrationNode* next = nullptr;
};
std::atomic<RegistrationNode*> g_registrations{nullptr};

// The library's own handle, which adds one to its count of loads; null when it cannot be had.
void* pinThisLibrary() noexcept {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&nativeDeliver), &info) == 0 || info.dli_fname == nullptr) {
        return nullptr;
    }
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

// The text of the pending Java exception, which it clears, or a note that there was none. Every
// local reference it makes is gone when it returns.
std::string takeExceptionText(JNIEnv* env) {
    jthrowable throwable = env->ExceptionOccurred();
    if (throwable == nullptr) {
        return "no Java exception";
    }
    env->ExceptionClear();
    std::string text = "a Java exception whose text cannot be read";
    jclass type = env->GetObjectClass(throwable);
    jmethodID toString = env->GetMethodID(type, "toString", "()Ljava/lang/String;");
    if (toString != nullptr) {
        auto javaText = static_cast<jstring>(env->CallObjectMethod(throwable, toString));
        if (!env->ExceptionCheck() && javaText != nullptr) {
            try {
                detail::readJavaText(env, javaText, text);
            } catch (...) {
            }
        }
        if (javaText != nullptr) {
            env->DeleteLocalRef(javaText);
        }
    }
    env->ExceptionClear();
    env->DeleteLocalRef(type);
    env->DeleteLocalRef(throwable);
    return text;
}

Registration refusal(std::string problem) noexcept {
    return Registration{false, std::move(problem)};
}

Registration registerFor(JNIEnv* env, jclass serviceClass, const char* methodName,
                         const std::string& className) {
    const JNINativeMethod method{const_cast<char*>(methodName),
                                 const_cast<char*>(kNativeDeliverySignature),
                                 reinterpret_cast<void*>(&nativeDeliver)};
    if (env->RegisterNatives(serviceClass, &method, 1) != JNI_OK) {
        const std::string exception = takeExceptionText(env);
        return refusal("the class " + className + " has no native method " + methodName +
                       kNativeDeliverySignature + " (" + exception + ")");
    }
    auto* node = new (std::nothrow) RegistrationNode;
    jweak weak = env->NewWeakGlobalRef(serviceClass);
    void* pin = pinThisLibrary();
    if (node == nullptr || weak == nullptr || pin == nullptr) {
        // Without a way to take the registration back, it may not stand.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
        env->UnregisterNatives(serviceClass);
        if (weak != nullptr) {
            env->DeleteWeakGlobalRef(weak);
        }
        if (pin != nullptr) {
            dlclose(pin);
        }
        delete node;
        return refusal("no memory to keep the registration of the class " + className +
                       ", so it was taken back");
    }
    node->serviceClass = weak;
    node->pin = pin;
    node->next = g_registrations.load(std::memory_order_relaxed);
    while (!g_registrations.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
    }
    detail::countRegistration(1);
    return Registration{true, {}};
}

} // namespace

DeliveryResult deliverFromJava(JNIEnv* env, jstring channel, jstring message) noexcept {
    DeliveryResult result{Outcome::refused, nullptr, {}};
    if (env == nullptr) {
        detail::explain(&result, "no JNI environment");
    } else if (env->ExceptionCheck()) {
        // The caller's, to stay as it is: no string may be read while it is pending.
        detail::explain(&result, "a Java exception is pending, so the texts cannot be read");
        result.outcome = Outcome::textUnreadable;
    } else {
        result.outcome = deliverJavaStrings(env, channel, message, &result);
    }
    detail::countOutcome(result.outcome);
    return result;
}

Registration registerNativeDelivery(JNIEnv* env, const char* className,
                                    const char* methodName) noexcept {
    try {
        if (env == nullptr) {
            return refusal("no JNI environment");
        }
        if (className == nullptr || methodName == nullptr) {
            return refusal("no class name or no method name");
        }
        const common::CallersJavaException callers(env);
        std::string name = className;
        std::replace(name.begin(), name.end(), '.', '/');
        jclass serviceClass = env->FindClass(name.c_str());
        if (serviceClass == nullptr) {
            const std::string exception = takeExceptionText(env);
            return refusal("the class " + name + " is not found by this thread's class loader (" +
                           exception +
                           "); a thread of the application sees the system class loader only: "
                           "register from the JNI_OnLoad of a library that the class's loader "
                           "loaded, or hand the class itself over");
        }
        Registration registration = registerFor(env, serviceClass, methodName, name);
        env->DeleteLocalRef(serviceClass);
        return registration;
    } catch (...) {
        return refusal({});
    }
}

Registration registerNativeDelivery(JNIEnv* env, jclass serviceClass,
                                    const char* methodName) noexcept {
    try {
        if (env == nullptr) {
            return refusal("no JNI environment");
        }
        if (serviceClass == nullptr || methodName == nullptr) {
            return refusal("no class or no method name");
        }
        const common::CallersJavaException callers(env);
        return registerFor(env, serviceClass, methodName, "handed over");
    } catch (...) {
        return refusal({});
    }
}

int unregisterNativeDeliveries(JNIEnv* env) noexcept {
    if (env == nullptr) {
        return 0;
    }
    const common::CallersJavaException callers(env);
    int taken = 0;
    for (RegistrationNode* node = g_registrations.load(std::memory_order_acquire); node != nullptr;
         node = node->next) {
        if (!node->live.exchange(false, std::memory_order_acq_rel)) {
            continue;
        }
        // Null when the class has been unloaded, with its native methods.
        auto serviceClass = static_cast<jclass>(env->NewLocalRef(node->serviceClass));
        if (serviceClass != nullptr) {
            env->UnregisterNatives(serviceClass);
            env->DeleteLocalRef(serviceClass);
        }
        env->DeleteWeakGlobalRef(node->serviceClass);
        detail::countRegistration(-1);
        ++taken;
        dlclose(node->pin);
    }
    return taken;
}

} // namespace velmora_bridge::delivery
