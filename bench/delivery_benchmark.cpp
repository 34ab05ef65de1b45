// Delivery of a message through the delivery library's native method against a hand-written JNI
// method that does the same work, in one JVM (OpenJDK, without -Xcheck:jni) whose service methods
// are empty. Java calls each method in a loop (DeliveryBench.deliver, 64 messages per iteration),
// as a service's delivering thread calls its native method once per message. The hand-written
// method reads the strings with the same UTF-8 conversion (the library's own, compiled in here),
// cuts the channel at its first zero byte as well, looks the handler up with
// MessageHandlerRegistry::copyChannelHandler and calls it, with the null checks and the catch of
// every C++ exception that a JNI function needs. What the library adds: the handler call through
// the HandlerCall, the count of the outcome, the record of a handler's exception when there is one.
//
//   library/deliver/<kind>/<bytes>   the library's implementation, registered by name
//   hand/deliver/<kind>/<bytes>      the hand-written one, registered with RegisterNatives
//
// kind ascii (a JSON-like text) or 3byte (€ repeated); 16 bytes and 1 KiB of UTF-8.
//
// The subscription handle and the executor, in the same run:
//   handle/deliver/<kind>/<bytes>    the library's native method to a channel whose handler a
//                                    Subscription holds (open only while this benchmark runs, so
//                                    that library/deliver measures the path without any handle)
//   plain/inline/nohandle/16         deliver() on this thread, the handler subscribed by the facade
//   plain/inline/handle/16           the same through a Subscription
//   plain/executor/16                deliver() posting to an executor whose loop runs the tasks on
//                                    this same thread, 64 posted then 64 run per iteration

#include "JavaText.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/delivery/DeliveryStatus.h>
#include <velmora_bridge/delivery/NativeDelivery.h>

#include <benchmark/benchmark.h>

#include <jni.h>

#include <velmora_bridge/delivery/Executor.h>
#include <velmora_bridge/delivery/Subscription.h>

#include <cstdio>
#include <deque>
#include <string>

namespace velmora_bridge {
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    virtual void onMessage(const std::string& channel, const std::string& message) = 0;
};
} // namespace velmora_bridge

namespace {

using velmora_bridge::MessageHandler;

constexpr const char* kChannel = "session/4f1c2a/cursor";
constexpr const char* kHandledChannel = "session/4f1c2a/handled";
constexpr int kPerIteration = 64;

// Takes the message as a handler that reads it would.
class CountingHandler final : public MessageHandler {
public:
    void onMessage(const std::string& channel, const std::string& message) override {
        benchmark::DoNotOptimize(channel.size() + message.size());
        ++received;
    }
    long long received = 0;
};
CountingHandler g_handler;

JavaVM* g_vm = nullptr;
jclass g_bench = nullptr;
jmethodID g_deliver = nullptr;

void JNICALL handDeliver(JNIEnv* env, jclass, jstring channel, jstring message, jstring) {
    try {
        if (channel == nullptr || message == nullptr) {
            return;
        }
        std::string name;
        std::string text;
        velmora_bridge::delivery::detail::readJavaText(env, channel, name);
        const std::size_t zero = name.find('\0');
        if (zero != std::string::npos) {
            name.resize(zero);
        }
        velmora_bridge::delivery::detail::readJavaText(env, message, text);
        const velmora_bridge::ChannelHandlerEntry entry =
            velmora_bridge::MessageHandlerRegistry::getInstance()->copyChannelHandler(name);
        if (entry.handler != nullptr) {
            entry.handler->onMessage(name, text);
        }
    } catch (...) {
        // No C++ exception may leave a JNI function.
    }
}

JNIEnv* currentEnv() {
    JNIEnv* env = nullptr;
    g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8);
    return env;
}

std::u16string messageUnits(bool ascii, int bytes) {
    if (ascii) {
        std::u16string text = u"{\"x\":12,\"y\":40,\"note\":\"";
        while (text.size() < static_cast<std::size_t>(bytes) - 2) {
            text += u'a' + static_cast<char16_t>(text.size() % 26);
        }
        return text + u"\"}";
    }
    // Each € is 3 bytes of UTF-8; padded with ASCII to the size.
    std::u16string text(static_cast<std::size_t>(bytes / 3), u'\u20AC');
    text.append(static_cast<std::size_t>(bytes % 3), u'e');
    return text;
}

void deliverLoopOn(benchmark::State& state, bool library, bool ascii, const char* channelName) {
    JNIEnv* env = currentEnv();
    const std::u16string units = messageUnits(ascii, static_cast<int>(state.range(0)));
    jstring channel = env->NewStringUTF(channelName);
    jstring message = env->NewString(reinterpret_cast<const jchar*>(units.data()),
                                     static_cast<jsize>(units.size()));
    const long long before = g_handler.received;
    for (auto _ : state) {
        env->CallStaticVoidMethod(g_bench, g_deliver, library ? JNI_TRUE : JNI_FALSE,
                                  static_cast<jint>(kPerIteration), channel, message);
    }
    if (env->ExceptionCheck() ||
        g_handler.received - before != static_cast<long long>(state.iterations()) * kPerIteration) {
        state.SkipWithError("not every message reached the handler");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPerIteration);
    env->DeleteLocalRef(channel);
    env->DeleteLocalRef(message);
}

void deliverLoop(benchmark::State& state, bool library, bool ascii) {
    deliverLoopOn(state, library, ascii, kChannel);
}

// The handle is open only while the benchmark runs.
void handleLoop(benchmark::State& state, bool ascii) {
    velmora_bridge::delivery::Subscription handle(kHandledChannel, &g_handler, true);
    if (!handle) {
        state.SkipWithError("the handle did not take its channel");
        return;
    }
    deliverLoopOn(state, true, ascii, kHandledChannel);
    handle.close();
}

void plainInline(benchmark::State& state, bool withHandle) {
    velmora_bridge::delivery::Subscription handle;
    if (withHandle) {
        handle = velmora_bridge::delivery::Subscription(kHandledChannel, &g_handler, true);
    }
    const std::string channel = withHandle ? kHandledChannel : kChannel;
    const std::string message = "{\"x\":12,\"y\":40}";
    const long long before = g_handler.received;
    for (auto _ : state) {
        for (int i = 0; i < kPerIteration; ++i) {
            benchmark::DoNotOptimize(velmora_bridge::delivery::deliver(channel, message));
        }
    }
    if (g_handler.received - before != static_cast<long long>(state.iterations()) * kPerIteration) {
        state.SkipWithError("not every message reached the handler");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPerIteration);
}

// The host's loop on this thread: tasks queued by the posting function, run in turn.
void plainExecutor(benchmark::State& state) {
    std::deque<velmora_bridge::delivery::Task> tasks;
    velmora_bridge::delivery::setExecutor({[&tasks](velmora_bridge::delivery::Task task) {
                                               tasks.push_back(std::move(task));
                                               return true;
                                           },
                                           4096, std::size_t{1} << 20,
                                           velmora_bridge::delivery::WhenFull::refuseNewest});
    const std::string channel = kChannel;
    const std::string message = "{\"x\":12,\"y\":40}";
    const long long before = g_handler.received;
    for (auto _ : state) {
        for (int i = 0; i < kPerIteration; ++i) {
            velmora_bridge::delivery::deliver(channel, message);
        }
        while (!tasks.empty()) {
            tasks.front()();
            tasks.pop_front();
        }
    }
    velmora_bridge::delivery::setExecutor({});
    if (g_handler.received - before != static_cast<long long>(state.iterations()) * kPerIteration) {
        state.SkipWithError("not every message reached the handler");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kPerIteration);
}

bool start(const char* classPath) {
    std::string option = std::string("-Djava.class.path=") + classPath;
    JavaVMOption options[] = {{const_cast<char*>(option.c_str()), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
        return false;
    }
    jclass local = env->FindClass("com/quarvel/toolbox/shared/velmora_bridge/DeliveryBench");
    if (local == nullptr) {
        env->ExceptionDescribe();
        return false;
    }
    g_bench = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    g_deliver =
        env->GetStaticMethodID(g_bench, "deliver", "(ZILjava/lang/String;Ljava/lang/String;)V");
    velmora_bridge::delivery::setHandlerCall(
        [](MessageHandler& handler, const std::string& channel, const std::string& message) {
            handler.onMessage(channel, message);
        });
    const velmora_bridge::delivery::Registration registration =
        velmora_bridge::delivery::registerNativeDelivery(env, g_bench, "libraryDeliver");
    if (!registration) {
        std::fprintf(stderr, "%s\n", registration.problem.c_str());
        return false;
    }
    const JNINativeMethod hand{
        const_cast<char*>("handDeliver"),
        const_cast<char*>(velmora_bridge::delivery::kNativeDeliverySignature),
        reinterpret_cast<void*>(&handDeliver)};
    if (g_deliver == nullptr || env->RegisterNatives(g_bench, &hand, 1) != JNI_OK) {
        env->ExceptionDescribe();
        return false;
    }
    // The handler, recorded through the facade against the empty service.
    velmora_bridge::JavaInterfaceToWeb::subscribe(kChannel, &g_handler, true);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (!start(VELMORA_BRIDGE_BENCH_CLASS_PATH)) {
        std::fprintf(stderr, "cannot start the JVM with the benchmark's classes\n");
        return 1;
    }
    for (const bool ascii : {true, false}) {
        for (const bool library : {true, false}) {
            const std::string name = std::string(library ? "library" : "hand") + "/deliver/" +
                                     (ascii ? "ascii" : "3byte");
            benchmark::RegisterBenchmark(name.c_str(), deliverLoop, library, ascii)
                ->Arg(16)
                ->Arg(1024);
        }
        benchmark::RegisterBenchmark(
            (std::string("handle/deliver/") + (ascii ? "ascii" : "3byte")).c_str(), handleLoop,
            ascii)
            ->Arg(16)
            ->Arg(1024);
    }
    benchmark::RegisterBenchmark("plain/inline/nohandle/16", plainInline, false);
    benchmark::RegisterBenchmark("plain/inline/handle/16", plainInline, true);
    benchmark::RegisterBenchmark("plain/executor/16", plainExecutor);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    velmora_bridge::delivery::DeliveryStatus status;
    velmora_bridge::delivery::readDeliveryStatus(status);
    if (status.counts.delivered != static_cast<std::uint64_t>(status.deliveries())) {
        std::fprintf(stderr, "the library counted deliveries that did not reach the handler\n");
        return 1;
    }
    return 0;
}
