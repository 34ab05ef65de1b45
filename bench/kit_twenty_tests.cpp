// One test program of twenty tests in one JVM, built twice: on the test kit (VELMORA_BRIDGE_ON_KIT
// 1) and on the project's own JVM harness of tests/jvm (0). Timed from start to exit as whole
// processes, JVM start included, to compare what the kit costs a host's test program.

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <gtest/gtest.h>

#if VELMORA_BRIDGE_ON_KIT
#include <velmora_bridge/testing/ServiceKit.h>
namespace velmora_bridge {
class MessageHandler {};
} // namespace velmora_bridge
#else
#include "JvmTestEnvironment.h"
#endif

#include <string>

namespace {

using velmora_bridge::JavaInterfaceToWeb;

#if VELMORA_BRIDGE_ON_KIT
using velmora_bridge::testkit::ServiceKit;

class Environment : public ::testing::Environment {
public:
    void SetUp() override { ServiceKit::start(); }
};

void clearRecords() {
    ServiceKit::instance().clear();
}

std::size_t recordedCalls() {
    return ServiceKit::instance().calls().size();
}
#else
using Environment = velmora_bridge::test::JvmEnvironment;

void clearRecords() {
    velmora_bridge::test::g_service->clear();
}

std::size_t recordedCalls() {
    return velmora_bridge::test::g_service->calls().size();
}
#endif

class TwentyTests : public ::testing::TestWithParam<int> {};

TEST_P(TwentyTests, SubscribePublishUnsubscribe) {
    clearRecords();
    velmora_bridge::MessageHandler handler;
    const std::string channel = "channel " + std::to_string(GetParam());
    JavaInterfaceToWeb::subscribe(channel, &handler, true);
    JavaInterfaceToWeb::publish(channel, "message", "extra");
    JavaInterfaceToWeb::unsubscribe(channel);
    // The kit also records the initialize of the first test.
    EXPECT_GE(recordedCalls(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Each, TwentyTests, ::testing::Range(0, 20));

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Environment);
    return RUN_ALL_TESTS();
}
