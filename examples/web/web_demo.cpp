// The live web demonstration: a native program that uses the bridge as a host application does. It
// starts a JVM with the example web service (which serves a page to browsers on 127.0.0.1), hands
// the service its native delivery method, subscribes handlers, and publishes through the bridge:
// figures of its own process every 200 ms as a JSON object, the bridge's own status and the
// publisher's counts every second, a narrow and a UTF-16 text channel, and the answers of its
// handlers to what browsers send them. Every message goes through one publisher
// (velmora_bridge/publisher/Publisher.h), so that no publishing loop ever waits for Java; its
// policy waits for room instead of losing a message, within a queue large enough that it never
// has to.
// It runs until SIGINT or SIGTERM, then stops in order: publishers first, then the handlers, the
// service and the JVM. This is the wiring a host copies; the probes and benchmark hooks that the
// tests and the road benchmark use plug in from outside, through wiring_hooks.h (demo_probes.cpp,
// which a host leaves out of its build).
//
// Usage: velmora_web_demo [--port N] [--class-path PATH] [--check-jni] [--allow-origin ORIGIN]...
//                         and the options of what is plugged in (demo_probes.h)
//   --port N          port on 127.0.0.1 (default 0: a free one; the service prints the one it got,
//                     with the run's access token, as http://127.0.0.1:PORT/#token=T)
//   --class-path P    where the example web service is (default: the jar of this build)
//   --check-jni       run the JVM with -Xcheck:jni
//   --allow-origin O  also accept pages of origin O (such as https://name.example, a reverse
//                     proxy's) and its host name as Host; repeatable

#include "line_output.h"
#include "message_handler.h"
#include "wiring_hooks.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JSONObject.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/delivery/NativeDelivery.h>
#include <velmora_bridge/delivery/Subscription.h>
#include <velmora_bridge/publisher/Publisher.h>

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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace velmora_web_demo {

using Clock = std::chrono::steady_clock;

namespace {

using velmora_bridge::JavaInterfaceToWeb;
using velmora_bridge::MessageHandler;

constexpr const char* kServiceClass = "com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub";
// How long stopping may take at most, from SIGINT or SIGTERM to the end of the process: the
// service waits up to 5 s for deliveries in progress, and the JVM some more to end.
constexpr std::chrono::seconds kStopTimeout{15};
constexpr const char* kStatusChannel = "bridge/status";

constexpr const char* kPublisherChannel = "publisher/counts";

std::atomic<long long> g_published{0};
std::atomic<int> g_publishingThreads{0};
std::atomic<bool> g_stopping{false};

// The publisher of every message of the program, made once the JVM runs and stopped (with a flush)
// once the publishing loops have ended. A policy that loses nothing: a loop that found the queue
// full would wait for room, for as long as 10 s, rather than drop or refuse its message; with room
// for 4,096 messages and 4 MiB, the program's few hundred messages a second never fill it, a long
// collection included.
velmora_bridge::publisher::Publisher* g_publisher = nullptr;

velmora_bridge::publisher::PublisherSettings publisherSettings() {
    velmora_bridge::publisher::PublisherSettings settings;
    settings.maxMessages = 4096;
    settings.maxBytes = 4 << 20;
    settings.whenFull = velmora_bridge::publisher::WhenFull::waitForRoom;
    settings.waitForRoomAtMost = std::chrono::seconds(10);
    settings.stopDeadline = std::chrono::seconds(5);
    settings.threadName = "velmora-web-demo-publisher";
    return settings;
}

void publishCounted(const std::string& channel, const std::string& message,
                    const std::string& type) {
    g_publisher->publish(channel, message, type);
    g_published.fetch_add(1, std::memory_order_relaxed);
}

// The UTF-16 publish, counted the same way.
void publishCounted(const std::string& channel, const std::u16string& message,
                    const std::string& type) {
    g_publisher->publish(channel, message, type);
    g_published.fetch_add(1, std::memory_order_relaxed);
}

long long publishedCount() {
    return g_published.load();
}

bool stopping() {
    return g_stopping.load();
}

void sleepUntilOrStop(Clock::time_point when) {
    while (!g_stopping.load() && Clock::now() < when) {
        std::this_thread::sleep_until(std::min(when, Clock::now() + std::chrono::milliseconds(50)));
    }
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

// Calls a static method of the service without arguments on the calling (attached) thread;
// returns false after describing and clearing a Java exception.
bool callService(JNIEnv* env, const char* method, const char* signature, jlong* result) {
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

long long processCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

std::string stringify(const velmora_bridge::JSONObject& object) {
    std::ostringstream text;
    object.stringify(text, 0);
    return text.str();
}

// Answers each message on the same channel with a JSON object: the handler's name, the text it
// got, its answer and the time it took to make the answer.
class AnsweringHandler : public MessageHandler {
public:
    using MessageHandler::MessageHandler;

    void onMessage(const std::string& channel, const std::string& message) override {
        const auto start = Clock::now();
        // What a client sent, escaped, cut and within the bound of such lines: never waited for.
        output::clientLine(output::Stream::out,
                           std::string("handler ") + name() + " received on " + channel + ": ",
                           message);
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

// How the delivery library calls this program's handlers: on the Java thread of the web client's
// request, with the channel and the message as UTF-8. Once stopping has begun, messages are no
// longer handed to the handlers.
void callHandler(MessageHandler& handler, const std::string& channel, const std::string& message) {
    if (!g_stopping.load()) {
        handler.onMessage(channel, message);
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
        // Lines the output could not take, and lines of client text left out by their bound.
        figures.set("outputLinesDropped", output::droppedLines());
        figures.set("clientLinesNotLogged", output::limitedClientLines());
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

// The publisher's counts as one JSON object: {"state", and every count by its name}.
std::string publisherCountsJson(const velmora_bridge::publisher::PublisherCounts& counts) {
    velmora_bridge::JSONObject object;
    object.set("state", std::string(velmora_bridge::publisher::publisherStateName(counts.state)));
    for (const auto& field : velmora_bridge::publisher::kPublisherCountFields) {
        object.set(field.name, counts.*field.count);
    }
    return stringify(object);
}

// Publishes the bridge's status on "bridge/status" once a second, so that pages show how the
// binding stands and what the facade's calls did, and the publisher's counts on
// "publisher/counts", so that they show that none was lost.
void publishBridgeStatus() {
    auto next = Clock::now();
    while (!g_stopping.load()) {
        velmora_bridge::BridgeStatus status;
        velmora_bridge::readBridgeStatus(status);
        publishCounted(kStatusChannel, bridgeStatusJson(status), "application/json");
        velmora_bridge::publisher::PublisherCounts counts;
        g_publisher->readCounts(counts);
        publishCounted(kPublisherChannel, publisherCountsJson(counts), "application/json");
        next = nextTickAfter(next, Clock::now(), std::chrono::seconds(1));
        sleepUntilOrStop(next);
    }
}

struct Options {
    int port = 0;
    std::string classPath = VELMORA_WEB_DEMO_CLASS_PATH;
    bool checkJni = false;
    std::string allowedOrigins; // comma-separated
};

bool parseOptions(int argc, char** argv, Options& options, WiringHooks& hooks) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--class-path" && hasValue) {
            options.classPath = argv[++i];
        } else if (arg == "--check-jni") {
            options.checkJni = true;
        } else if (arg == "--allow-origin" && hasValue) {
            options.allowedOrigins += (options.allowedOrigins.empty() ? "" : ",");
            options.allowedOrigins += argv[++i];
        } else if (!hooks.takeOption(argc, argv, i)) {
            return false;
        }
    }
    return options.port >= 0 && options.port <= 65535 && hooks.valid();
}

} // namespace

} // namespace velmora_web_demo

int main(int argc, char** argv) {
    using namespace velmora_web_demo;
    Options options;
    WiringHooks& hooks = pluggedHooks();
    // Every line of this program goes through output::, which no thread waits for; before any
    // client comes, a failure's line is given a second to be written.
    const auto fail = [](const std::string& text, int status) {
        output::line(output::Stream::err, text);
        output::flush(std::chrono::seconds(1));
        return status;
    };
    if (!parseOptions(argc, argv, options, hooks)) {
        return fail(
            std::string("usage: ") + argv[0] +
                " [--port N] [--class-path PATH] [--check-jni] [--allow-origin ORIGIN]... " +
                hooks.usage(),
            2);
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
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
        "-Xms128m",
        "-Xmx128m",
        "-XX:+AlwaysPreTouch",
        // Should the heap run out anyway, on any thread, the process ends with a failure status
        // rather than staying up without its acceptor or scheduler, holding the port: the service
        // only reports such an error, this program decides.
        "-XX:+ExitOnOutOfMemoryError",
        // Jetty's own log would print request lines, which may hold the token; the service says
        // itself what matters. Jetty reads these once, for the whole JVM: the program's choice.
        "-Dorg.eclipse.jetty.util.log.announce=false",
        "-Dorg.eclipse.jetty.LEVEL=OFF",
    };
    if (options.checkJni) {
        texts.emplace_back("-Xcheck:jni");
    }
    hooks.prepare(texts, signals);
    // The signals are blocked before any thread starts, so every thread (the JVM's too) inherits
    // the mask and only sigwait below receives them; -Xrs keeps the JVM's own handlers away.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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
        return fail("velmora_web_demo: cannot start the JVM", 1);
    }

    // The service may deliver as soon as its server runs, which the first facade call starts. The
    // delivery library implements its native method deliverToNative: it reads the texts, looks
    // the channel's handler up and calls it through callHandler, and catches what a handler
    // throws. The class is on the class path, which this thread's FindClass searches.
    velmora_bridge::delivery::setHandlerCall(callHandler);
    const velmora_bridge::delivery::Registration registration =
        !hooks.registersDelivery()
            ? velmora_bridge::delivery::Registration{true, {}}
            : velmora_bridge::delivery::registerNativeDelivery(env, kServiceClass, "deliverToNative");
    if (!registration) {
        vm->DestroyJavaVM();
        return fail("velmora_web_demo: " + registration.problem, 1);
    }

    // Made before the first facade call, which the handlers' answers also go through; never
    // destroyed: a handler on a Java thread may still publish while the process ends (the
    // publisher then refuses its message).
    g_publisher = new velmora_bridge::publisher::Publisher(publisherSettings());

    // Each handler is subscribed through a handle of the delivery library, which owns the
    // subscription: once the handle's close has returned, the library never calls the handler
    // again, so the handler can be deleted right after.
    auto echo = std::make_unique<EchoHandler>();
    auto reverse = std::make_unique<ReverseHandler>();
    velmora_bridge::delivery::Subscription echoSubscription("native/echo", echo.get(), true);
    velmora_bridge::delivery::Subscription reverseSubscription("native/reverse", reverse.get(),
                                                               false);
    for (const velmora_bridge::delivery::Subscription* handle :
         {&echoSubscription, &reverseSubscription}) {
        if (!*handle) {
            output::line(output::Stream::err,
                         std::string("velmora_web_demo: a handler was not subscribed (") +
                             velmora_bridge::delivery::subscribeStateName(handle->state()) + ")");
        }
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
        vm->DestroyJavaVM();
        return fail("velmora_web_demo: the web service did not start (the reason is above)", 1);
    }
    const std::string portText = std::to_string(port);
    output::line(output::Stream::out,
                 "Open the address above, with its #token=, in a browser; Ctrl-C stops.");
    output::line(
        output::Stream::out,
        "The server listens on loopback only; from another machine, tunnel the port first:");
    output::line(output::Stream::out, "  ssh -L " + portText + ":127.0.0.1:" + portText +
                                          " <this machine>   and open the same address there.");

    std::vector<Publisher> publishers;
    publishers.emplace_back(publishFigures);
    publishers.emplace_back(publishTexts);
    publishers.emplace_back(publishBridgeStatus);
    const WiringServices services{publishCounted, publishedCount, stopping, residentKiB};
    for (auto& loop : hooks.started(env, services)) {
        publishers.emplace_back(std::move(loop));
    }

    int signal = 0;
    for (;;) {
        if (sigwait(&signals, &signal) != 0) {
            continue;
        }
        if (hooks.onSignal(env, signal)) {
            continue;
        }
        break;
    }
    // Stopping waits for the publishers, the deliveries in progress (up to the service's own
    // 5 s) and the JVM; should any of them hang, the process still ends within kStopTimeout. The
    // watch starts before anything else, a line of output included.
    std::thread([] {
        std::this_thread::sleep_for(kStopTimeout);
        output::line(output::Stream::err, "velmora_web_demo: not stopped within " +
                                              std::to_string(kStopTimeout.count()) + " s, exiting");
        output::flush(std::chrono::milliseconds(200));
        std::_Exit(1);
    }).detach();
    output::line(output::Stream::out,
                 "velmora_web_demo: signal " + std::to_string(signal) + ", stopping");

    // Publishers first, so that nothing is published into a stopping service; then the handlers,
    // so that no web message reaches native code; then the service's threads and the JVM.
    g_stopping.store(true);
    for (auto& publisher : publishers) {
        publisher.join();
    }
    // What the loops queued reaches the service before it stops.
    g_publisher->stop(publisherSettings().stopDeadline);
    echoSubscription.close();
    reverseSubscription.close();
    echo.reset();
    reverse.reset();
    hooks.stopping(env);
    const bool stopped = callService(env, "stop", "()V", nullptr);
    vm->DestroyJavaVM();
    output::line(output::Stream::out, "velmora_web_demo: stopped");
    // What is still queued gets a second; an output that takes nothing keeps the process no longer.
    output::flush(std::chrono::seconds(1));
    return stopped ? 0 : 1;
}
