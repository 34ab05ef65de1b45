// The facade's Java-bound calls against a real JVM whose service methods are empty, each beside
// hand-written raw-JNI baselines that make the same call: the same three strings, the same static
// call, the same exception handling and the same deletes, with the class and method IDs looked up
// once. Like any library, every baseline asks GetEnv for the environment and checks for a pending
// exception at entry on every call.
//
//  - naive:   NewStringUTF for every narrow text. Fast, but wrong for 4-byte characters and invalid
//             bytes (the JVM reads modified UTF-8).
//  - correct: the fastest correct raw-JNI conversion written by hand: pure ASCII goes to
//             NewStringUTF as it is, anything else is decoded here in one pass into UTF-16 (one
//             U+FFFD per maximal ill-formed subpart) and given to NewString. The UTF-16 message
//             goes to NewString without a copy.
//
// Narrow messages are made of one kind of character repeated, padded with ASCII to the size.

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <tavi/tavi.h>

#include <benchmark/benchmark.h>

#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Attaches the calling thread once for the rest of its life, as a caller does that keeps its
// threads attached; the baselines still ask GetEnv on every call.
void attachOnce() {
    thread_local const bool attached = [] {
        void* env = nullptr;
        if (g_vm->GetEnv(&env, JNI_VERSION_1_8) != JNI_OK) {
            JavaVMAttachArgs args{JNI_VERSION_1_8, const_cast<char*>("bench"), nullptr};
            if (g_vm->AttachCurrentThreadAsDaemon(&env, &args) != JNI_OK) {
                std::abort();
            }
        }
        return true;
    }();
    static_cast<void>(attached);
}

JNIEnv* currentEnv() {
    void* env = nullptr;
    if (g_vm->GetEnv(&env, JNI_VERSION_1_8) != JNI_OK) {
        return nullptr;
    }
    return static_cast<JNIEnv*>(env);
}

const std::string kChannel = "session/4f1c2a/cursor-position"; // 30 bytes
const std::string kExtra = "text/plain";                       // 10 bytes

// --- Messages ----------------------------------------------------------------------------------

struct TextKind {
    const char* name;
    const char* unit; // repeated while it fits, then ASCII up to the size
};

const TextKind kKinds[] = {
    {"ascii", "a"},
    {"2byte", "\xC3\xA9"},         // U+00E9
    {"3byte", "\xE2\x82\xAC"},     // U+20AC
    {"4byte", "\xF0\x9F\x98\x80"}, // U+1F600
    // U+00E9, a byte that never begins a sequence, U+20AC, a truncated sequence, "a".
    {"invalid", "\xC3\xA9\xFF\xE2\x82\xAC\xE2\x82"
                "a"},
};

std::string message(const TextKind& kind, std::size_t size) {
    const std::size_t unitSize = std::strlen(kind.unit);
    std::string result;
    result.reserve(size);
    while (result.size() + unitSize <= size) {
        result += kind.unit;
    }
    for (std::size_t i = 0; result.size() < size; ++i) {
        result.push_back(static_cast<char>('a' + i % 26));
    }
    return result;
}

// --- The correct conversion by hand --------------------------------------------------------------

bool isAscii(const char* text, std::size_t size) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, sizeof word);
        any |= word;
    }
    for (; i < size; ++i) {
        any |= static_cast<unsigned char>(text[i]);
    }
    return (any & 0x8080808080808080ull) == 0;
}

// Decodes size bytes into out (room for size units) and gives the number of units written.
// Well-formed sequences are taken four bytes at a time: their shape is checked with one mask and
// their value against the range of their length. The rest goes byte by byte.
std::size_t decodeUtf8(const unsigned char* p, std::size_t size, jchar* out) {
    const unsigned char* const end = p + size;
    jchar* const start = out;
    auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    while (p < end) {
        const unsigned char b = *p;
        const std::size_t left = static_cast<std::size_t>(end - p);
        if (b < 0x80) {
            *out++ = b;
            p += 1;
            continue;
        }
        if (left >= 4) {
            std::uint32_t w;
            std::memcpy(&w, p, sizeof w); // little-endian: the lead in the low byte
            if ((w & 0xC0E0u) == 0x80C0u && (w & 0x1Eu) != 0) {
                *out++ = static_cast<jchar>(((w & 0x1Fu) << 6) | ((w >> 8) & 0x3Fu));
                p += 2;
                continue;
            }
            if ((w & 0xC0C0F0u) == 0x8080E0u) {
                const std::uint32_t cp =
                    ((w & 0x0Fu) << 12) | ((w & 0x3F00u) >> 2) | ((w >> 16) & 0x3Fu);
                if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
                    *out++ = static_cast<jchar>(cp);
                    p += 3;
                    continue;
                }
            } else if ((w & 0xC0C0C0F8u) == 0x808080F0u) {
                const std::uint32_t cp = ((w & 0x07u) << 18) | ((w & 0x3F00u) << 4) |
                                         ((w & 0x3F0000u) >> 10) | ((w >> 24) & 0x3Fu);
                if (cp >= 0x10000 && cp <= 0x10FFFF) {
                    *out++ = static_cast<jchar>(0xD800 + ((cp - 0x10000) >> 10));
                    *out++ = static_cast<jchar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
                    p += 4;
                    continue;
                }
            }
        }
        if (b >= 0xC2 && b <= 0xDF) {
            if (left >= 2 && continuation(p[1])) {
                *out++ = static_cast<jchar>(((b & 0x1F) << 6) | (p[1] & 0x3F));
                p += 2;
            } else {
                *out++ = 0xFFFD;
                p += 1;
            }
        } else if (b >= 0xE0 && b <= 0xEF) {
            const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = b == 0xED ? 0x9F : 0xBF;
            if (left < 2 || p[1] < low || p[1] > high) {
                *out++ = 0xFFFD;
                p += 1;
            } else if (left < 3 || !continuation(p[2])) {
                *out++ = 0xFFFD;
                p += 2;
            } else {
                *out++ =
                    static_cast<jchar>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
                p += 3;
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
            if (left < 2 || p[1] < low || p[1] > high) {
                *out++ = 0xFFFD;
                p += 1;
            } else if (left < 3 || !continuation(p[2])) {
                *out++ = 0xFFFD;
                p += 2;
            } else if (left < 4 || !continuation(p[3])) {
                *out++ = 0xFFFD;
                p += 3;
            } else {
                const std::uint32_t cp = ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                                         ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
                *out++ = static_cast<jchar>(0xD800 + ((cp - 0x10000) >> 10));
                *out++ = static_cast<jchar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
                p += 4;
            }
        } else {
            *out++ = 0xFFFD;
            p += 1;
        }
    }
    return static_cast<std::size_t>(out - start);
}

// The fastest correct conversion written by hand: it may keep a buffer per thread, which a
// library that must not hold memory past the call cannot.
jstring correctString(JNIEnv* env, const char* text) {
    const std::size_t size = std::strlen(text);
    if (isAscii(text, size)) {
        return env->NewStringUTF(text);
    }
    thread_local std::vector<jchar> units;
    if (units.size() < size) {
        units.resize(size);
    }
    const std::size_t length =
        decodeUtf8(reinterpret_cast<const unsigned char*>(text), size, units.data());
    return env->NewString(units.data(), static_cast<jsize>(length));
}

// --- Publishing by hand ------------------------------------------------------------------------

// The call and what follows it once the three strings exist; a string that could not be made
// (null, with an exception pending) skips the call.
void finishPublish(JNIEnv* env, jstring channel, jstring body, jstring extra) {
    if (channel != nullptr && body != nullptr && extra != nullptr) {
        env->CallStaticVoidMethod(g_raw.clazz, g_raw.publish, channel, body, extra);
    }
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
    }
    env->DeleteLocalRef(channel);
    env->DeleteLocalRef(body);
    env->DeleteLocalRef(extra);
}

// What a library does first on every call: find the thread's environment and stand back when an
// exception is pending, under which no JNI call but the exception functions may be made.
template <bool checkAtEntry> JNIEnv* enter() {
    JNIEnv* env = currentEnv();
    if (env == nullptr || (checkAtEntry && env->ExceptionCheck())) {
        return nullptr;
    }
    return env;
}

// The publishing functions of the baselines are kept out of line, so that a profile counts them
// as the bridge's publish is counted.
template <bool checkAtEntry>
__attribute__((noinline)) void naivePublish(const std::string& message) {
    if (JNIEnv* env = enter<checkAtEntry>()) {
        jstring channel = env->NewStringUTF(kChannel.c_str());
        jstring body = env->NewStringUTF(message.c_str());
        jstring extra = env->NewStringUTF(kExtra.c_str());
        finishPublish(env, channel, body, extra);
    }
}

__attribute__((noinline)) void correctPublish(const std::string& message) {
    if (JNIEnv* env = enter<true>()) {
        jstring channel = correctString(env, kChannel.c_str());
        jstring body = channel != nullptr ? correctString(env, message.c_str()) : nullptr;
        jstring extra = body != nullptr ? correctString(env, kExtra.c_str()) : nullptr;
        finishPublish(env, channel, body, extra);
    }
}

// With copyUntilZero, the message is first cut at its first U+0000 into a copy, as the bridge does.
template <bool copyUntilZero>
__attribute__((noinline)) void correctPublishUtf16(const std::u16string& message) {
    if (JNIEnv* env = enter<true>()) {
        jstring channel = correctString(env, kChannel.c_str());
        jstring body = nullptr;
        if (channel != nullptr) {
            if (copyUntilZero) {
                const std::u16string copy(message.c_str());
                body = env->NewString(reinterpret_cast<const jchar*>(copy.data()),
                                      static_cast<jsize>(copy.size()));
            } else {
                body = env->NewString(reinterpret_cast<const jchar*>(message.data()),
                                      static_cast<jsize>(message.size()));
            }
        }
        jstring extra = body != nullptr ? correctString(env, kExtra.c_str()) : nullptr;
        finishPublish(env, channel, body, extra);
    }
}

// --- Benchmarks ----------------------------------------------------------------------------------

template <typename Publish>
void narrowPublishBenchmark(benchmark::State& state, const TextKind& kind, Publish publish) {
    const std::string text = message(kind, static_cast<std::size_t>(state.range(0)));
    attachOnce();
    for (auto _ : state) {
        publish(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

template <typename Publish> void utf16PublishBenchmark(benchmark::State& state, Publish publish) {
    const std::u16string text(static_cast<std::size_t>(state.range(0)), u'\u00e9');
    attachOnce();
    for (auto _ : state) {
        publish(text);
    }
}

// One Java string from narrow text, made and deleted: the conversion alone.
template <typename MakeString>
void stringBenchmark(benchmark::State& state, const TextKind& kind, MakeString makeString) {
    const std::string text = message(kind, static_cast<std::size_t>(state.range(0)));
    attachOnce();
    JNIEnv* env = currentEnv();
    for (auto _ : state) {
        jstring string = makeString(env, text.c_str());
        benchmark::DoNotOptimize(string);
        env->DeleteLocalRef(string);
    }
}

// One JNI call on its own.
void BM_ExceptionCheck(benchmark::State& state) {
    attachOnce();
    JNIEnv* env = currentEnv();
    for (auto _ : state) {
        benchmark::DoNotOptimize(env->ExceptionCheck());
    }
}

void BM_GetEnv(benchmark::State& state) {
    attachOnce();
    for (auto _ : state) {
        benchmark::DoNotOptimize(currentEnv());
    }
}

// Subscribe and unsubscribe of one channel, with the registry kept in step as the facade keeps it.
void BM_NaiveSubscribeCycle(benchmark::State& state) {
    attachOnce();
    auto* registry = velmora_bridge::MessageHandlerRegistry::getInstance();
    auto* handler = reinterpret_cast<velmora_bridge::MessageHandler*>(&state);
    for (auto _ : state) {
        if (registry->getChannelHandler(kChannel).handler == nullptr) {
            if (JNIEnv* env = enter<true>()) {
                jstring channel = env->NewStringUTF(kChannel.c_str());
                env->CallStaticVoidMethod(g_raw.clazz, g_raw.subscribe, channel, JNI_TRUE);
                if (!env->ExceptionCheck()) {
                    registry->addChannelHandler(kChannel, handler, true);
                }
                env->DeleteLocalRef(channel);
            }
        }
        const auto& entry = registry->getChannelHandler(kChannel);
        if (entry.handler != nullptr) {
            if (JNIEnv* env = enter<true>()) {
                jstring channel = env->NewStringUTF(kChannel.c_str());
                env->CallStaticVoidMethod(g_raw.clazz, g_raw.unsubscribe, channel,
                                          entry.subscriptionFlag ? JNI_TRUE : JNI_FALSE);
                if (env->ExceptionCheck()) {
                    env->ExceptionClear();
                }
                env->DeleteLocalRef(channel);
            }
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

// Throughput of several native threads publishing 64 ASCII bytes at once; the bridge's threads
// are attached by the host library on their first publish and stay attached.
void BM_NaivePublishThreads(benchmark::State& state) {
    const std::string text = message(kKinds[0], 64);
    attachOnce();
    for (auto _ : state) {
        naivePublish<true>(text);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BridgePublishThreads(benchmark::State& state) {
    const std::string text = message(kKinds[0], 64);
    for (auto _ : state) {
        JavaInterfaceToWeb::publish(kChannel, text, kExtra);
    }
    state.SetItemsProcessed(state.iterations());
}

// Named "<side>/<operation>[/<kind>]/<size>" so that bench/ratios.py pairs each figure with its
// baseline: --measured bridge --baseline naive (or correct).
void registerBenchmarks() {
    const std::int64_t sizes[] = {16, 1024, 65536};
    for (const TextKind& kind : kKinds) {
        const std::string name = std::string("/publish/") + kind.name;
        for (std::int64_t size : sizes) {
            benchmark::RegisterBenchmark(("naive" + name).c_str(), [&kind](
                                                                       benchmark::State& state) {
                narrowPublishBenchmark(state, kind, naivePublish<true>);
            })->Arg(size);
            benchmark::RegisterBenchmark(("correct" + name).c_str(), [&kind](
                                                                         benchmark::State& state) {
                narrowPublishBenchmark(state, kind, correctPublish);
            })->Arg(size);
            benchmark::RegisterBenchmark(("bridge" + name).c_str(), [&kind](
                                                                        benchmark::State& state) {
                narrowPublishBenchmark(state, kind, [](const std::string& text) {
                    JavaInterfaceToWeb::publish(kChannel, text, kExtra);
                });
            })->Arg(size);
        }
        // The conversion of one text alone, by the JVM, by hand and by the host library.
        const std::string stringName = std::string("/string/") + kind.name;
        for (std::int64_t size : sizes) {
            benchmark::RegisterBenchmark(("naive" + stringName).c_str(), [&kind](benchmark::State&
                                                                                     state) {
                stringBenchmark(state, kind, [](JNIEnv* env, const char* text) {
                    return env->NewStringUTF(text);
                });
            })->Arg(size);
            benchmark::RegisterBenchmark(
                ("correct" + stringName).c_str(),
                [&kind](benchmark::State& state) { stringBenchmark(state, kind, correctString); })
                ->Arg(size);
            // NewString over text decoded beforehand: the JVM's part of the correct road.
            benchmark::RegisterBenchmark(("utf16" + stringName).c_str(), [&kind](benchmark::State&
                                                                                     state) {
                const std::string text = message(kind, static_cast<std::size_t>(state.range(0)));
                std::vector<jchar> units(text.size());
                units.resize(decodeUtf8(reinterpret_cast<const unsigned char*>(text.data()),
                                        text.size(), units.data()));
                attachOnce();
                JNIEnv* env = currentEnv();
                for (auto _ : state) {
                    jstring string = env->NewString(units.data(), static_cast<jsize>(units.size()));
                    benchmark::DoNotOptimize(string);
                    env->DeleteLocalRef(string);
                }
            })->Arg(size);
            benchmark::RegisterBenchmark(("tavi" + stringName).c_str(), [&kind](benchmark::State&
                                                                                    state) {
                stringBenchmark(state, kind, tavi::dexoCreateStringNative);
            })->Arg(size);
        }
    }
    // The naive baseline without its check at entry: the difference is what one ExceptionCheck
    // at entry costs a publish.
    benchmark::RegisterBenchmark("unchecked/publish/ascii",
                                 [](benchmark::State& state) {
                                     narrowPublishBenchmark(state, kKinds[0], naivePublish<false>);
                                 })
        ->Arg(16)
        ->Arg(1024);
    for (std::int64_t size : sizes) {
        benchmark::RegisterBenchmark("correct/publish_utf16", [](benchmark::State& state) {
            utf16PublishBenchmark(state, correctPublishUtf16<false>);
        })->Arg(size);
        benchmark::RegisterBenchmark("copy/publish_utf16", [](benchmark::State& state) {
            utf16PublishBenchmark(state, correctPublishUtf16<true>);
        })->Arg(size);
        benchmark::RegisterBenchmark("bridge/publish_utf16", [](benchmark::State& state) {
            utf16PublishBenchmark(state, [](const std::u16string& text) {
                JavaInterfaceToWeb::publish(kChannel, text, kExtra);
            });
        })->Arg(size);
    }
    benchmark::RegisterBenchmark("jni/exception_check", BM_ExceptionCheck);
    benchmark::RegisterBenchmark("jni/get_env", BM_GetEnv);
    benchmark::RegisterBenchmark("naive/subscribe_unsubscribe", BM_NaiveSubscribeCycle);
    benchmark::RegisterBenchmark("bridge/subscribe_unsubscribe", BM_BridgeSubscribeCycle);
    for (const char* side : {"naive", "bridge"}) {
        benchmark::RegisterBenchmark((std::string(side) + "/publish_threads").c_str(),
                                     side[0] == 'n' ? BM_NaivePublishThreads
                                                    : BM_BridgePublishThreads)
            ->Threads(1)
            ->Threads(2)
            ->Threads(4)
            ->Threads(8)
            ->UseRealTime();
    }
}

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

// The hand-written decoder must give what the host library gives, or the comparison means nothing.
bool correctMatchesHostLibrary() {
    JNIEnv* env = currentEnv();
    for (const TextKind& kind : kKinds) {
        const std::string text = message(kind, 1024);
        jstring mine = correctString(env, text.c_str());
        jstring host = tavi::dexoCreateStringNative(env, text.c_str());
        jclass stringClass = env->GetObjectClass(mine);
        jmethodID equals = env->GetMethodID(stringClass, "equals", "(Ljava/lang/Object;)Z");
        const bool same = env->CallBooleanMethod(mine, equals, host) == JNI_TRUE;
        env->DeleteLocalRef(stringClass);
        env->DeleteLocalRef(mine);
        env->DeleteLocalRef(host);
        if (!same) {
            std::fprintf(stderr, "the hand-written decoder differs for %s\n", kind.name);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (!startJvm(VELMORA_BRIDGE_BENCH_CLASS_PATH)) {
        std::fprintf(stderr, "cannot start the JVM with the benchmark service\n");
        return 1;
    }
    if (!correctMatchesHostLibrary()) {
        return 1;
    }
    // The first facade call builds the binding; keep that out of the measurements.
    JavaInterfaceToWeb::publish(kChannel, std::string(), kExtra);

    registerBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
