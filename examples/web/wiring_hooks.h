#ifndef VELMORA_WEB_DEMO_WIRING_HOOKS_H
#define VELMORA_WEB_DEMO_WIRING_HOOKS_H

// Where code that is not the wiring's plugs into the web demo's wiring (web_demo.cpp) from
// outside: the demo's probes and benchmark hooks (demo_probes.cpp) do, a host's own service
// needs none. The wiring calls the hooks at each step of its run, all on its main thread; by
// default each does nothing. A plug-in registers itself with plugHooks() from a static
// initializer of its own file, so that the wiring names nothing of it: a program built without
// that file runs the wiring alone.
//
// What a plug-in may use of the wiring it is handed as WiringServices when the service runs; this
// header declares nothing that the wiring must define.

#include <jni.h>

#include <functional>
#include <string>
#include <vector>

#include <signal.h>

namespace velmora_web_demo {

// What the wiring lends to a plug-in once the service runs; each may be called from any thread
// until the plug-in's stopping() hook has returned.
struct WiringServices {
    // Publishes through the bridge and counts the message in the figures' rate.
    void (*publish)(const std::string& channel, const std::string& message,
                    const std::string& type);
    // Every message published so far.
    long long (*publishedCount)();
    // Whether the wiring has begun to stop: publishing loops end when it is set.
    bool (*stopping)();
    // The process's resident memory.
    long long (*residentKiB)();
};

class WiringHooks {
public:
    virtual ~WiringHooks() = default;

    // The plug-in's options, as the usage line lists them.
    virtual const char* usage() const { return ""; }
    // When argv[i] is one of its options, takes it and its value (moving i on to the value) and
    // returns true; false for any other argument or a missing value.
    virtual bool takeOption(int /*argc*/, char** /*argv*/, int& /*i*/) { return false; }
    // Whether the values taken can be used.
    virtual bool valid() const { return true; }
    // Adds its JVM options after the wiring's own (a later -Xms or -Xmx overrides the wiring's)
    // and the signals it answers, which are blocked and waited for with the wiring's.
    virtual void prepare(std::vector<std::string>& /*jvmOptions*/, sigset_t& /*signals*/) const {}
    // Whether the wiring registers the service's native delivery method.
    virtual bool registersDelivery() const { return true; }
    // The service runs and the wiring's handlers are subscribed: gives the plug-in's publishing
    // loops, which the wiring runs on publisher threads of its own and joins when it stops.
    virtual std::vector<std::function<void()>> started(JNIEnv* /*env*/,
                                                       const WiringServices& /*services*/) {
        return {};
    }
    // A signal it added in prepare(): true when it answered it; false leaves it to the wiring,
    // which stops on SIGINT and SIGTERM.
    virtual bool onSignal(JNIEnv* /*env*/, int /*signal*/) { return false; }
    // The publishers have ended; the service stops after this returns.
    virtual void stopping(JNIEnv* /*env*/) {}
};

namespace detail {
inline WiringHooks*& pluggedSlot() {
    static WiringHooks* plugged = nullptr;
    return plugged;
}
} // namespace detail

// Plugs the hooks in; called before main runs (from a static initializer). The hooks must live
// until the process ends.
inline void plugHooks(WiringHooks& hooks) {
    detail::pluggedSlot() = &hooks;
}

// The hooks plugged in, or ones that do nothing.
inline WiringHooks& pluggedHooks() {
    static WiringHooks none;
    WiringHooks* plugged = detail::pluggedSlot();
    return plugged != nullptr ? *plugged : none;
}

} // namespace velmora_web_demo

#endif
