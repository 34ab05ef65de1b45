// The publisher's memory under a producer that never stops and a service that takes 1 ms a call
// (the slow stand-in of host/java): for each policy, a queue of 1,024 messages and 256 KiB, and a
// producer publishing messages of 16 to 2,048 bytes as fast as it can for 3 s, while the counts
// are sampled every millisecond. Reported per policy: the most bytes queued and the most storage
// held that any sample saw, against the setting and the documented bound
// (4 * maxBytes + 8 * keep * (maxMessages + 256), keep = max(64, maxBytes / maxMessages)), and how
// much the process's resident memory grew over the run.

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/publisher/Publisher.h>

#include <benchmark/benchmark.h>

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using velmora_bridge::publisher::Publisher;
using velmora_bridge::publisher::PublisherCounts;
using velmora_bridge::publisher::PublisherSettings;
using velmora_bridge::publisher::WhenFull;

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

void BM_MemoryUnderANeverEndingProducer(benchmark::State& state) {
    PublisherSettings settings;
    settings.maxMessages = 1024;
    settings.maxBytes = 256 * 1024;
    settings.whenFull = static_cast<WhenFull>(state.range(0));
    settings.waitForRoomAtMost = std::chrono::milliseconds(5);
    settings.stopDeadline = std::chrono::milliseconds(100);
    const std::uint64_t keep =
        std::max<std::uint64_t>(64, settings.maxBytes / settings.maxMessages);
    const std::uint64_t bound = 4 * settings.maxBytes + 8 * keep * (settings.maxMessages + 256);
    for (auto _ : state) {
        const long long residentBefore = residentKiB();
        Publisher publisher(settings);
        std::atomic<bool> producing{true};
        std::thread producer([&] {
            std::string message;
            for (unsigned n = 0; producing.load(std::memory_order_relaxed); ++n) {
                message.assign(16 + (n * 2654435761u) % 2033, 'm');
                publisher.publish("memory/" + std::to_string(n % 64), message, "");
            }
        });
        std::uint64_t mostQueuedBytes = 0;
        std::uint64_t mostStorage = 0;
        long long mostResident = residentBefore;
        const auto end = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < end) {
            PublisherCounts counts;
            publisher.readCounts(counts);
            mostQueuedBytes = std::max(mostQueuedBytes, counts.queuedBytes);
            mostStorage = std::max(mostStorage, counts.storageBytes);
            mostResident = std::max(mostResident, residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        producing.store(false);
        producer.join();
        PublisherCounts counts;
        publisher.readCounts(counts);
        state.counters["setting_bytes"] = static_cast<double>(settings.maxBytes);
        state.counters["most_queued_bytes"] = static_cast<double>(mostQueuedBytes);
        state.counters["most_storage_bytes"] = static_cast<double>(mostStorage);
        state.counters["storage_bound_bytes"] = static_cast<double>(bound);
        state.counters["resident_growth_KiB"] = static_cast<double>(mostResident - residentBefore);
        state.counters["handed_in"] = static_cast<double>(counts.handedIn);
        state.counters["handed_over"] = static_cast<double>(counts.handedOver);
    }
}

BENCHMARK(BM_MemoryUnderANeverEndingProducer)
    ->Name("memory")
    ->ArgName("policy")
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    std::string classPath = std::string("-Djava.class.path=") + VELMORA_BRIDGE_SLOW_CLASS_PATH;
    std::string heap = "-Xmx256m";
    JavaVMOption options[] = {{classPath.data(), nullptr}, {heap.data(), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    JavaVM* vm = nullptr;
    void* env = nullptr;
    if (JNI_CreateJavaVM(&vm, &env, &args) != JNI_OK) {
        std::fprintf(stderr, "publisher_memory_benchmark: cannot create the JVM\n");
        return 1;
    }
    velmora_bridge::JavaInterfaceToWeb::publish("warm up", "m", "");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
