#ifndef VELMORA_BRIDGE_TESTS_DELIVERY_DELIVERY_PROBE_H
#define VELMORA_BRIDGE_TESTS_DELIVERY_DELIVERY_PROBE_H

// The native side of the recording jar's DeliveryProbe, for the delivery library's tests inside a
// JVM. Every helper makes its calls on the calling thread, which must be attached, leaves no local
// reference behind, and throws test_support::JavaError for a Java exception of its own calls.

#include "DeliveryTestSupport.h"

#include <jni.h>

#include <optional>
#include <string>

namespace velmora_bridge::test {

// The native side of DeliveryProbe (a class of the recording jar): its methods, called from
// native code so that Java calls the native delivery method.
class Probe {
public:
    // The class that the calling thread's FindClass finds.
    explicit Probe(JNIEnv* env);
    // The class that the class loader (a java.lang.ClassLoader) defines.
    Probe(JNIEnv* env, jobject classLoader);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    jclass javaClass() const { return m_class; }

    // DeliveryProbe.deliver: the texts as Java strings unit for unit (std::nullopt as null);
    // gives "" or the Throwable's toString() that Java saw.
    std::string deliver(JNIEnv* env, const std::optional<std::u16string>& channel,
                        const std::optional<std::u16string>& message) const;
    // DeliveryProbe.deliverThroughHostMethod, with the test's own native method.
    std::string deliverThroughHost(JNIEnv* env, const std::optional<std::u16string>& channel,
                                   const std::optional<std::u16string>& message,
                                   bool raiseFirst) const;
    // DeliveryProbe.deliverOnNewThread.
    std::string deliverOnNewThread(JNIEnv* env, const std::u16string& channel,
                                   const std::u16string& message) const;
    // DeliveryProbe.deliverRepeated.
    std::string deliverRepeated(JNIEnv* env, const std::u16string& channel, char16_t unit,
                                int length) const;
    // DeliveryProbe.startDelivering, stopDelivering and deliveriesMade.
    void startDelivering(JNIEnv* env, int threads, const std::u16string& channel,
                         const std::u16string& message) const;
    void stopDelivering(JNIEnv* env) const;
    long long deliveriesMade(JNIEnv* env) const;

    // Registers the test's own native method deliverThroughHost, which raises an
    // IllegalStateException first when asked, hands the strings to deliverFromJava and keeps the
    // result for lastHostResult().
    void registerHostMethod(JNIEnv* env) const;
    static delivery::DeliveryResult lastHostResult();

private:
    jmethodID method(JNIEnv* env, const char* name, const char* signature) const;
    std::string outcomeText(JNIEnv* env, jobject text) const;

    jclass m_class = nullptr;
};

// The binary name of DeliveryProbe, and its native method that the library implements.
inline constexpr const char* kProbeClass =
    "com.quarvel.toolbox.shared.velmora_bridge.DeliveryProbe";
inline constexpr const char* kProbeMethod = "deliverToNative";

} // namespace velmora_bridge::test

#endif
