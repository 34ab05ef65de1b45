// Scenarios of registry lookups while the process exits, each in a fresh process: native threads
// fetch the registry with getInstance() and look a channel up with copyChannelHandler without
// pause while the main thread calls exit. No JVM, so they also run under ThreadSanitizer, which
// reports a read of the registry's holder that races with its destruction.
//
//   velmora_bridge_registry_exit_scenario <name>               runs the scenario in a child
//                                                              process and reports how it ended
//   velmora_bridge_registry_exit_scenario --in-process <name>  runs it in this process
//
// The verdict is given by a check that runs after every exit handler of the libraries, the
// registry's among them (see LateExitCheck.h); a run passes when that check has passed and the
// process then exits with status 0 (see ScenarioLauncher.h).

#include "TestHandlers.h"

#include <velmora_bridge/MessageHandlerRegistry.h>

#include "LateExitCheck.h"
#include "ScenarioLauncher.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge::test {
namespace {

using test_support::failScenario;
using test_support::passScenario;
using test_support::setLateExitCheck;

// ---------------------------------------------------------------------------------------------
// Native threads' lookups while the main thread exits.

constexpr const char* kChannel = "exit/kept";
constexpr int kPollers = 4;
constexpr std::uint64_t kLookupsToWaitFor = 1000;
MessageHandler g_handler;

// The lookups of each polling thread, each counter on a cache line of its own.
struct alignas(64) Lookups {
    std::atomic<std::uint64_t> made{0};
};
Lookups g_lookups[kPollers];

// Waits until every poller has made `count` lookups; fails the scenario after 15 s.
void waitForLookups(const std::uint64_t (&count)[kPollers]) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int p = 0; p < kPollers; ++p) {
        while (g_lookups[p].made.load(std::memory_order_relaxed) < count[p]) {
            if (std::chrono::steady_clock::now() > deadline) {
                failScenario(__FILE__, __LINE__,
                             "poller " + std::to_string(p) + " made too few lookups in 15 s");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Fetches the registry and looks the channel up without pause, until the process is gone. The
// lookup finds the handler until the registry's exit handler and the empty entry from then on;
// anything else, or no registry, fails the scenario at once.
[[noreturn]] void poll(int poller) {
    for (;;) {
        MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
        if (registry == nullptr) {
            failScenario(__FILE__, __LINE__, "getInstance() gave a polling thread null");
        }
        const ChannelHandlerEntry entry = registry->copyChannelHandler(kChannel);
        const bool kept = entry.handler == &g_handler && entry.subscriptionFlag;
        const bool empty = entry.handler == nullptr && !entry.subscriptionFlag;
        if (!kept && !empty) {
            failScenario(__FILE__, __LINE__, "a polling thread's lookup found a wrong entry");
        }
        g_lookups[poller].made.fetch_add(1, std::memory_order_relaxed);
    }
}

MessageHandlerRegistry* g_installed = nullptr;

// After every exit handler: the pollers still look the channel up, and the registry that
// getInstance() now gives is another one, which finds nothing and changes nothing.
void expectLookupsAfterExit() {
    std::uint64_t wanted[kPollers];
    for (int p = 0; p < kPollers; ++p) {
        wanted[p] = g_lookups[p].made.load(std::memory_order_relaxed) + kLookupsToWaitFor;
    }
    waitForLookups(wanted);
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    SCENARIO_CHECK(registry != nullptr);
    SCENARIO_CHECK(registry != g_installed);
    SCENARIO_CHECK(MessageHandlerRegistry::getInstance() == registry);
    SCENARIO_CHECK(registry->getChannelHandler(kChannel).handler == nullptr);
    registry->addChannelHandler(kChannel, &g_handler, true);
    SCENARIO_CHECK(registry->getChannelHandler(kChannel).handler == nullptr);
    SCENARIO_CHECK(!registry->getChannelHandler(kChannel).subscriptionFlag);
    registry->removeChannelHandler(kChannel);
    const ChannelHandlerEntry entry = registry->copyChannelHandler(kChannel);
    SCENARIO_CHECK(entry.handler == nullptr);
    SCENARIO_CHECK(!entry.subscriptionFlag);
    // A direct init() after the registry's exit handler installs nothing.
    MessageHandlerRegistry::init();
    SCENARIO_CHECK(MessageHandlerRegistry::getInstance() == registry);
    passScenario();
}

// The main thread records a handler and exits while native threads poll the registry.
void lookupsWhileMainExits() {
    g_installed = MessageHandlerRegistry::getInstance();
    g_installed->addChannelHandler(kChannel, &g_handler, true);
    for (int p = 0; p < kPollers; ++p) {
        std::thread(poll, p).detach();
    }
    std::uint64_t wanted[kPollers];
    for (std::uint64_t& count : wanted) {
        count = kLookupsToWaitFor;
    }
    waitForLookups(wanted);
    setLateExitCheck(expectLookupsAfterExit);
    std::exit(0);
}

const std::vector<test_support::Scenario> kScenarios = {
    {"lookups_while_main_exits", lookupsWhileMainExits},
};

} // namespace
} // namespace velmora_bridge::test

int main(int argc, char** argv) {
    // A run takes well under a second; one that has not ended after 60 s has hung.
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv, velmora_bridge::test::kScenarios, std::chrono::seconds(60));
}
