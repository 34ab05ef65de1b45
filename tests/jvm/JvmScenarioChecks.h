#ifndef VELMORA_BRIDGE_TESTS_JVM_SCENARIO_CHECKS_H
#define VELMORA_BRIDGE_TESTS_JVM_SCENARIO_CHECKS_H

// Checks that the once-per-process scenarios inside a real JVM share: what the recording service
// saw, beside what the registry holds and whether a Java exception was left behind (LeftBehind.h).
// A failed check ends the process as SCENARIO_CHECK does (see ScenarioLauncher.h).

#include "BridgeJvmHarness.h"
#include "LeftBehind.h"
#include "ScenarioLauncher.h"

#include <sstream>
#include <string>
#include <vector>

namespace velmora_bridge::test {

// One recorded call a line, for failure messages.
inline std::string describeCalls(const std::vector<RecordedCall>& calls) {
    std::ostringstream out;
    for (const RecordedCall& call : calls) {
        PrintTo(call, &out);
        out << '\n';
    }
    return out.str();
}

// Fails the scenario, listing both, unless the recorded calls are the expected ones in order.
#define SCENARIO_CHECK_CALLS(actual, ...)                                                          \
    do {                                                                                           \
        std::vector<::velmora_bridge::test::RecordedCall> scenarioActual = (actual);               \
        std::vector<::velmora_bridge::test::RecordedCall> scenarioExpected = __VA_ARGS__;          \
        if (scenarioActual != scenarioExpected) {                                                  \
            ::velmora_bridge::test_support::failScenario(                                          \
                __FILE__, __LINE__,                                                                \
                "recorded calls\n" + ::velmora_bridge::test::describeCalls(scenarioActual) +       \
                    "expected\n" + ::velmora_bridge::test::describeCalls(scenarioExpected));       \
        }                                                                                          \
    } while (false)

} // namespace velmora_bridge::test

#endif
