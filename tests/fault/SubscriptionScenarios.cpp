// The delivery library's subscription handles over the test double, whose facade subscribe and
// unsubscribe reach a fake Java, so that the lifetime of handlers runs under ThreadSanitizer: 8
// threads deliver through the plain entry on 16 channels while the main thread opens a handle,
// closes it and deletes its handler right after, and no handler is called after its close
// returned. 20,000 cycles by default; VELMORA_BRIDGE_FULL_STRESS=1 in the environment runs the
// full 100,000.

#include "SubscriptionScenarios.h"
#include "ScenarioSupport.h"
#include "TaviDouble.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/delivery/Delivery.h>
#include <velmora_bridge/delivery/Subscription.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge::fault {
namespace {

struct Closing {
    std::atomic<bool> returned{false};
};

// Every handler of the scenario: it knows where its close is recorded, which outlives it.
struct WatchedHandler : MessageHandler {
    explicit WatchedHandler(Closing& closing) : MessageHandler("watched"), closing(closing) {}
    Closing& closing;
    std::atomic<long> calls{0};
};

std::atomic<long> g_callsAfterClose{0};

void callWatched(MessageHandler& handler, const std::string&, const std::string&) {
    auto& watched = static_cast<WatchedHandler&>(handler);
    if (watched.closing.returned.load()) {
        g_callsAfterClose.fetch_add(1);
    }
    watched.calls.fetch_add(1);
}

std::string channelName(int channel) {
    return "lifetime " + std::to_string(channel);
}

} // namespace

void subscriptionLifetime() {
    beginScenario(ReleaseAtExit::TheGlobal);
    JavaInterfaceToWeb::publish("warm up", "m", "x");
    tavi_double::takeTrace();
    tavi_double::setTracing(false);
    delivery::setHandlerCall(callWatched);

    constexpr int kThreads = 8;
    constexpr int kChannels = 16;
    const char* full = std::getenv("VELMORA_BRIDGE_FULL_STRESS");
    const int cycles = full != nullptr && std::string(full) == "1" ? 100000 : 20000;
    std::vector<std::unique_ptr<Closing>> closings;
    closings.reserve(static_cast<std::size_t>(cycles));
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            for (long i = 0; !done.load(); ++i) {
                delivery::deliver(channelName(static_cast<int>((t + i) % kChannels)), "m");
            }
        });
    }
    while (ready.load() < kThreads) {
        std::this_thread::yield();
    }
    int subscribed = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        closings.push_back(std::make_unique<Closing>());
        auto* handler = new WatchedHandler(*closings.back());
        {
            delivery::Subscription handle(channelName(cycle % kChannels), handler, true);
            subscribed += handle ? 1 : 0;
            handle.close();
        }
        closings.back()->returned.store(true);
        delete handler;
    }
    done.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    SCENARIO_CHECK(subscribed == cycles);
    SCENARIO_CHECK(g_callsAfterClose.load() == 0);
    SCENARIO_CHECK(tavi_double::javaSubscriptions().empty());
    endScenario();
}

} // namespace velmora_bridge::fault
