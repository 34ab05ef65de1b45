#ifndef VELMORA_WEB_DEMO_PROBES_H
#define VELMORA_WEB_DEMO_PROBES_H

// The web demo's probes and benchmark hooks, which the web tests and bench/web_road.mjs drive and
// a host's own service leaves out (the Java service's are in DemoProbes.java, which they start).
// Their options:
//   --load RATE       also publish RATE messages per second on the channel "load"
//   --load-paused     start the load only on SIGUSR2 (so that pages can connect first)
//   --probe-rate R    publish R timed probes per second on "bench/probe", half from native code
//                     through the bridge and half from the Java service itself; pages that echo
//                     them to "bench/probe-return" are timed by a native handler
//   --heap-mib N      a heap of N MiB instead of the demo's, only for showing what happens when
//                     it runs out (the service's budget wants the demo's)
//   --no-delivery     leave the service's native delivery method unregistered, only for showing
//                     what a page's message to a native channel gets until a host registers it
// SIGUSR1 prints one line "report {...}" with the probe round trips, the publish rate, the longest
// one publish of the load took and the memory in use since the last report, and starts new counts;
// SIGUSR2 starts a paused load.
//
// They plug into the wiring (web_demo.cpp) from outside, as its WiringHooks (wiring_hooks.h):
// demo_probes.cpp registers one DemoProbes before main runs, and the wiring calls it at each step
// of its run, on its main thread. The probes publish through the wiring's services, so that the
// figures count them, on the wiring's publisher threads.

#include "wiring_hooks.h"

#include <chrono>

namespace velmora_web_demo {

class ProbeHandler;

class DemoProbes final : public WiringHooks {
public:
    const char* usage() const override {
        return "[--load RATE] [--load-paused] [--probe-rate RATE] [--heap-mib N] [--no-delivery]";
    }
    bool takeOption(int argc, char** argv, int& i) override;
    bool valid() const override;
    void prepare(std::vector<std::string>& jvmOptions, sigset_t& signals) const override;
    bool registersDelivery() const override { return !m_noDelivery; }
    // Subscribes the probes' handler and starts the Java service's probes when there are probes,
    // and gives the loops of the load and of the native probes; the first report counts from here.
    std::vector<std::function<void()>> started(JNIEnv* env,
                                               const WiringServices& services) override;
    // SIGUSR1 (prints a report) and SIGUSR2 (starts a paused load).
    bool onSignal(JNIEnv* env, int signal) override;
    // Stops the Java service's probes and unsubscribes the probes' handler.
    void stopping(JNIEnv* env) override;

private:
    double m_load = 0;
    bool m_loadPaused = false;
    double m_probeRate = 0;
    int m_heapMiB = 0; // 0: the wiring's heap
    bool m_noDelivery = false;
    WiringServices m_services{};
    // Never destroyed: it may still be running on a Java thread while the process ends.
    ProbeHandler* m_handler = nullptr;
    std::chrono::steady_clock::time_point m_reportSince;
    long long m_publishedSince = 0;
};

} // namespace velmora_web_demo

#endif
