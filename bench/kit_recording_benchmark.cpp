// The cost of the test kit's recording on a publish: the same benchmark against the kit's
// recording ServerPubSub (--service=recording) or the benchmark's empty one (--service=bench), in
// a JVM without -Xcheck:jni either way. Run it once with each and compare the times per publish.
// The kit's records are cleared every few thousand publishes, outside the timing, so that the heap
// stays small.

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/testing/ServiceKit.h>

#include "JniTestSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using velmora_bridge::JavaInterfaceToWeb;
using velmora_bridge::testkit::ServiceKit;

ServiceKit* g_kit = nullptr;

void BM_Publish(benchmark::State& state) {
    const std::string channel = "bench/channel";
    const std::string message = "a short message of the benchmark";
    const std::string extra = "extra";
    std::int64_t published = 0;
    for (auto _ : state) {
        JavaInterfaceToWeb::publish(channel, message, extra);
        if (++published % 4096 == 0 && g_kit != nullptr) {
            state.PauseTiming();
            g_kit->clear();
            state.ResumeTiming();
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string service = "recording";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--service=", 10) == 0) {
            service = argv[i] + 10;
            std::memmove(&argv[i], &argv[i + 1],
                         sizeof(char*) * static_cast<std::size_t>(argc - i));
            --argc;
            break;
        }
    }
    if (service == "recording") {
        velmora_bridge::testkit::JvmOptions options;
        options.checkJni = false;
        g_kit = &ServiceKit::start(options);
    } else if (service == "bench") {
        velmora_bridge::test_support::createJvmWithOptions(
            {"-Xmx256m", "-XX:+UseSerialGC", "-Djava.class.path=" VELMORA_BRIDGE_BENCH_CLASS_PATH});
    } else {
        std::fprintf(stderr, "usage: %s --service=recording|bench [benchmark options]\n", argv[0]);
        return 2;
    }
    // The first call binds the class; keep that out of the measurement.
    JavaInterfaceToWeb::publish("bench/channel", "", "");
    benchmark::RegisterBenchmark(("publish/" + service).c_str(), BM_Publish);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_kit != nullptr) {
        // The records since the last clear, to show that the publishes were recorded.
        std::printf("recorded since the last clear: %zu calls\n", g_kit->calls().size());
    }
    return 0;
}
