// The facade's Java-bound calls against a real JVM whose service methods are empty, each beside a
// hand-written raw-JNI baseline that does the same JNI work: the same strings, the same static
// call, the same exception check and the same deletes, on an attached thread with the class and
// method IDs looked up once. The difference is what the bridge costs beyond the JNI calls.

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <benchmark/benchmark.h>

#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using velmora_bridge::JavaInterfaceToWeb;

JavaVM* g_vm = nullptr;

struct RawBinding {
    jclass clazz = nullptr;
    jmethodID publish = nullptr;
    jmethodID subscribe = nullptr;
    jmethodID unsubscribe = nullptr;
};
RawBinding g_raw;

// The environment of the calling thread, attaching it once for the rest of its life, as the
// baseline of a caller that keeps its threads attached.
JNIEnv* attachedEnv() {
    thread_local JNIEnv* env = [] {
        JNIEnv* e = nullptr;
        if (g_vm->GetEnv(reinterpret_cast<void**>(&e), JNI_VERSION_1_8) != JNI_OK) {
            JavaVMAttachArgs args{JNI_VERSION_1_8, const_cast<char*>("bench"), nullptr};
            if (g_vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&e), &args) != JNI_OK) {
                std::abort();
            }
        }
        return e;
    }();
    return env;
}

void clearException(JNIEnv* env) {
    if (jthrowable thrown = env->ExceptionOccurred()) {
        env->ExceptionClear();
        env->DeleteLocalRef(thrown);
    }
}

std::string text(std::size_t size) {
    std::string result;
    result.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        result.push_back(static_cast<char>('a' + i % 26));
    }
    return result;
}

const std::string kChannel = "session/4f1c2a/cursor-position";
const std::string kExtra = "text/plain";

// The rest of a raw publish once the channel's and the message's strings exist: the third string,
// the static call, the exception check and the deletes in the order made.
void rawPublishStrings(JNIEnv* env, jstring channel, jstring body) {
    jstring extra = env->NewStringUTF(kExtra.c_str());
    env->CallStaticVoidMethod(g_raw.clazz, g_raw.publish, channel, body, extra);
    clearException(env);
    env->DeleteLocalRef(channel);
    env->DeleteLocalRef(body);
    env->DeleteLocalRef(extra);
}

// A narrow publish in raw JNI.
void rawPublish(JNIEnv* env, const std::string& message) {
    jstring channel = env->NewStringUTF(kChannel.c_str());
    jstring body = env->NewStringUTF(message.c_str());
    rawPublishStrings(env, channel, body);
}

void BM_RawPublish(benchmark::State& state) {
    const std::string message = text(static_cast<std::size_t>(state.range(0)));
    JNIEnv* env = attachedEnv();
    for (auto _ : state) {
        rawPublish(env, message);
    }
}

// The same, asking the JVM for the thread's environment on every call, as a caller must that does
// not keep it per thread; this is the part of the guard's work that is a JNI call.
void BM_RawPublishWithGetEnv(benchmark::State& state) {
    const std::string message = text(static_cast<std::size_t>(state.range(0)));
    attachedEnv();
    for (auto _ : state) {
        void* found = nullptr;
        g_vm->GetEnv(&found, JNI_VERSION_1_8);
        auto* env = static_cast<JNIEnv*>(found);
        rawPublish(env, message);
    }
}

void BM_BridgePublish(benchmark::State& state) {
    const std::string message = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        JavaInterfaceToWeb::publish(kChannel, message, kExtra);
    }
}

void BM_RawPublishUtf16(benchmark::State& state) {
    const std::u16string message(static_cast<std::size_t>(state.range(0)), u'\u00e9');
    JNIEnv* env = attachedEnv();
    for (auto _ : state) {
        jstring channel = env->NewStringUTF(kChannel.c_str());
        const std::u16string copy(message.c_str());
        jstring body = env->NewString(reinterpret_cast<const jchar*>(copy.data()),
                                      static_cast<jsize>(copy.size()));
        rawPublishStrings(env, channel, body);
    }
}

void BM_BridgePublishUtf16(benchmark::State& state) {
    const std::u16string message(static_cast<std::size_t>(state.range(0)), u'\u00e9');
    for (auto _ : state) {
        JavaInterfaceToWeb::publish(kChannel, message, kExtra);
    }
}

// Subscribe and unsubscribe of one channel, with the registry kept in step as the facade keeps it.
void BM_RawSubscribeCycle(benchmark::State& state) {
    JNIEnv* env = attachedEnv();
    auto* registry = velmora_bridge::MessageHandlerRegistry::getInstance();
    auto* handler = reinterpret_cast<velmora_bridge::MessageHandler*>(&state);
    for (auto _ : state) {
        if (registry->getChannelHandler(kChannel).handler == nullptr) {
            jstring channel = env->NewStringUTF(kChannel.c_str());
            env->CallStaticVoidMethod(g_raw.clazz, g_raw.subscribe, channel, JNI_TRUE);
            if (jthrowable thrown = env->ExceptionOccurred()) {
                env->DeleteLocalRef(thrown);
            } else {
                registry->addChannelHandler(kChannel, handler, true);
            }
            env->DeleteLocalRef(channel);
        }
        const auto& entry = registry->getChannelHandler(kChannel);
        if (entry.handler != nullptr) {
            jstring channel = env->NewStringUTF(kChannel.c_str());
            env->CallStaticVoidMethod(g_raw.clazz, g_raw.unsubscribe, channel,
                                      entry.subscriptionFlag ? JNI_TRUE : JNI_FALSE);
            clearException(env);
            env->DeleteLocalRef(channel);
            registry->removeChannelHandler(kChannel);
        }
    }
}

void BM_BridgeSubscribeCycle(benchmark::State& state) {
    auto* handler = reinterpret_cast<velmora_bridge::MessageHandler*>(&state);
    for (auto _ : state) {
        JavaInterfaceToWeb::subscribe(kChannel, handler, true);
        JavaInterfaceToWeb::unsubscribe(kChannel);
    }
}

// Throughput of several native threads publishing at once; each is attached by the bridge's host
// library on its first publish and stays attached.
void BM_RawPublishThreads(benchmark::State& state) {
    const std::string message = text(64);
    JNIEnv* env = attachedEnv();
    for (auto _ : state) {
        rawPublish(env, message);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BridgePublishThreads(benchmark::State& state) {
    const std::string message = text(64);
    for (auto _ : state) {
        JavaInterfaceToWeb::publish(kChannel, message, kExtra);
    }
    state.SetItemsProcessed(state.iterations());
}

// Named "<side>/<operation>[/<bytes>]" so that bench/ratios.py pairs each bridge figure with its
// baseline: --measured bridge --baseline raw (or raw_getenv).
BENCHMARK(BM_RawPublish)->Name("raw/publish")->Arg(16)->Arg(1024);
BENCHMARK(BM_RawPublishWithGetEnv)->Name("raw_getenv/publish")->Arg(16)->Arg(1024);
BENCHMARK(BM_BridgePublish)->Name("bridge/publish")->Arg(16)->Arg(1024);
BENCHMARK(BM_RawPublishUtf16)->Name("raw/publish_utf16")->Arg(16)->Arg(1024);
BENCHMARK(BM_BridgePublishUtf16)->Name("bridge/publish_utf16")->Arg(16)->Arg(1024);
BENCHMARK(BM_RawSubscribeCycle)->Name("raw/subscribe_unsubscribe");
BENCHMARK(BM_BridgeSubscribeCycle)->Name("bridge/subscribe_unsubscribe");
BENCHMARK(BM_RawPublishThreads)
    ->Name("raw/publish_threads")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_BridgePublishThreads)
    ->Name("bridge/publish_threads")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

bool startJvm(const char* classPath) {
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
    jclass local = env->FindClass("com/quarvel/toolbox/shared/velmora_bridge/ServerPubSub");
    if (local == nullptr) {
        env->ExceptionDescribe();
        return false;
    }
    g_raw.clazz = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    g_raw.publish = env->GetStaticMethodID(
        g_raw.clazz, "publish", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
    g_raw.subscribe = env->GetStaticMethodID(g_raw.clazz, "subscribe", "(Ljava/lang/String;Z)V");
    g_raw.unsubscribe =
        env->GetStaticMethodID(g_raw.clazz, "unsubscribe", "(Ljava/lang/String;Z)V");
    return g_raw.publish != nullptr && g_raw.subscribe != nullptr && g_raw.unsubscribe != nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (!startJvm(VELMORA_BRIDGE_BENCH_CLASS_PATH)) {
        std::fprintf(stderr, "cannot start the JVM with the benchmark service\n");
        return 1;
    }
    // The first facade call builds the binding; keep that out of the measurements.
    JavaInterfaceToWeb::publish(kChannel, std::string(), kExtra);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
