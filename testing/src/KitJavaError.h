#ifndef VELMORA_BRIDGE_TESTING_KIT_JAVA_ERROR_H
#define VELMORA_BRIDGE_TESTING_KIT_JAVA_ERROR_H

// The one place that decides about a Java exception raised by one of the kit's own Java calls: it
// is cleared and thrown on as KitError, with what the kit was doing. The caller's own pending
// exception is never seen here: the kit sets it aside before its calls (ServiceKit.cpp).

#include <velmora_bridge/testing/ServiceKit.h>

#include "JniTestSupport.h"

#include <jni.h>

#include <string>

namespace velmora_bridge::testkit::detail {

inline void throwIfJavaException(JNIEnv* env, const std::string& what) {
    if (auto text = test_support::takePendingException(env)) {
        throw KitError("velmora_bridge test kit: " + what + ": " + *text);
    }
}

} // namespace velmora_bridge::testkit::detail

#endif
