// The delivery library's subscription handles over the test double, whose facade subscribe and
// unsubscribe reach a fake Java, so that the lifetime of handlers runs under ThreadSanitizer: 8
// threads deliver through the plain entry on 16 channels while the main thread opens a handle,
// closes it and deletes its handler right after, and no handler is called after its close
// returned. 20,000 cycles by default; VELMORA_BRIDGE_FULL_STRESS=1 in the environment runs the
// full 100,000. The same again where the kernel refuses membarrier; and a close whose unsubscribe
// cannot reach Java.

#include "SubscriptionScenarios.h"
#include "ScenarioSupport.h"
#include "TaviDouble.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/delivery/Delivery.h>
#include <velmora_bridge/delivery/DeliveryStatus.h>
#include <velmora_bridge/delivery/Subscription.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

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

// Makes every later membarrier of this process fail with ENOSYS, as on a kernel without it.
bool refuseMembarrier() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0 &&
           syscall(__NR_membarrier, 0, 0, 0) == -1 && errno == ENOSYS;
}

void lifetimeCycles() {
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
}

struct CountingHandler : MessageHandler {
    CountingHandler() : MessageHandler("counting") {}
    std::atomic<long> calls{0};
};

void callCounting(MessageHandler& handler, const std::string&, const std::string&) {
    static_cast<CountingHandler&>(handler).calls.fetch_add(1);
}

} // namespace

void subscriptionLifetime() {
    beginScenario(ReleaseAtExit::TheGlobal);
    lifetimeCycles();
    endScenario();
}

void subscriptionLifetimeWithoutMembarrier() {
    beginScenario(ReleaseAtExit::TheGlobal);
    SCENARIO_CHECK(refuseMembarrier());
    lifetimeCycles();
    endScenario();
}

void subscriptionCloseWithoutEnvironment() {
    beginScenario(ReleaseAtExit::TheGlobal);
    JavaInterfaceToWeb::publish("warm up", "m", "x");
    delivery::setHandlerCall(callCounting);
    auto* handler = new CountingHandler;
    {
        delivery::Subscription handle("kept", handler, true);
        SCENARIO_CHECK(handle.state() == delivery::SubscribeState::subscribed);
        SCENARIO_CHECK(delivery::deliver("kept", "m").outcome == delivery::Outcome::delivered);
        tavi_double::withoutEnvironmentForNextGuards(1);
        handle.close();
        SCENARIO_CHECK(handle.state() == delivery::SubscribeState::closed);
        // The facade could not tell Java, so the registry keeps the handler.
        SCENARIO_CHECK(MessageHandlerRegistry::getInstance()->copyChannelHandler("kept").handler ==
                       handler);
        SCENARIO_CHECK(delivery::deliver("kept", "m").outcome ==
                       delivery::Outcome::skippedAfterClose);
    }
    SCENARIO_CHECK(delivery::deliver("kept", "m").outcome == delivery::Outcome::skippedAfterClose);
    SCENARIO_CHECK(handler->calls.load() == 1);
    delivery::DeliveryStatus status;
    delivery::readDeliveryStatus(status);
    SCENARIO_CHECK(status.openSubscriptions == 1);
    // Another channel is delivered as before.
    auto* other = new CountingHandler;
    {
        delivery::Subscription handle("other", other, true);
        SCENARIO_CHECK(delivery::deliver("other", "m").outcome == delivery::Outcome::delivered);
    }
    SCENARIO_CHECK(other->calls.load() == 1);
    delete other;
    // The handler stays recorded in the registry, so it is not deleted: the host that could not
    // unsubscribe keeps it, as the bridge's handler contract asks.
    endScenario();
}

} // namespace velmora_bridge::fault
