// The web demo's probes and benchmark hooks; what they are and how they plug into the wiring is in
// demo_probes.h.

#include "demo_probes.h"

#include "line_output.h"
#include "message_handler.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

namespace velmora_web_demo {

namespace {

using velmora_bridge::JavaInterfaceToWeb;
using Clock = std::chrono::steady_clock;

constexpr const char* kServiceClass = "com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub";
constexpr const char* kJavaProbesClass = "com/quarvel/toolbox/shared/velmora_bridge/DemoProbes";
// Measures how the web demo behaves under load. Two loops run on the wiring's publisher threads:
// one keeps up a steady message rate, the other sends probes stamped with their send time. Pages
// echo the probes back, and a handler on Java threads turns each echo into a round-trip sample,
// kept under a mutex. The main thread swaps those samples out when a signal asks for a report.
// Options have to be taken before the other steps, and the handler has to exist before the first
// signal is answered.
constexpr const char* kProbeChannel = "bench/probe";
constexpr const char* kProbeReturnChannel = "bench/probe-return";

// The wiring's services, set once by started() before any loop runs.
WiringServices g_services{};

// Plugged into the wiring before main runs; never destroyed (see DemoProbes).
DemoProbes& g_probes = *new DemoProbes();
const bool g_plugged = (plugHooks(g_probes), true);

bool stopping() {
    return g_services.stopping();
}

void publishCounted(const std::string& channel, const std::string& message,
                    const std::string& type) {
    g_services.publish(channel, message, type);
}

// Sleeps until `when`, or less once the wiring stops.
void sleepUntilOrStop(Clock::time_point when) {
    while (!stopping() && Clock::now() < when) {
        std::this_thread::sleep_until(std::min(when, Clock::now() + std::chrono::milliseconds(50)));
    }
}

// Calls a static method of the class on the calling (attached) thread: one without arguments that
// gives a long (into *result), or, with a channel, one that takes it and a rate; returns false
// after describing and clearing a Java exception.
bool callStatic(JNIEnv* env, const char* className, const char* method, const char* signature,
                jlong* result, const char* channel = nullptr, jint rate = 0) {
    jclass type = env->FindClass(className);
    if (type == nullptr) {
        env->ExceptionDescribe();
        return false;
    }
    jmethodID id = env->GetStaticMethodID(type, method, signature);
    if (id == nullptr) {
        env->ExceptionDescribe();
        env->DeleteLocalRef(type);
        return false;
    }
    if (channel != nullptr) {
        // The channel is this file's own ASCII name, which NewStringUTF takes as it is.
        jstring name = env->NewStringUTF(channel);
        if (name != nullptr) {
            env->CallStaticVoidMethod(type, id, name, rate);
            env->DeleteLocalRef(name);
        }
    } else if (result != nullptr) {
        *result = env->CallStaticLongMethod(type, id);
    } else {
        env->CallStaticVoidMethod(type, id);
    }
    env->DeleteLocalRef(type);
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionDescribe();
        return false;
    }
    return true;
}

std::atomic<bool> g_loadRunning{true};
// The longest one publish of the load took since the last report, in nanoseconds: how long native
// publishing was held up, by the service or by anything a client made it do.
std::atomic<long long> g_longestLoadPublishNanos{0};
// Odd while a report's full collection runs, which stops every thread: a publish that overlaps
// one is not counted in the longest, so that the report does not measure itself.
std::atomic<unsigned> g_reportCollections{0};

long long monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Publishes `rate` messages per second, in steps of one millisecond, catching up when it is late;
// starts when g_loadRunning is set.
void publishLoad(double rate) {
    while (!stopping() && !g_loadRunning.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = Clock::now();
    long long sent = 0;
    while (!stopping()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = static_cast<long long>(elapsed * rate);
        for (; sent < due && !stopping(); ++sent) {
            const std::string message = "load " + std::to_string(sent);
            const unsigned collections = g_reportCollections.load();
            const long long before = monotonicNanos();
            publishCounted("load", message, "text/plain");
            const long long took = monotonicNanos() - before;
            if (collections % 2 == 0 && g_reportCollections.load() == collections) {
                long long longest = g_longestLoadPublishNanos.load(std::memory_order_relaxed);
                while (took > longest && !g_longestLoadPublishNanos.compare_exchange_weak(
                                             longest, took, std::memory_order_relaxed)) {
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Probes at `rate` per second on average. Each interval is drawn between half and one and a half
// periods, so that the probes meet every phase of the periodic work around them (the pages'
// drawing, the figures) rather than a fixed few.
void publishNativeProbes(double rate) {
    std::mt19937_64 random(std::random_device{}());
    // At 50 per second the intervals run from 10 to 30 ms, 20 on average. The rate must be above
    // zero, which startPublishing ensures.
    std::uniform_real_distribution<double> interval(0.5 / rate, 1.5 / rate);
    auto next = Clock::now();
    for (long long seq = 0; !stopping(); ++seq) {
        // Counts on from the planned time, not from now, so a late probe doesn't lower the average
        // rate.
        next += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(interval(random)));
        sleepUntilOrStop(next);
        const std::string probe = "{\"probe\":\"native\",\"seq\":" + std::to_string(seq) +
                                  ",\"t0\":" + std::to_string(monotonicNanos()) + "}";
        publishCounted(kProbeChannel, probe, "application/json");
    }
}

} // namespace

// Times the probes that pages send back: a probe holds "probe" (who published it, "native" or
// "java") and "t0", its CLOCK_MONOTONIC time of publication in nanoseconds.
class ProbeHandler final : public velmora_bridge::MessageHandler {
public:
    ProbeHandler() : MessageHandler("probe-handler") {}

    void onMessage(const std::string&, const std::string& message) override {
        // Read before the parsing and the lock, so that neither adds to the round trip.
        const long long now = monotonicNanos();
        const auto t0At = message.find("\"t0\":");
        if (t0At == std::string::npos) {
            return;
        }
        // The 5 skips the characters of "t0": with its quotes and colon; strtoll then stops at the
        // first character that is no digit.
        const long long t0 = std::strtoll(message.c_str() + t0At + 5, nullptr, 10);
        const bool fromJava = message.find("\"probe\":\"java\"") != std::string::npos;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& samples = fromJava ? m_java : m_native;
        // Past the cap new samples are dropped until the next report, which bounds the memory and
        // also the printed count.
        if (samples.size() < kMaxSamples) {
            samples.push_back(now - t0);
        }
    }

    // {"count":..,"p50Micros":..,"p99Micros":..} of both kinds; starts new counts.
    std::string takeReport() {
        std::vector<long long> native;
        std::vector<long long> java;
        {
            // Only the swap holds the lock; sorting happens afterwards, so deliveries don't wait
            // for it.
            std::lock_guard<std::mutex> lock(m_mutex);
            native.swap(m_native);
            java.swap(m_java);
        }
        // Gives members without the enclosing braces, which onSignal's format adds.
        return "\"native\":" + summary(native) + ",\"java\":" + summary(java);
    }

private:
    static constexpr std::size_t kMaxSamples = 1'000'000;

    static std::string summary(std::vector<long long>& samples) {
        std::sort(samples.begin(), samples.end());
        auto quantile = [&](double q) {
            if (samples.empty()) {
                return 0.0;
            }
            // Rounds down to a sample that exists: with 200 samples, p50 takes index 99 and p99
            // index 197. The division below turns nanoseconds into microseconds.
            const auto index =
                static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
            return static_cast<double>(samples[index]) / 1000.0;
        };
        char text[160];
        std::snprintf(text, sizeof text, "{\"count\":%zu,\"p50Micros\":%.1f,\"p99Micros\":%.1f}",
                      samples.size(), quantile(0.50), quantile(0.99));
        return text;
    }

    std::mutex m_mutex;
    std::vector<long long> m_native;
    std::vector<long long> m_java;
};

bool DemoProbes::takeOption(int argc, char** argv, int& i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--load" && hasValue) {
        m_load = std::atof(argv[++i]);
    } else if (arg == "--load-paused") {
        m_loadPaused = true;
    } else if (arg == "--probe-rate" && hasValue) {
        m_probeRate = std::atof(argv[++i]);
    } else if (arg == "--heap-mib" && hasValue) {
        m_heapMiB = std::atoi(argv[++i]);
    } else if (arg == "--no-delivery") {
        m_noDelivery = true;
    } else {
        return false;
    }
    return true;
}

bool DemoProbes::valid() const {
    // A heap of 0 means the option was not given; negative sizes and 1 to 15 are refused. A rate
    // that parses as NaN fails its comparison as well.
    return m_load >= 0 && m_probeRate >= 0 && (m_heapMiB == 0 || m_heapMiB >= 16);
}

void DemoProbes::prepare(std::vector<std::string>& jvmOptions, sigset_t& signals) const {
    if (m_heapMiB != 0) {
        jvmOptions.push_back("-Xms" + std::to_string(m_heapMiB) + "m");
        jvmOptions.push_back("-Xmx" + std::to_string(m_heapMiB) + "m");
    }
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
}

std::vector<std::function<void()>> DemoProbes::started(JNIEnv* env,
                                                       const WiringServices& services) {
    g_services = services;
    m_services = services;
    m_handler = new ProbeHandler();
    if (m_probeRate > 0) {
        JavaInterfaceToWeb::subscribe(kProbeReturnChannel, m_handler, false);
        // The other half of the probes, published by the Java service itself.
        callStatic(env, kJavaProbesClass, "start", "(Ljava/lang/String;I)V", nullptr,
                   kProbeChannel, std::max(1, static_cast<int>(m_probeRate / 2)));
    }
    g_loadRunning.store(!m_loadPaused);
    std::vector<std::function<void()>> loops;
    if (m_load > 0) {
        loops.emplace_back([rate = m_load] { publishLoad(rate); });
    }
    if (m_probeRate > 0) {
        loops.emplace_back([rate = m_probeRate / 2] { publishNativeProbes(rate); });
    }
    m_reportSince = Clock::now();
    m_publishedSince = services.publishedCount();
    return loops;
}

bool DemoProbes::onSignal(JNIEnv* env, int signal) {
    if (signal == SIGUSR2) {
        g_loadRunning.store(true);
        return true;
    }
    if (signal != SIGUSR1) {
        return false;
    }
    jlong heap = 0;
    g_reportCollections.fetch_add(1);
    callStatic(env, kServiceClass, "heapUsedAfterGc", "()J", &heap);
    g_reportCollections.fetch_add(1);
    const auto now = Clock::now();
    const long long published = m_services.publishedCount();
    const double seconds = std::chrono::duration<double>(now - m_reportSince).count();
    const long long longestPublish = g_longestLoadPublishNanos.exchange(0);
    char figures[200];
    std::snprintf(figures, sizeof figures,
                  ",\"publishedPerSecond\":%.1f,\"longestLoadPublishMicros\":%.1f,"
                  "\"residentKiB\":%lld,\"heapAfterGcKiB\":%lld}",
                  static_cast<double>(published - m_publishedSince) / seconds,
                  static_cast<double>(longestPublish) / 1000.0, m_services.residentKiB(),
                  static_cast<long long>(heap / 1024));
    // Through the program's output, which this thread (the one that waits for signals) never
    // waits for.
    output::line(output::Stream::out, "report {" + m_handler->takeReport() + figures);
    m_reportSince = now;
    m_publishedSince = published;
    return true;
}

void DemoProbes::stopping(JNIEnv* env) {
    if (m_probeRate > 0) {
        callStatic(env, kJavaProbesClass, "stop", "()V", nullptr);
        JavaInterfaceToWeb::unsubscribe(kProbeReturnChannel);
    }
}

} // namespace velmora_web_demo
