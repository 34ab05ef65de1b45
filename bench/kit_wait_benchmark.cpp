// What the test kit's waiting costs as the recording grows: one publish and a waitFor that holds
// once it has arrived, on recordings that already hold 1,000 and 100,000 calls
// (recorded_<n>/publish_and_wait). The kit reads only the calls that are new to the waiting
// thread, so the time per wait should not grow with the calls recorded before it. The JVM runs
// without -Xcheck:jni. Compare the two with ratios.py:
//
//   kit_wait_benchmark --benchmark_repetitions=5 --benchmark_format=json > wait.json
//   bench/ratios.py wait.json --measured recorded_100000 --baseline recorded_1000

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/testing/ServiceKit.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

using velmora_bridge::JavaInterfaceToWeb;
using velmora_bridge::testkit::ServiceCall;
using velmora_bridge::testkit::ServiceKit;

// Each repetition starts from a recording of `recorded` calls that the waiting thread has read
// already, then publishes and waits once per iteration; a fixed number of iterations keeps the
// recording's growth during a repetition the same for both sizes.
void BM_PublishAndWait(benchmark::State& state, int recorded) {
    ServiceKit& kit = ServiceKit::instance();
    kit.clear();
    for (int i = 0; i < recorded; ++i) {
        JavaInterfaceToWeb::publish("bench/recorded", "an earlier call", "");
    }
    kit.calls();
    std::u16string expected;
    std::int64_t sent = 0;
    for (auto _ : state) {
        const std::string text = std::to_string(++sent);
        expected.assign(text.begin(), text.end());
        JavaInterfaceToWeb::publish("bench/wait", text, "");
        const auto arrived = kit.waitFor(
            [&expected](const std::vector<ServiceCall>& calls) {
                return !calls.empty() && calls.back().message == expected;
            },
            "the publish");
        if (!arrived) {
            state.SkipWithError(arrived.message().c_str());
            break;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    velmora_bridge::testkit::JvmOptions options;
    options.checkJni = false;
    // Room for the largest recording.
    options.extraOptions = {"-Xmx1g"};
    ServiceKit::start(options);
    // The first call binds the class; keep that out of the measurement.
    JavaInterfaceToWeb::publish("bench/bind", "", "");
    for (int recorded : {1'000, 100'000}) {
        benchmark::RegisterBenchmark(
            ("recorded_" + std::to_string(recorded) + "/publish_and_wait").c_str(),
            BM_PublishAndWait, recorded)
            ->Iterations(2'000)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
