#ifndef VELMORA_BRIDGE_TESTS_JVM_FACADE_KIT_FIXTURE_H
#define VELMORA_BRIDGE_TESTS_JVM_FACADE_KIT_FIXTURE_H

// What the facade's tests on the test kit share (FacadeTextsJvmTest.cpp, FacadeCallsJvmTest.cpp,
// FacadePendingJvmTest.cpp): the kit's environment, the fixture, the exception that the tests make
// the service throw, and matchers of a call exactly as Java received it (kit().calls(), which
// leaves the binding's initialize out); the registry's entries are LeftBehind.h's.
//
// The kit's environment creates the JVM on the main thread, which stays attached: a thread
// attached by the application, whose pending Java exception belongs to its caller. Each test runs
// in its own process (CTest's discovery), so its first facade call builds the binding.

#include "JniTestSupport.h"
#include "LeftBehind.h"

#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/testing/GoogleTest.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <utility>
#include <vector>

// The application defines its handlers; the bridge only stores their addresses, so for these tests
// a handler needs nothing but an address of its own.
namespace velmora_bridge {
class MessageHandler {};
} // namespace velmora_bridge

namespace velmora_bridge::test {

// A call exactly as Java received it: its method, each text unit for unit and none of them null,
// and its flag.
inline ::testing::Matcher<const testkit::ServiceCall&>
javaReceived(testkit::ServiceMethod method, std::u16string channel, std::u16string message,
             std::u16string extra, bool subscriptionFlag) {
    using ::testing::Field;
    using testkit::ServiceCall;
    return ::testing::AllOf(
        Field("method", &ServiceCall::method, method),
        Field("channel", &ServiceCall::channel, channel),
        Field("message", &ServiceCall::message, message),
        Field("extra", &ServiceCall::extra, extra),
        Field("subscriptionFlag", &ServiceCall::subscriptionFlag, subscriptionFlag),
        Field("nullArgument", &ServiceCall::nullArgument, false));
}

inline ::testing::Matcher<const testkit::ServiceCall&>
publishCall(std::u16string channel, std::u16string message, std::u16string extra) {
    return javaReceived(testkit::ServiceMethod::publish, std::move(channel), std::move(message),
                        std::move(extra), false);
}

inline ::testing::Matcher<const testkit::ServiceCall&> subscribeCall(std::u16string channel,
                                                                     bool subscriptionFlag) {
    return javaReceived(testkit::ServiceMethod::subscribe, std::move(channel), u"", u"",
                        subscriptionFlag);
}

inline ::testing::Matcher<const testkit::ServiceCall&> unsubscribeCall(std::u16string channel,
                                                                       bool subscriptionFlag) {
    return javaReceived(testkit::ServiceMethod::unsubscribe, std::move(channel), u"", u"",
                        subscriptionFlag);
}

// The exception that the tests make the service throw, and its Throwable.toString().
inline constexpr const char* kFailureClass = "java.lang.IllegalStateException";
inline constexpr const char* kFailureMessage = "ServerPubSub failure requested by the test";
inline const std::string kFailureText = std::string(kFailureClass) + ": " + kFailureMessage;

// The next call of the method throws the tests' exception, after it was recorded.
inline void failNextCall(testkit::ServiceMethod method) {
    testkit::ServiceKit::instance().throwOnNextCall(method, kFailureClass, kFailureMessage);
}

// The kit's JVM, started before the first test of the program (which links gmock_main). Listing
// the tests (CTest's discovery) needs no JVM: the environment is only set up when tests run.
inline ::testing::Environment* const kServiceKitEnvironment =
    ::testing::AddGlobalTestEnvironment(new testkit::ServiceKitEnvironment);

// Each test starts with an empty recording and a registry of its own; the kit's fixture fails it
// when it leaves a Java exception pending on the main thread or a channel subscribed.
class FacadeInJvm : public testkit::ServiceKitTest {
protected:
    void SetUp() override { MessageHandlerRegistry::init(); }

    // The calling thread's environment; null when no JVM runs or the thread is not attached.
    static JNIEnv* env() { return test_support::currentEnvOrNull(); }
};

} // namespace velmora_bridge::test

#endif
