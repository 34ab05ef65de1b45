// The live web demonstration: a native program that uses the bridge as a host application does. It
// starts a JVM with the example web service (which serves a page to browsers on 127.0.0.1), hands
// the service its native delivery method, subscribes handlers, and publishes through the bridge:
// figures of its own process every 200 ms as a JSON object, the bridge's own status every second,
// a narrow and a UTF-16 text channel, and the answers of its handlers to what browsers send them.
// It runs until SIGINT or SIGTERM, then stops in order: publishers first, then the handlers, the
// service and the JVM.
//
// Usage: velmora_web_demo [--port N] [--class-path PATH] [--check-jni] [--load RATE]
//                         [--load-paused] [--probe-rate RATE] [--allow-origin ORIGIN]...
//   --port N          port on 127.0.0.1 (default 0: a free one; the service prints the one it got,
//                     with the run's access token, as http://127.0.0.1:PORT/#token=T)
//   --class-path P    where the example web service is (default: the jar of this build)
//   --check-jni       run the JVM with -Xcheck:jni
//   --load RATE       also publish RATE messages per second on the channel "load"
//   --load-paused     start the load only on SIGUSR2 (so that pages can connect first)
//   --probe-rate R    publish R timed probes per second on "bench/probe", half from native code
//                     through the bridge and half from the Java service itself; pages that echo
//                     them to "bench/probe-return" are timed by a native handler
//   --allow-origin O  also accept pages of origin O (such as https://name.example, a reverse
//                     proxy's) and its host name as Host; repeatable
// SIGUSR1 prints one line "report {...}" with the probe round trips, the publish rate and the
// memory in use since the last report, and starts new counts; SIGUSR2 starts a paused load.

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JSONObject.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace velmora_bridge {

// The application defines its handlers; the bridge only stores pointers to them. A handler is
// called on the Java thread that serves the web client's request.
class MessageHandler {
public:
    explicit MessageHandler(const char* name) : m_name(name) {}
    virtual void onMessage(const std::string& channel, const std::string& message) = 0;
    const char* name() const { return m_name; }

protected:
    ~MessageHandler() = default;

private:
    const char* m_name;
};

} // namespace velmora_bridge

namespace {

using velmora_bridge::JavaInterfaceToWeb;
using velmora_bridge::MessageHandler;
using Clock = std::chrono::steady_clock;

constexpr const char* kServiceClass = "com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub";
constexpr const char* kProbeChannel = "bench/probe";
constexpr const char* kProbeReturnChannel = "bench/probe-return";
// How long stopping may take at most, from SIGINT or SIGTERM to the end of the process: the
// service waits up to 5 s for deliveries in progress, and the JVM some more to end.
constexpr std::chrono::seconds kStopTimeout{15};
constexpr const char* kStatusChannel = "bridge/status";

std::atomic<long long> g_published{0};
std::atomic<int> g_publishingThreads{0};
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_loadRunning{true};

void publishCounted(const std::string& channel, const std::string& message,
                    const std::string& type) {
    JavaInterfaceToWeb::publish(channel, message, type);
    g_published.fetch_add(1, std::memory_order_relaxed);
}

void publishCounted(const std::string& channel, const std::u16string& message,
                    const std::string& type) {
    JavaInterfaceToWeb::publish(channel, message, type);
    g_published.fetch_add(1, std::memory_order_relaxed);
}

long long monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

long long processCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

long long residentKiB() {
    long long sizePages = 0;
    long long residentPages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lld %lld", &sizePages, &residentPages) != 2) {
            residentPages = 0;
        }
        std::fclose(statm);
    }
    return residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string stringify(const velmora_bridge::JSONObject& object) {
    std::ostringstream text;
    object.stringify(text, 0);
    return text.str();
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(const std::u16string& units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The UTF-8 of a Java string, read unit for unit (GetStringUTFChars would give modified UTF-8).
std::string javaStringUtf8(JNIEnv* env, jstring text) {
    if (text == nullptr) {
        return std::string();
    }
    std::u16string units(static_cast<std::size_t>(env->GetStringLength(text)), u'\0');
    env->GetStringRegion(text, 0, static_cast<jsize>(units.size()),
                         reinterpret_cast<jchar*>(units.data()));
    return toUtf8(units);
}

// Answers each message on the same channel with a JSON object: the handler's name, the text it
// got, its answer and the time it took to make the answer.
class AnsweringHandler : public MessageHandler {
public:
    using MessageHandler::MessageHandler;

    void onMessage(const std::string& channel, const std::string& message) override {
        const auto start = Clock::now();
        std::printf("handler %s received on %s: %s\n", name(), channel.c_str(), message.c_str());
        velmora_bridge::JSONObject answerObject;
        answerObject.set("handler", std::string(name()));
        answerObject.set("text", message);
        answerObject.set("answer", answer(message));
        const double micros =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        answerObject.set("tookMicros", micros);
        publishCounted(channel, stringify(answerObject), "application/json");
    }

protected:
    ~AnsweringHandler() = default;
    virtual std::string answer(const std::string& message) const = 0;
};

class EchoHandler final : public AnsweringHandler {
public:
    EchoHandler() : AnsweringHandler("echo-handler") {}

private:
    std::string answer(const std::string& message) const override { return message; }
};

// Answers with the characters in reverse order (whole UTF-8 sequences, not bytes).
class ReverseHandler final : public AnsweringHandler {
public:
    ReverseHandler() : AnsweringHandler("reverse-handler") {}

private:
    std::string answer(const std::string& message) const override {
        std::vector<std::string> characters;
        for (std::size_t i = 0; i < message.size();) {
            std::size_t length = 1;
            while (i + length < message.size() &&
                   (static_cast<unsigned char>(message[i + length]) & 0xC0) == 0x80) {
                ++length;
            }
            characters.push_back(message.substr(i, length));
            i += length;
        }
        std::string reversed;
        for (auto it = characters.rbegin(); it != characters.rend(); ++it) {
            reversed += *it;
        }
        return reversed;
    }
};

// Times the probes that pages send back: a probe holds "probe" (who published it, "native" or
// "java") and "t0", its CLOCK_MONOTONIC time of publication in nanoseconds.
class ProbeHandler final : public MessageHandler {
public:
    ProbeHandler() : MessageHandler("probe-handler") {}

    void onMessage(const std::string&, const std::string& message) override {
        const long long now = monotonicNanos();
        const auto t0At = message.find("\"t0\":");
        if (t0At == std::string::npos) {
            return;
        }
        const long long t0 = std::strtoll(message.c_str() + t0At + 5, nullptr, 10);
        const bool fromJava = message.find("\"probe\":\"java\"") != std::string::npos;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& samples = fromJava ? m_java : m_native;
        if (samples.size() < kMaxSamples) {
            samples.push_back(now - t0);
        }
    }

    // {"count":..,"p50Micros":..,"p99Micros":..} of both kinds; starts new counts.
    std::string takeReport() {
        std::vector<long long> native;
        std::vector<long long> java;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            native.swap(m_native);
            java.swap(m_java);
        }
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

// The native method of ServerPubSub that hands a web client's message to native code, on the Java
// thread of the request. The handler is found with the registry's lookup that is safe beside the
// facade. No C++ exception may leave a JNI function.
void JNICALL deliverToNative(JNIEnv* env, jclass, jstring channel, jstring message, jstring) {
    try {
        const std::string channelText = javaStringUtf8(env, channel);
        const std::string messageText = javaStringUtf8(env, message);
        if (env->ExceptionCheck() == JNI_TRUE || g_stopping.load()) {
            return;
        }
        const velmora_bridge::ChannelHandlerEntry entry =
            velmora_bridge::MessageHandlerRegistry::getInstance()->copyChannelHandler(channelText);
        if (entry.handler != nullptr) {
            entry.handler->onMessage(channelText, messageText);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_web_demo: delivery failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "velmora_web_demo: delivery failed\n");
    }
}

// Runs a publishing loop on its own thread, counted in the figures while it runs.
class Publisher {
public:
    template <typename Body> explicit Publisher(Body body) {
        m_thread = std::thread([body] {
            g_publishingThreads.fetch_add(1);
            body();
            g_publishingThreads.fetch_sub(1);
        });
    }
    void join() { m_thread.join(); }

private:
    std::thread m_thread;
};

void sleepUntilOrStop(Clock::time_point when) {
    while (!g_stopping.load() && Clock::now() < when) {
        std::this_thread::sleep_until(std::min(when, Clock::now() + std::chrono::milliseconds(50)));
    }
}

// The tick after `next`, one period on; a loop that was held up past that tick (the process
// stopped, the machine suspended, a long pause) starts its rhythm again one period from `now`,
// instead of running the ticks it missed back to back.
Clock::time_point nextTickAfter(Clock::time_point next, Clock::time_point now,
                                Clock::duration period) {
    next += period;
    return next <= now ? now + period : next;
}

// The figures of the process, every 200 ms: "atMillis" (the time of the sample since the loop
// started) and "sampleMillis" (the time since the sample before), "cpuMillis" (all the CPU time so
// far), and "cpuPercent" and "messagesPerSecond" over the last second (at least 1 s back, or
// since the start, taken at the sample times). A second, not one 200 ms step, because the texts
// and the status come once a second: a step would count them in one sample of five and not in
// the others. After a hold-up the loop takes one sample, as long as the hold-up, not a burst of
// the missed ones, so that no rate is taken over microseconds.
void publishFigures() {
    constexpr auto kPeriod = std::chrono::milliseconds(200);
    constexpr auto kRateWindow = std::chrono::seconds(1);
    struct Mark {
        Clock::time_point at;
        long long cpuNanos;
        long long published;
    };
    const auto start = Clock::now();
    // The marks of the last second, oldest first; the first is the newest that is at least a
    // second old, the one the rates count from.
    std::vector<Mark> marks{{start, processCpuNanos(), g_published.load()}};
    for (auto next = start + kPeriod; !g_stopping.load();
         next = nextTickAfter(next, Clock::now(), kPeriod)) {
        sleepUntilOrStop(next);
        if (g_stopping.load()) {
            break;
        }
        const Mark mark{Clock::now(), processCpuNanos(), g_published.load()};
        const Clock::time_point previous = marks.back().at;
        marks.push_back(mark);
        while (marks.size() > 2 && marks[1].at <= mark.at - kRateWindow) {
            marks.erase(marks.begin());
        }
        const Mark& from = marks.front();
        const double seconds = std::chrono::duration<double>(mark.at - from.at).count();
        const auto millis = [](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        velmora_bridge::JSONObject figures;
        figures.set("atMillis", millis(mark.at - start));
        figures.set("sampleMillis", millis(mark.at - previous));
        figures.set("cpuMillis", static_cast<double>(mark.cpuNanos) / 1e6);
        figures.set("cpuPercent",
                    static_cast<double>(mark.cpuNanos - from.cpuNanos) / 1e9 / seconds * 100.0);
        figures.set("residentKiB", residentKiB());
        figures.set("messagesPerSecond",
                    static_cast<double>(mark.published - from.published) / seconds);
        figures.set("publishingThreads", g_publishingThreads.load());
        publishCounted("figures", stringify(figures), "application/json");
    }
}

// A narrow (UTF-8) and a UTF-16 message every second, both with characters outside Latin-1 and
// outside the Basic Multilingual Plane.
void publishTexts() {
    auto next = Clock::now();
    for (long long n = 1; !g_stopping.load(); ++n) {
        const std::string number = std::to_string(n);
        publishCounted("text/narrow", "narrow #" + number + ": Grüße, € and 🚀", "text/plain");
        std::u16string wide = u"UTF-16 #";
        wide.append(number.begin(), number.end());
        wide += u": 世界, Ελληνικά and 🌍";
        publishCounted("text/utf16", wide, "text/plain; charset=utf-16");
        next = nextTickAfter(next, Clock::now(), std::chrono::seconds(1));
        sleepUntilOrStop(next);
    }
}

// The JSON text of an object whose members' values are JSON texts already written (by
// JSONObject::stringify, or numbers and lists of this program's constant names); the keys are this
// program's own names, which need no escaping. JSONObject holds scalar members only, so the
// status's nested objects are put together here.
std::string composeObject(const std::vector<std::pair<const char*, std::string>>& members) {
    std::string out = "{";
    for (const auto& [key, json] : members) {
        if (out.size() > 1) {
            out += ',';
        }
        out += '"';
        out += key;
        out += "\":";
        out += json;
    }
    return out + "}";
}

// The status as one JSON object:
//   {"binding": {"state", "attempts", "missingMethods": [names], "retryInMillis"},
//    "operations": {"publishNarrow"|"publishUtf16"|"subscribe"|"unsubscribe":
//                     {"calls", "reachedJava", "javaExceptions", "didNothing": {reason: count}}},
//    "lastClearedException": null or {"sequence", "operation", "channel", "channelCut", "text",
//                                     "textCut"}}
std::string bridgeStatusJson(const velmora_bridge::BridgeStatus& status) {
    std::string missing = "[";
    const std::pair<std::uint32_t, const char*> methods[] = {
        {velmora_bridge::kMissingPublish, "publish"},
        {velmora_bridge::kMissingSubscribe, "subscribe"},
        {velmora_bridge::kMissingUnsubscribe, "unsubscribe"},
        {velmora_bridge::kMissingInitialize, "initialize"},
    };
    for (const auto& [bit, name] : methods) {
        if ((status.missingMethods & bit) != 0) {
            missing += missing.size() > 1 ? ",\"" : "\"";
            missing += name;
            missing += '"';
        }
    }
    missing += ']';
    const std::string binding = composeObject({
        {"state", std::string("\"") + velmora_bridge::bindingStateName(status.binding) + '"'},
        {"attempts", std::to_string(status.bindingAttempts)},
        {"missingMethods", missing},
        {"retryInMillis", std::to_string(status.retryInNanoseconds / 1'000'000)},
    });

    std::vector<std::pair<const char*, std::string>> operations;
    for (std::size_t i = 0; i < velmora_bridge::kCountedOperations; ++i) {
        const velmora_bridge::OperationCounts& counts = status.operations[i];
        // Every count after the first three is a reason for doing nothing.
        velmora_bridge::JSONObject reasons;
        for (std::size_t field = 3; field < std::size(velmora_bridge::kOperationCountFields);
             ++field) {
            const velmora_bridge::OperationCountField& reason =
                velmora_bridge::kOperationCountFields[field];
            reasons.set(reason.name, counts.*reason.count);
        }
        operations.emplace_back(
            velmora_bridge::bridgeOperationName(static_cast<velmora_bridge::BridgeOperation>(i)),
            composeObject({{"calls", std::to_string(counts.calls)},
                           {"reachedJava", std::to_string(counts.reachedJava)},
                           {"javaExceptions", std::to_string(counts.javaExceptions)},
                           {"didNothing", stringify(reasons)}}));
    }

    // The channel and the text come from Java, so they are escaped by JSONObject.
    std::string exception = "null";
    const velmora_bridge::ClearedJavaException& cleared = status.lastClearedException;
    if (cleared.sequence > 0) {
        velmora_bridge::JSONObject exceptionObject;
        exceptionObject.set("sequence", cleared.sequence);
        exceptionObject.set("operation",
                            std::string(velmora_bridge::bridgeOperationName(cleared.operation)));
        exceptionObject.set("channel", std::string(cleared.channel));
        exceptionObject.set("channelCut", cleared.channelCut);
        exceptionObject.set("text", std::string(cleared.text));
        exceptionObject.set("textCut", cleared.textCut);
        exception = stringify(exceptionObject);
    }
    return composeObject({{"binding", binding},
                          {"operations", composeObject(operations)},
                          {"lastClearedException", exception}});
}

// Publishes the bridge's status on "bridge/status" once a second, so that pages show how the
// binding stands and what the facade's calls did.
void publishBridgeStatus() {
    auto next = Clock::now();
    while (!g_stopping.load()) {
        velmora_bridge::BridgeStatus status;
        velmora_bridge::readBridgeStatus(status);
        publishCounted(kStatusChannel, bridgeStatusJson(status), "application/json");
        next = nextTickAfter(next, Clock::now(), std::chrono::seconds(1));
        sleepUntilOrStop(next);
    }
}

// Publishes `rate` messages per second, in steps of one millisecond, catching up when it is late;
// starts when g_loadRunning is set.
void publishLoad(double rate) {
    while (!g_stopping.load() && !g_loadRunning.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = Clock::now();
    long long sent = 0;
    while (!g_stopping.load()) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = static_cast<long long>(elapsed * rate);
        for (; sent < due && !g_stopping.load(); ++sent) {
            publishCounted("load", "load " + std::to_string(sent), "text/plain");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Probes at `rate` per second on average. Each interval is drawn between half and one and a half
// periods, so that the probes meet every phase of the periodic work around them (the pages'
// drawing, the figures) rather than a fixed few.
void publishNativeProbes(double rate) {
    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> interval(0.5 / rate, 1.5 / rate);
    auto next = Clock::now();
    for (long long seq = 0; !g_stopping.load(); ++seq) {
        next += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(interval(random)));
        sleepUntilOrStop(next);
        const std::string probe = "{\"probe\":\"native\",\"seq\":" + std::to_string(seq) +
                                  ",\"t0\":" + std::to_string(monotonicNanos()) + "}";
        publishCounted(kProbeChannel, probe, "application/json");
    }
}

struct Options {
    int port = 0;
    std::string classPath = VELMORA_WEB_DEMO_CLASS_PATH;
    bool checkJni = false;
    double load = 0;
    bool loadPaused = false;
    double probeRate = 0;
    std::string allowedOrigins; // comma-separated
    int heapMiB = 128;
};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--class-path" && hasValue) {
            options.classPath = argv[++i];
        } else if (arg == "--check-jni") {
            options.checkJni = true;
        } else if (arg == "--load" && hasValue) {
            options.load = std::atof(argv[++i]);
        } else if (arg == "--load-paused") {
            options.loadPaused = true;
        } else if (arg == "--probe-rate" && hasValue) {
            options.probeRate = std::atof(argv[++i]);
        } else if (arg == "--heap-mib" && hasValue) {
            // Only for showing what happens when the heap runs out: the service's budget wants
            // the default.
            options.heapMiB = std::atoi(argv[++i]);
        } else if (arg == "--allow-origin" && hasValue) {
            options.allowedOrigins += (options.allowedOrigins.empty() ? "" : ",");
            options.allowedOrigins += argv[++i];
        } else {
            return false;
        }
    }
    return options.port >= 0 && options.port <= 65535 && options.load >= 0 &&
           options.probeRate >= 0 && options.heapMiB >= 16;
}

// Calls a static method of the service without arguments on the calling (attached) thread;
// returns false after describing and clearing a Java exception.
bool callService(JNIEnv* env, const char* method, const char* signature, jlong* result = nullptr) {
    jclass service = env->FindClass(kServiceClass);
    if (service == nullptr) {
        env->ExceptionDescribe();
        return false;
    }
    jmethodID id = env->GetStaticMethodID(service, method, signature);
    if (id == nullptr) {
        env->ExceptionDescribe();
        env->DeleteLocalRef(service);
        return false;
    }
    if (result != nullptr) {
        *result = env->CallStaticLongMethod(service, id);
    } else {
        env->CallStaticVoidMethod(service, id);
    }
    env->DeleteLocalRef(service);
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionDescribe();
        return false;
    }
    return true;
}

void printReport(JNIEnv* env, ProbeHandler* probes, Clock::time_point& since,
                 long long& publishedSince) {
    jlong heap = 0;
    callService(env, "heapUsedAfterGc", "()J", &heap);
    const auto now = Clock::now();
    const long long published = g_published.load();
    const double seconds = std::chrono::duration<double>(now - since).count();
    std::printf("report {%s,\"publishedPerSecond\":%.1f,\"residentKiB\":%lld,"
                "\"heapAfterGcKiB\":%lld}\n",
                probes->takeReport().c_str(),
                static_cast<double>(published - publishedSince) / seconds, residentKiB(),
                static_cast<long long>(heap / 1024));
    since = now;
    publishedSince = published;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--port N] [--class-path PATH] [--check-jni] [--load RATE] "
                     "[--load-paused] [--probe-rate RATE] [--allow-origin ORIGIN]... [--heap-mib N]\n",
                     argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The signals are blocked before any thread starts, so every thread (the JVM's too) inherits
    // the mask and only sigwait below receives them; -Xrs keeps the JVM's own handlers away.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<std::string> texts = {
        "-Djava.class.path=" + options.classPath,
        "-Xrs",
        "-Dvelmora.web.port=" + std::to_string(options.port),
        "-Dvelmora.web.allowedOrigins=" + options.allowedOrigins,
        "-Dsun.stdout.encoding=UTF-8",
        // A fixed heap, touched once at start: the service's events stay within a budget of
        // 32 MiB (its replay ring and its clients' queues), Jetty and the requests in progress
        // take some more, and the process's resident memory then stays where it is instead of
        // growing as the collector reaches new pages.
        "-Xms" + std::to_string(options.heapMiB) + "m",
        "-Xmx" + std::to_string(options.heapMiB) + "m",
        "-XX:+AlwaysPreTouch",
        // Should the heap run out anyway, on any thread, the process ends with a failure status
        // rather than staying up without its acceptor or scheduler, holding the port.
        "-XX:+ExitOnOutOfMemoryError",
    };
    if (options.checkJni) {
        texts.emplace_back("-Xcheck:jni");
    }
    if (options.probeRate > 0) {
        texts.push_back("-Dvelmora.web.javaProbeRate=" +
                        std::to_string(std::max(1, static_cast<int>(options.probeRate / 2))));
        texts.push_back(std::string("-Dvelmora.web.probeChannel=") + kProbeChannel);
    }
    std::vector<JavaVMOption> jvmOptions;
    for (auto& text : texts) {
        jvmOptions.push_back({text.data(), nullptr});
    }
    JavaVMInitArgs vmArgs{};
    vmArgs.version = JNI_VERSION_1_8;
    vmArgs.nOptions = static_cast<jint>(jvmOptions.size());
    vmArgs.options = jvmOptions.data();
    vmArgs.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &vmArgs) != JNI_OK) {
        std::fprintf(stderr, "velmora_web_demo: cannot start the JVM\n");
        return 1;
    }

    // The service may deliver as soon as its server runs, which the first facade call starts.
    jclass service = env->FindClass(kServiceClass);
    if (service == nullptr) {
        env->ExceptionDescribe();
        std::fprintf(stderr, "velmora_web_demo: the web service is not on the class path\n");
        vm->DestroyJavaVM();
        return 1;
    }
    JNINativeMethod natives[] = {
        {const_cast<char*>("deliverToNative"),
         const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
         reinterpret_cast<void*>(&deliverToNative)}};
    if (env->RegisterNatives(service, natives, 1) != JNI_OK) {
        env->ExceptionDescribe();
        vm->DestroyJavaVM();
        return 1;
    }
    env->DeleteLocalRef(service);

    // Handlers may still be running on a Java thread while the process ends, so they are never
    // destroyed.
    auto* echo = new EchoHandler();
    auto* reverse = new ReverseHandler();
    auto* probes = new ProbeHandler();
    JavaInterfaceToWeb::subscribe("native/echo", echo, true);
    JavaInterfaceToWeb::subscribe("native/reverse", reverse, false);
    if (options.probeRate > 0) {
        JavaInterfaceToWeb::subscribe(kProbeReturnChannel, probes, false);
    }
    jint port = 0;
    {
        jclass serviceClass = env->FindClass(kServiceClass);
        jmethodID portMethod = env->GetStaticMethodID(serviceClass, "port", "()I");
        port = env->CallStaticIntMethod(serviceClass, portMethod);
        env->DeleteLocalRef(serviceClass);
        if (env->ExceptionCheck() == JNI_TRUE) {
            env->ExceptionDescribe();
            port = 0;
        }
    }
    if (port == 0) {
        std::fprintf(stderr,
                     "velmora_web_demo: the web service did not start (the reason is above)\n");
        vm->DestroyJavaVM();
        return 1;
    }
    std::printf(
        "Open the address above, with its #token=, in a browser; Ctrl-C stops.\n"
        "The server listens on loopback only; from another machine, tunnel the port first:\n"
        "  ssh -L %d:127.0.0.1:%d <this machine>   and open the same address there.\n",
        static_cast<int>(port), static_cast<int>(port));

    g_loadRunning.store(!options.loadPaused);
    std::vector<Publisher> publishers;
    publishers.emplace_back(publishFigures);
    publishers.emplace_back(publishTexts);
    publishers.emplace_back(publishBridgeStatus);
    if (options.load > 0) {
        publishers.emplace_back([rate = options.load] { publishLoad(rate); });
    }
    if (options.probeRate > 0) {
        publishers.emplace_back([rate = options.probeRate / 2] { publishNativeProbes(rate); });
    }

    auto reportSince = Clock::now();
    long long publishedSince = g_published.load();
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) {
            continue;
        }
        if (signal == SIGUSR1) {
            printReport(env, probes, reportSince, publishedSince);
            continue;
        }
        if (signal == SIGUSR2) {
            g_loadRunning.store(true);
            continue;
        }
        std::printf("velmora_web_demo: signal %d, stopping\n", signal);
        break;
    }
    // Stopping waits for the publishers, the deliveries in progress (up to the service's own
    // 5 s) and the JVM; should any of them hang, the process still ends within kStopTimeout.
    std::thread([] {
        std::this_thread::sleep_for(kStopTimeout);
        std::fprintf(stderr, "velmora_web_demo: not stopped within %lld s, exiting\n",
                     static_cast<long long>(kStopTimeout.count()));
        std::_Exit(1);
    }).detach();

    // Publishers first, so that nothing is published into a stopping service; then the handlers,
    // so that no web message reaches native code; then the service's threads and the JVM.
    g_stopping.store(true);
    for (auto& publisher : publishers) {
        publisher.join();
    }
    JavaInterfaceToWeb::unsubscribe("native/echo");
    JavaInterfaceToWeb::unsubscribe("native/reverse");
    if (options.probeRate > 0) {
        JavaInterfaceToWeb::unsubscribe(kProbeReturnChannel);
    }
    const bool stopped = callService(env, "stop", "()V");
    vm->DestroyJavaVM();
    std::printf("velmora_web_demo: stopped\n");
    return stopped ? 0 : 1;
}
