#ifndef VELMORA_BRIDGE_TESTS_SUPPORT_SCENARIO_LAUNCHER_H
#define VELMORA_BRIDGE_TESTS_SUPPORT_SCENARIO_LAUNCHER_H

// Once-per-process scenarios: each is named on the command line and runs in a fresh process, so
// that process-wide state made on first use starts empty every time. Makes no JNI call and links
// neither libjvm.so nor the host library.

#include <chrono>
#include <string>
#include <vector>

namespace velmora_bridge::test_support {

// Flushes standard output, prints "<file>:<line>: scenario failed: <what>" on standard error and
// ends the process with status 1 at once, without running exit handlers.
[[noreturn]] void failScenario(const char* file, int line, const std::string& what);

struct Scenario {
    const char* name;
    void (*run)();
};

// The scenario of that name, or null when there is none (or `name` is null).
const Scenario* findScenario(const std::vector<Scenario>& scenarios, const char* name);

// Prints "usage: <program> <arguments>" and the scenarios' names on standard error; returns 2, the
// exit status of a wrong command line.
int printUsage(const char* program, const char* arguments, const std::vector<Scenario>& scenarios);

// Runs `program --in-process <name>` as a child process (of this program's own file) and waits
// for it; the child dies with the caller, and is killed when it has not ended after `killAfter`.
// Then prints "scenario process exited with status N" (or that it hung or was killed by a signal)
// and returns 0 when the child exited with status 0, else 1.
int launchScenarioProcess(const char* program, const char* name, std::chrono::seconds killAfter);

// The command line of a scenario program: `program <name>` launches the scenario in a child
// process as launchScenarioProcess does; `program --in-process <name>` runs it in this process,
// where a C++ exception out of it fails the scenario. Anything else prints the usage; returns 2.
int runScenarioCommand(int argc, char** argv, const std::vector<Scenario>& scenarios,
                       std::chrono::seconds killAfter);

} // namespace velmora_bridge::test_support

#endif
