// The publisher (velmora_bridge/publisher/Publisher.h) against the facade's own publish, in one
// JVM (G1, 512 MiB heap) whose service class returns at once:
//
//  - <side>/throughput/16: 10,000 messages of 16 bytes published on one thread, timed until the
//    last has been handed to the facade and its call has returned (the publisher's flush), beside
//    the same 10,000 through the facade's publish: `facade` / `publisher` is the publisher's
//    throughput as a share of the facade's. `facade_thread` is the facade again, on a thread of
//    its own attached as the publisher's thread is.
//  - pause: a native thread publishing 64-byte messages through the facade every 0.5 ms and another
//    through the publisher every 0.5 ms, at the same time, for 8 s, while a Java thread allocates
//    as a busy service does (GcLoad): the caller's time per call of each, as p50, p99, p99.9 and
//    maximum in microseconds, with the ratios of the publisher's to the facade's.
//
// The class path holds the benchmark's service and the allocation load.

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/publisher/Publisher.h>

#include <benchmark/benchmark.h>

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using velmora_bridge::JavaInterfaceToWeb;
using velmora_bridge::publisher::Flushed;
using velmora_bridge::publisher::Publisher;
using velmora_bridge::publisher::PublisherCounts;
using velmora_bridge::publisher::PublisherSettings;
using velmora_bridge::publisher::WhenFull;

JavaVM* g_vm = nullptr;
JNIEnv* g_mainEnv = nullptr;

const std::string kChannel = "session/4f1c2a/cursor-position"; // 30 bytes
const std::string kExtra = "text/plain";                       // 10 bytes

void callGcLoad(const char* method, const char* signature, jint argument, bool withArgument) {
    jclass load = g_mainEnv->FindClass("com/quarvel/toolbox/shared/velmora_bridge/GcLoad");
    jmethodID id =
        load == nullptr ? nullptr : g_mainEnv->GetStaticMethodID(load, method, signature);
    if (id == nullptr) {
        g_mainEnv->ExceptionDescribe();
        std::abort();
    }
    if (withArgument) {
        g_mainEnv->CallStaticVoidMethod(load, id, argument);
    } else {
        g_mainEnv->CallStaticVoidMethod(load, id);
    }
    if (g_mainEnv->ExceptionCheck()) {
        g_mainEnv->ExceptionDescribe();
        std::abort();
    }
    g_mainEnv->DeleteLocalRef(load);
}

PublisherSettings losslessSettings() {
    PublisherSettings settings;
    settings.maxMessages = 1 << 16;
    settings.maxBytes = 64 << 20;
    settings.whenFull = WhenFull::waitForRoom;
    settings.waitForRoomAtMost = std::chrono::seconds(60);
    return settings;
}

constexpr int kBatch = 10'000;

void BM_FacadeThroughput(benchmark::State& state) {
    const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            JavaInterfaceToWeb::publish(kChannel, message, kExtra);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same on a thread of its own, attached to the JVM as the publisher's thread is: what the
// facade's calls cost there, the publisher's queue aside.
void BM_FacadeThroughputOnAnotherThread(benchmark::State& state) {
    const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
    for (auto _ : state) {
        double seconds = 0;
        std::thread([&] {
            void* env = nullptr;
            JavaVMAttachArgs arguments{JNI_VERSION_1_8, const_cast<char*>("facade thread"),
                                       nullptr};
            g_vm->AttachCurrentThreadAsDaemon(&env, &arguments);
            const auto start = Clock::now();
            for (int i = 0; i < kBatch; ++i) {
                JavaInterfaceToWeb::publish(kChannel, message, kExtra);
            }
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            g_vm->DetachCurrentThread();
        }).join();
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PublisherThroughput(benchmark::State& state) {
    const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
    Publisher publisher(losslessSettings());
    publisher.publish(kChannel, message, kExtra);
    publisher.flush(std::chrono::seconds(10));
    double publishing = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            publisher.publish(kChannel, message, kExtra);
        }
        publishing += std::chrono::duration<double>(Clock::now() - start).count();
        if (publisher.flush(std::chrono::seconds(60)) != Flushed::done) {
            state.SkipWithError("the flush did not end");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    PublisherCounts counts;
    publisher.readCounts(counts);
    state.counters["lost"] = static_cast<double>(counts.refused + counts.dropped);
    // Of each iteration's time, what the producer's publishing took; the rest is the flush's wait.
    state.counters["publishing_ns"] = publishing / static_cast<double>(state.iterations()) * 1e9;
}

// The caller's times of one side, in nanoseconds, sorted.
struct Latencies {
    std::vector<std::int64_t> nanos;

    double percentileMicros(double fraction) const {
        const auto index =
            static_cast<std::size_t>(fraction * static_cast<double>(nanos.size() - 1));
        return static_cast<double>(nanos[index]) / 1000.0;
    }
    double maxMicros() const { return static_cast<double>(nanos.back()) / 1000.0; }
    std::size_t over(std::chrono::nanoseconds limit) const {
        return static_cast<std::size_t>(
            nanos.end() - std::upper_bound(nanos.begin(), nanos.end(), limit.count()));
    }
};

// Publishes every 0.5 ms for `duration`, timing each call.
template <typename Publish> Latencies paced(std::chrono::seconds duration, Publish publish) {
    Latencies latencies;
    latencies.nanos.reserve(20'000);
    const auto end = Clock::now() + duration;
    auto next = Clock::now();
    for (long n = 0; Clock::now() < end; ++n) {
        std::string message = "{\"n\":" + std::to_string(n) + ",\"x\":12,\"y\":40,\"pad\":\"";
        message.resize(62, 'p');
        message += "\"}";
        const auto start = Clock::now();
        publish(message);
        latencies.nanos.push_back((Clock::now() - start).count());
        next += std::chrono::microseconds(500);
        std::this_thread::sleep_until(next);
    }
    std::sort(latencies.nanos.begin(), latencies.nanos.end());
    return latencies;
}

void BM_PauseScenario(benchmark::State& state) {
    const std::chrono::seconds duration(state.range(0));
    for (auto _ : state) {
        PublisherSettings settings = losslessSettings();
        Publisher publisher(settings);
        callGcLoad("start", "(I)V", 200, true);
        Latencies facade;
        Latencies publisherSide;
        std::thread facadeThread([&] {
            facade = paced(duration, [](const std::string& message) {
                JavaInterfaceToWeb::publish(kChannel, message, kExtra);
            });
        });
        std::thread publisherThread([&] {
            publisherSide = paced(duration, [&](const std::string& message) {
                publisher.publish(kChannel, message, kExtra);
            });
        });
        facadeThread.join();
        publisherThread.join();
        callGcLoad("stop", "()V", 0, false);
        publisher.flush(std::chrono::seconds(30));
        PublisherCounts counts;
        publisher.readCounts(counts);

        const auto report = [&](const char* side, const Latencies& l) {
            state.counters[std::string(side) + "_p50_us"] = l.percentileMicros(0.5);
            state.counters[std::string(side) + "_p99_us"] = l.percentileMicros(0.99);
            state.counters[std::string(side) + "_p999_us"] = l.percentileMicros(0.999);
            state.counters[std::string(side) + "_max_us"] = l.maxMicros();
            state.counters[std::string(side) + "_calls"] = static_cast<double>(l.nanos.size());
            state.counters[std::string(side) + "_over_1ms"] =
                static_cast<double>(l.over(std::chrono::milliseconds(1)));
            state.counters[std::string(side) + "_over_16ms"] =
                static_cast<double>(l.over(std::chrono::milliseconds(16)));
        };
        report("facade", facade);
        report("publisher", publisherSide);
        state.counters["ratio_p999"] =
            publisherSide.percentileMicros(0.999) / facade.percentileMicros(0.999);
        state.counters["ratio_max"] = publisherSide.maxMicros() / facade.maxMicros();
        state.counters["publisher_lost"] = static_cast<double>(counts.refused + counts.dropped);
        state.counters["publisher_most_queued"] = static_cast<double>(counts.mostQueued);
    }
}

BENCHMARK(BM_FacadeThroughput)->Name("facade/throughput")->Arg(16)->UseManualTime();
BENCHMARK(BM_FacadeThroughputOnAnotherThread)
    ->Name("facade_thread/throughput")
    ->Arg(16)
    ->UseManualTime();
BENCHMARK(BM_PublisherThroughput)->Name("publisher/throughput")->Arg(16)->UseManualTime();
BENCHMARK(BM_PauseScenario)
    ->Name("pause")
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    std::string classPath = std::string("-Djava.class.path=") + VELMORA_BRIDGE_BENCH_CLASS_PATH;
    std::string heap = "-Xmx512m";
    std::string initialHeap = "-Xms512m";
    std::string collector = "-XX:+UseG1GC";
    JavaVMOption options[] = {{classPath.data(), nullptr},
                              {heap.data(), nullptr},
                              {initialHeap.data(), nullptr},
                              {collector.data(), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    void* env = nullptr;
    if (JNI_CreateJavaVM(&g_vm, &env, &args) != JNI_OK) {
        std::fprintf(stderr, "publisher_benchmark: cannot create the JVM\n");
        return 1;
    }
    g_mainEnv = static_cast<JNIEnv*>(env);
    // The class is bound by this first call, outside any measurement.
    JavaInterfaceToWeb::publish(kChannel, "warm up", kExtra);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
