#ifndef VELMORA_BRIDGE_TESTS_SUPPORT_SCENARIO_LAUNCHER_H
#define VELMORA_BRIDGE_TESTS_SUPPORT_SCENARIO_LAUNCHER_H

// The test kit's once-per-process scenarios (velmora_bridge/testing/Scenarios.h, where they are
// described) under the names these tests use.

#include <velmora_bridge/testing/Scenarios.h>

namespace velmora_bridge::test_support {

using testkit::failScenario;
using testkit::findScenario;
using testkit::launchScenario;
using testkit::passScenario;
using testkit::printUsage;
using testkit::runScenarioCommand;
using testkit::Scenario;

} // namespace velmora_bridge::test_support

#define SCENARIO_CHECK(condition) VELMORA_BRIDGE_SCENARIO_CHECK(condition)

#endif
