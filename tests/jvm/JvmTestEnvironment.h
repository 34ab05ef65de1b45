#ifndef VELMORA_BRIDGE_TESTS_JVM_TEST_ENVIRONMENT_H
#define VELMORA_BRIDGE_TESTS_JVM_TEST_ENVIRONMENT_H

// The GoogleTest environment of the test programs that run in one JVM: it creates the process's
// JVM with the recording jar on the calling thread, the native side of the recording service, and
// empty native hooks. Registered with ::testing::AddGlobalTestEnvironment in the program's main.

#include "BridgeJvmHarness.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmora_bridge::test {

// The recording service, once the environment is set up.
inline RecordingService* g_service = nullptr;

class JvmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        createJvm(VELMORA_BRIDGE_RECORDING_JAR);
        m_service = std::make_unique<RecordingService>();
        installNativeHooks({});
        g_service = m_service.get();
    }

private:
    std::unique_ptr<RecordingService> m_service;
};

} // namespace velmora_bridge::test

#endif
