#ifndef VELMORA_BRIDGE_TESTS_FAULT_SCENARIO_SUPPORT_H
#define VELMORA_BRIDGE_TESTS_FAULT_SCENARIO_SUPPORT_H

// What the fault scenarios share: checks that end the process at the first failure, traces of the
// double compared line by line, the proof that the double (and not the host stand-in) is loaded,
// and the verdict at process exit, after the bridge has released its binding.

#include "ScenarioLauncher.h"

#include <velmora_bridge/MessageHandler.h>

#include <jni.h>

#include <string>
#include <vector>

// The application defines its handlers; the bridge only stores their addresses.
namespace velmora_bridge {
class MessageHandler {
public:
    explicit MessageHandler(const char* name) : m_name(name) {}
    const char* name() const { return m_name; }

private:
    const char* m_name;
};
} // namespace velmora_bridge

namespace velmora_bridge::fault {

// A failed check (SCENARIO_CHECK, or FAULT_CHECK_MESSAGE with a message of its own) prints what
// failed and ends the process with status 1 at once, without running exit handlers.
using test_support::failScenario;

#define FAULT_CHECK_MESSAGE(condition, message)                                                    \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::velmora_bridge::test_support::failScenario(                                          \
                __FILE__, __LINE__, std::string(#condition) + ": " + (message));                   \
        }                                                                                          \
    } while (false)

using Trace = std::vector<std::string>;

// The double's trace since the last call, with the references renumbered from 1 in order of first
// appearance, so that a trace does not depend on what the process did before.
Trace takeTrace();

// Fails unless the two traces are equal, printing both, the first difference marked.
void expectTrace(const char* file, int line, const Trace& actual, const Trace& expected);
#define FAULT_EXPECT_TRACE(actual, ...)                                                            \
    ::velmora_bridge::fault::expectTrace(__FILE__, __LINE__, (actual), __VA_ARGS__)

// Fails unless lines that start with the lines of `expected` occur in `actual` in this order,
// other lines allowed in between.
void expectInOrder(const char* file, int line, const Trace& actual, const Trace& expected);
#define FAULT_EXPECT_IN_ORDER(actual, ...)                                                         \
    ::velmora_bridge::fault::expectInOrder(__FILE__, __LINE__, (actual), __VA_ARGS__)

// The number of lines that contain `text`.
long countContaining(const Trace& trace, const std::string& text);

// The trace as text, one line each, for failure messages.
std::string show(const Trace& trace);

// "handler A, true" or "none": the registry's entry for the channel as the facade sees it.
std::string registryEntry(const std::string& channel);

// What the bridge must hand to safeGlobalRefDelete when it releases its binding at exit.
enum class ReleaseAtExit {
    // Nothing: the binding holds no class handle.
    None,
    // Null: the handle holds the null that a failed NewGlobalRef gave.
    Null,
    // The global reference that NewGlobalRef gave.
    TheGlobal,
};

// Starts a scenario: checks that the bridge is bound to the double, then arranges the verdict at
// exit. Call before the first facade call. The bridge's release must come at exit, once at most,
// with what `release` says; if the registry exists when the scenario ends, it must still exist
// then, and so must the entry of `keptChannel` (when given) with the handler it had.
void beginScenario(ReleaseAtExit release, const char* keptChannel = nullptr);

// At exit, once the bridge's release has been checked and before the verdict, runs `check`: the
// place for facade calls that start after the release. Call between beginScenario and endScenario.
void checkAfterRelease(void (*check)());

// Ends the checks of the scenario's main part: the double saw no violation. The scenario passes
// (passScenario) at exit, once the checks of the bridge's release have passed.
void endScenario();

} // namespace velmora_bridge::fault

#endif
