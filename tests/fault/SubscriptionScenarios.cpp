// The delivery library's subscription handles over the test double, whose facade subscribe and
// unsubscribe reach a fake Java, so that the lifetime of handlers runs under ThreadSanitizer: 8
// threads deliver through the plain entry on 16 channels while the main thread opens a handle,
// closes it and deletes its handler right after, and no handler is called after its close
// returned. 20,000 cycles by default; VELMORA_BRIDGE_FULL_STRESS=1 in the environment runs the
// full 100,000. The same again where the kernel refuses membarrier; a close whose unsubscribe
// cannot reach Java; and handles made before fork() closed in the child while the parent's
// threads are held inside their handlers.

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
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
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

// A handler whose calls stay inside until the scenario lets them go. No mutex or condition
// variable: a fork child has no thread that would give one back or leave its wait, and its exit
// destroys what is static.
struct HeldHandler : MessageHandler {
    HeldHandler() : MessageHandler("held") {}
    std::atomic<int> inside{0};
    std::atomic<bool> letGo{false};
    std::atomic<long> calls{0};
};

void callHeld(MessageHandler& handler, const std::string&, const std::string&) {
    auto& held = static_cast<HeldHandler&>(handler);
    held.calls.fetch_add(1);
    held.inside.fetch_add(1);
    while (!held.letGo.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held.inside.fetch_sub(1);
}

void waitUntilInside(const HeldHandler& handler) {
    while (handler.inside.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The handlers outlive the handles, which the child's exit destroys first (made after them).
HeldHandler g_closedInChild;
HeldHandler g_closedAtExit;
// Made before the fork and left open in the child, so that the child's exit closes it with the
// other static objects.
std::optional<delivery::Subscription> g_handleClosedAtExit;

const char* const kClosedInChild = "fork: closed in the child";
const char* const kClosedAtExit = "fork: closed at the child's exit";

bool javaHolds(const std::string& channel) {
    const std::vector<std::string> subscribed = tavi_double::javaSubscriptions();
    return std::find(subscribed.begin(), subscribed.end(), channel + " (true)") != subscribed.end();
}

// The child of the fork: closes and destroys one handle that the parent made, leaves the other to
// its exit, and exits with status 0 when nothing was unsubscribed. A failed check ends it with
// status 1.
[[noreturn]] void closeInChild(std::optional<delivery::Subscription>& handle) {
    const long unsubscribes = tavi_double::staticCalls("unsubscribe");
    SCENARIO_CHECK(handle->state() == delivery::SubscribeState::inForkChild);
    SCENARIO_CHECK(g_handleClosedAtExit->state() == delivery::SubscribeState::inForkChild);
    SCENARIO_CHECK(!*handle);
    handle->close();
    SCENARIO_CHECK(handle->state() == delivery::SubscribeState::inForkChild);
    SCENARIO_CHECK(!handle->closeWithin(std::chrono::nanoseconds::max()));
    handle.reset();
    // Neither close reached Java: the parent's subscriptions are the parent's.
    SCENARIO_CHECK(tavi_double::staticCalls("unsubscribe") == unsubscribes);
    SCENARIO_CHECK(javaHolds(kClosedInChild));
    SCENARIO_CHECK(javaHolds(kClosedAtExit));
    std::fflush(nullptr);
    std::exit(0);
}

} // namespace

void subscriptionCloseInForkChild() {
    beginScenario(ReleaseAtExit::TheGlobal);
    JavaInterfaceToWeb::publish("warm up", "m", "x");
    delivery::setHandlerCall(callHeld);
    std::optional<delivery::Subscription> handle;
    handle.emplace(kClosedInChild, &g_closedInChild, true);
    g_handleClosedAtExit.emplace(kClosedAtExit, &g_closedAtExit, true);
    SCENARIO_CHECK(handle->state() == delivery::SubscribeState::subscribed);
    SCENARIO_CHECK(g_handleClosedAtExit->state() == delivery::SubscribeState::subscribed);
    // Each handler has a call inside it when the main thread forks: the slots of both threads
    // name a handler that the child is about to close.
    std::thread first([] { delivery::deliver(kClosedInChild, "m"); });
    std::thread second([] { delivery::deliver(kClosedAtExit, "m"); });
    waitUntilInside(g_closedInChild);
    waitUntilInside(g_closedAtExit);

    std::fflush(nullptr);
    const pid_t child = fork();
    FAULT_CHECK_MESSAGE(child >= 0, std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        closeInChild(handle);
    }
    // A close in the child that waits for the parent's threads would never end: killed here, it
    // fails with what hung.
    constexpr auto kChildLimit = std::chrono::seconds(30);
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            break;
        }
        FAULT_CHECK_MESSAGE(ended == 0 || errno == EINTR,
                            std::string("waitpid: ") + std::strerror(errno));
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            failScenario(__FILE__, __LINE__,
                         "the fork child had not ended " + std::to_string(kChildLimit.count()) +
                             " s after the fork: its close of a handle made in the parent, or "
                             "its exit that closes one, waits for the parent's threads held "
                             "inside the handlers");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAULT_CHECK_MESSAGE(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                        "the fork child ended with wait status " + std::to_string(status));

    // In the parent both handles are as they were, and close as always once their calls leave.
    SCENARIO_CHECK(handle->state() == delivery::SubscribeState::subscribed);
    SCENARIO_CHECK(g_handleClosedAtExit->state() == delivery::SubscribeState::subscribed);
    g_closedInChild.letGo.store(true);
    g_closedAtExit.letGo.store(true);
    handle->close();
    g_handleClosedAtExit->close();
    SCENARIO_CHECK(g_closedInChild.inside.load() == 0);
    SCENARIO_CHECK(g_closedAtExit.inside.load() == 0);
    SCENARIO_CHECK(handle->state() == delivery::SubscribeState::closed);
    SCENARIO_CHECK(g_handleClosedAtExit->state() == delivery::SubscribeState::closed);
    first.join();
    second.join();
    handle.reset();
    g_handleClosedAtExit.reset();
    SCENARIO_CHECK(tavi_double::javaSubscriptions().empty());
    SCENARIO_CHECK(g_closedInChild.calls.load() == 1);
    SCENARIO_CHECK(g_closedAtExit.calls.load() == 1);
    endScenario();
}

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
