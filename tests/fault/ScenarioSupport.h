#ifndef VELMORA_BRIDGE_TESTS_FAULT_SCENARIO_SUPPORT_H
#define VELMORA_BRIDGE_TESTS_FAULT_SCENARIO_SUPPORT_H

// What the fault scenarios share: checks that end the process at the first failure, traces of the
// double compared line by line, the proof that the double (and not the host stand-in) is loaded,
// the verdict at process exit, after the bridge has released its binding, the bridge's status as
// text, and the seams of the process that the scenarios steer (ProcessSeams.cpp): the bridge's
// clock, its registrations with atexit, failing allocations and the exit gate's thread slots.

#include "ScenarioLauncher.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/MessageHandler.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <jni.h>

#include <chrono>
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

// "handler A, true", "null handler, true" or "none" (a null handler with a false flag, or no
// entry): the registry's entry for the channel as the facade sees it.
std::string registryEntry(const std::string& channel);

// An entry in the words of registryEntry.
std::string entryText(const ChannelHandlerEntry& entry);

// What the bridge must hand to safeGlobalRefDelete when it releases its binding at exit.
enum class ReleaseAtExit {
    // Nothing: no attempt bound the class, so no release was registered.
    None,
    // The global reference that NewGlobalRef gave to the attempt that bound the class.
    TheGlobal,
};

// Starts a scenario: checks that the bridge is bound to the double, then arranges the verdict at
// exit. Call before the first facade call. The bridge must register its release with atexit once
// if `release` is TheGlobal and never otherwise, and the release must come at exit, once at most,
// with what `release` says; if the registry exists when the scenario ends, it must still exist
// then, and so must the entry of `keptChannel` (when given) with the handler it had.
void beginScenario(ReleaseAtExit release, const char* keptChannel = nullptr);

// While the scenario runs, the bridge calls safeGlobalRefDelete `count` times (a failed attempt
// gives up the handle of a NewGlobalRef that gave null); by default never. Checked by endScenario.
void expectReleasesWhileRunning(long count);

// At exit, once the bridge's release has been checked and before the verdict, runs `check`: the
// place for facade calls that start after the release. Call between beginScenario and endScenario.
void checkAfterRelease(void (*check)());

// Ends the checks of the scenario's main part: the double saw no violation, and the bridge
// released and registered what beginScenario and expectReleasesWhileRunning said. The scenario
// passes (passScenario) at exit, once the checks of the bridge's release have passed.
void endScenario();

// The bridge's status now.
BridgeStatus readStatus();

// What a status says of the binding, as one line, such as
// "classNotFound, attempts 2, retry in 500000000 ns"; ", missing publish subscribe" follows the
// state when methods are missing.
std::string bindingText(const BridgeStatus& status);

// What one operation's calls did between two statuses, the fields that grew only:
// "calls 3, noEnvironment 1, betweenAttempts 2", or "nothing".
std::string countsSince(const BridgeStatus& before, const BridgeStatus& after,
                        BridgeOperation operation);

// The last cleared exception as one line, its channel and text quoted, with "(cut)" after a cut
// one: #2 unsubscribe "news" "java.lang.IllegalStateException: ...", or "none".
std::string clearedText(const BridgeStatus& status);

// The clock that the bridge reads for its retry intervals: it stands still until a scenario moves
// it, so that calls between two attempts are made without sleeping.
void advanceClock(std::chrono::nanoseconds step);

// The next `readers` reads of the clock each wait until the last of them has arrived, and then go
// on together: threads that read the clock at one point of the bridge all reach it before any
// goes past it.
void holdClockReaders(int readers);

// How often the bridge library has registered a function with atexit since the last
// countBridgeExitRegistrations (which beginScenario calls).
void countBridgeExitRegistrations();
long bridgeExitRegistrations();

// The calling thread's next allocation through operator new(std::size_t), the form that
// containers and strings use, throws std::bad_alloc. Later allocations succeed again.
void failNextAllocation();

// While set, every thread slot that the exit gate makes (with the over-aligned nothrow operator
// new) fails to be allocated, on every thread, so that the calls use the slot that threads share.
void failSlotAllocations(bool fail);

// How many thread slots the exit gate has made since the process started.
long slotAllocations();

} // namespace velmora_bridge::fault

#endif
