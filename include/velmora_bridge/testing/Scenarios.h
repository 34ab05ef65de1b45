#ifndef VELMORA_BRIDGE_TESTING_SCENARIOS_H
#define VELMORA_BRIDGE_TESTING_SCENARIOS_H

/// \file
/// Once-per-process scenarios: each is named on the command line and runs in a fresh process, so
/// that process-wide state made on first use starts empty every time. This is how a test program
/// checks what can happen only once in a process: the bridge binds the service class once, so
/// "initialize throws", "the first call comes before the JVM" and "the class is not found" each
/// need a process of their own. Makes no JNI call and links neither libjvm.so nor the host library.
///
/// The launcher judges a run by how its process ended, never by what the process printed: a run
/// passes when the scenario said that all its checks had passed (passScenario) and the process then
/// exited with status 0. So a crash, a hang or a failed check at exit, after the scenario's own
/// checks, fails the run, and lines that the JVM or a sanitizer prints in between change nothing.

#include <velmora_bridge/testing/Export.h>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora_bridge::testkit {

/// Flushes standard output, prints "<file>:<line>: scenario failed: <what>" on standard error and
/// ends the process with status 1 at once, without running exit handlers.
[[noreturn]] VELMORA_BRIDGE_TESTING_EXPORT void failScenario(const char* file, int line,
                                                             const std::string& what);

/// Says that every check of the scenario has passed; called once, where the last check is made (at
/// the end of the scenario, or in the exit handler that gives its verdict). In a process started by
/// the launcher it tells the launcher so, and prints nothing; run by hand, it prints "scenario
/// checks passed". May be called from any thread, also during exit.
VELMORA_BRIDGE_TESTING_EXPORT void passScenario();

/// Fails the scenario, naming the condition and where it stands, unless the condition holds.
#define VELMORA_BRIDGE_SCENARIO_CHECK(condition)                                                   \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::velmora_bridge::testkit::failScenario(__FILE__, __LINE__, #condition);               \
        }                                                                                          \
    } while (false)

/// One case that must run in a process of its own, by its name on the test program's command line.
struct VELMORA_BRIDGE_TESTING_EXPORT Scenario {
    /// The name that selects the case.
    const char* name;
    /// The case: returns when it passed; a failed check ends the process with a failure.
    void (*run)();
    /// When set, runs in the launcher once the scenario's process has ended, with that process's
    /// id; a text that is not empty fails the run and says why.
    std::string (*checkAfterExit)(pid_t process) = nullptr;
};

/// The scenario of that name, or null when there is none (or `name` is null).
VELMORA_BRIDGE_TESTING_EXPORT const Scenario* findScenario(const std::vector<Scenario>& scenarios,
                                                           const char* name);

/// Prints "usage: <program> <arguments>" and the scenarios' names on standard error; returns 2, the
/// exit status of a wrong command line.
VELMORA_BRIDGE_TESTING_EXPORT int printUsage(const char* program, const char* arguments,
                                             const std::vector<Scenario>& scenarios);

/// Runs the scenario `runs` times, one after the other, each in a new child process that runs
/// `program --in-process <name>` of this program's own file, and stops at the first run that
/// fails. The child dies with the caller, and is killed when it has not ended after `killAfter`.
/// Prints one verdict line per run, "scenario <name> passed: ..." or "scenario <name> failed: ..."
/// with how the process ended; returns 0 when every run passed, else 1.
VELMORA_BRIDGE_TESTING_EXPORT int launchScenario(const char* program, const Scenario& scenario,
                                                 int runs, std::chrono::seconds killAfter);

/// The command line of a scenario program:
/// \verbatim
///   program [--runs N] <name>      launches the scenario N times (once by default) as
///                                  launchScenario does;
///   program --all                  launches every scenario once, in the order listed, and
///                                  returns 1 when any failed (all are run);
///   program --in-process <name>    runs it in this process, where a C++ exception out of it fails
///                                  the scenario.
/// \endverbatim
/// Anything else prints the usage and returns 2.
VELMORA_BRIDGE_TESTING_EXPORT int runScenarioCommand(int argc, char** argv,
                                                     const std::vector<Scenario>& scenarios,
                                                     std::chrono::seconds killAfter);

} // namespace velmora_bridge::testkit

#endif
