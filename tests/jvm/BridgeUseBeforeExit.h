#ifndef VELMORA_BRIDGE_TESTS_JVM_BRIDGE_USE_BEFORE_EXIT_H
#define VELMORA_BRIDGE_TESTS_JVM_BRIDGE_USE_BEFORE_EXIT_H

// What the scenarios of process exit do with the bridge before the process ends, on the private
// harness (FacadeScenarios.cpp) and on the test kit (KitScenarios.cpp): facade calls on the main
// thread and on native threads, one of them still attached and blocked when the process ends. The
// calling thread is attached to a JVM whose service class the bridge can bind.

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <unistd.h>

#include <future>
#include <thread>
#include <utility>

namespace velmora_bridge::test {

// Subscribes "exit" with `handler`, which must outlive the process's exit, and publishes on it
// from the calling thread and from a native thread that ends.
inline void useTheBridge(MessageHandler& handler) {
    JavaInterfaceToWeb::subscribe("exit", &handler, true);
    JavaInterfaceToWeb::publish("exit", "from main", "");
    std::thread([] { JavaInterfaceToWeb::publish("exit", u"from a native thread", ""); }).join();
}

// Returns once the thread's publish has returned: the binding is released at exit, and a call
// still on its way then would use a deleted class reference.
inline void startBlockedAttachedThread() {
    std::promise<void> published;
    std::future<void> done = published.get_future();
    std::thread([published = std::move(published)]() mutable {
        JavaInterfaceToWeb::publish("exit", "from a thread that never ends", "");
        published.set_value();
        for (;;) {
            pause();
        }
    }).detach();
    done.wait();
}

} // namespace velmora_bridge::test

#endif
