#ifndef VELMORA_WEB_DEMO_PROBES_H
#define VELMORA_WEB_DEMO_PROBES_H

// The web demo's probes and benchmark hooks, which the web tests and bench/web_road.mjs drive and
// a host's own service leaves out (the Java service's are in DemoProbes.java). Their options:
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
// The wiring (web_demo.cpp) calls DemoProbes at each step of its run, all on its main thread: its
// options, the JVM's options, the handlers, the publishers, the signals and the stop. The probes
// publish through the wiring, so that the figures count them, on the wiring's publisher threads.

#include <jni.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>

namespace velmora_web_demo {

using Clock = std::chrono::steady_clock;

// What the probes use of the wiring, defined in web_demo.cpp.
// Publishes through the bridge and counts the message in the figures' rate.
void publishCounted(const std::string& channel, const std::string& message,
                    const std::string& type);
// Every message published so far.
long long publishedCount();
// Whether the wiring has begun to stop: publishing loops end when it is set.
bool stopping();
// Sleeps until `when`, or less once the wiring stops.
void sleepUntilOrStop(Clock::time_point when);
// The process's resident memory.
long long residentKiB();
// Calls a static method of the service without arguments on the calling (attached) thread;
// returns false after describing and clearing a Java exception.
bool callService(JNIEnv* env, const char* method, const char* signature, jlong* result = nullptr);

class ProbeHandler;

class DemoProbes {
public:
    // The options above, as the usage line lists them.
    static constexpr const char* kUsage =
        "[--load RATE] [--load-paused] [--probe-rate RATE] [--heap-mib N] [--no-delivery]";

    // When argv[i] is one of the options above, takes it and its value (moving i on to the value)
    // and returns true; false for any other argument or a missing value.
    bool takeOption(int argc, char** argv, int& i);
    // Whether the values taken can be used.
    bool valid() const;
    // Adds the JVM's options for the probes; after the wiring's own, whose heap size a later
    // -Xms and -Xmx override.
    void addJvmOptions(std::vector<std::string>& options) const;
    // Adds the signals the probes answer, to be blocked and waited for with the wiring's.
    static void addSignals(sigset_t& signals);
    // Whether the wiring registers the service's native delivery method (all but --no-delivery).
    bool registersDelivery() const { return !m_noDelivery; }
    // Subscribes the probes' handler when there are probes; after the binding's native method is
    // registered.
    void subscribe();
    // The publishing loops of the load and of the native probes, for the wiring to run on
    // publisher threads of its own; the first report counts from here.
    std::vector<std::function<void()>> startPublishing();
    // Answers SIGUSR1 (prints a report) and SIGUSR2 (starts a paused load); returns false for
    // any other signal.
    bool onSignal(JNIEnv* env, int signal);
    // Unsubscribes the probes' handler; after the publishers have ended, before the service stops.
    void unsubscribe();

private:
    double m_load = 0;
    bool m_loadPaused = false;
    double m_probeRate = 0;
    int m_heapMiB = 0; // 0: the wiring's heap
    bool m_noDelivery = false;
    // Never destroyed: it may still be running on a Java thread while the process ends.
    ProbeHandler* m_handler = nullptr;
    Clock::time_point m_reportSince;
    long long m_publishedSince = 0;
};

} // namespace velmora_web_demo

#endif
