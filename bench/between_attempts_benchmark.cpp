// What a facade call costs between two binding attempts, on a thread that is not attached to the
// JVM: the call that the bridge drops (counted as betweenAttempts) while it waits for the next
// attempt. One process per state, chosen by the first argument:
//
//   between_attempts_benchmark no_libjvm [benchmark options]  libjvm.so not loaded
//   between_attempts_benchmark libjvm    [benchmark options]  libjvm.so loaded, no JVM created
//   between_attempts_benchmark no_class  [benchmark options]  a JVM runs, the class is not on its
//                                                             class path
//
// (the state may stand anywhere among the options).
//
// The program defines the bridge's test clock and holds it still, so that the next attempt never
// comes due while the benchmark runs: every measured call is one between attempts, which the
// program checks in the status afterwards. The JVM, when there is one, is created on a thread of
// its own, and the failed attempt is made on another, so that the benchmark's thread is never
// attached.

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

extern "C" __attribute__((visibility("default"))) std::int64_t velmora_bridge_clock_for_tests() {
    return 1'000'000'000'000;
}

namespace {

using velmora_bridge::BridgeOperation;
using velmora_bridge::BridgeStatus;
using velmora_bridge::JavaInterfaceToWeb;

void* loadJvmLibrary() {
    void* library = dlopen(VELMORA_BRIDGE_BENCH_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", VELMORA_BRIDGE_BENCH_LIBJVM, dlerror());
        std::exit(1);
    }
    return library;
}

// Creates a JVM with an empty class path on a thread that then parks for good, so that the JVM
// stays and the thread that created it is never the benchmark's.
void createJvmElsewhere(void* library) {
    using CreateJavaVM = jint (*)(JavaVM**, void**, void*);
    const auto create = reinterpret_cast<CreateJavaVM>(dlsym(library, "JNI_CreateJavaVM"));
    std::promise<bool> created;
    std::future<bool> done = created.get_future();
    std::thread([create, &created] {
        JavaVMOption options[] = {{const_cast<char*>("-Xrs"), nullptr}};
        JavaVMInitArgs arguments{};
        arguments.version = JNI_VERSION_1_8;
        arguments.nOptions = 1;
        arguments.options = options;
        JavaVM* vm = nullptr;
        JNIEnv* env = nullptr;
        created.set_value(create(&vm, reinterpret_cast<void**>(&env), &arguments) == JNI_OK);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }).detach();
    if (!done.get()) {
        std::fprintf(stderr, "JNI_CreateJavaVM failed\n");
        std::exit(1);
    }
}

void betweenAttempts(benchmark::State& state) {
    const std::string channel = "session/4f1c2a/cursor";
    const std::string message = "0123456789abcdef";
    const std::string extra = "extra";
    for (auto _ : state) {
        JavaInterfaceToWeb::publish(channel, message, extra);
    }
}
BENCHMARK(betweenAttempts);

std::uint64_t droppedPublishes() {
    BridgeStatus status;
    velmora_bridge::readBridgeStatus(status);
    return status.operations[static_cast<std::size_t>(BridgeOperation::publishNarrow)]
        .betweenAttempts;
}

} // namespace

int main(int argc, char** argv) {
    // The state is the one argument that is not an option, wherever it stands.
    std::string mode;
    int benchmarkArgc = 0;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && mode.empty() && argv[i][0] != '-') {
            mode = argv[i];
        } else {
            argv[benchmarkArgc++] = argv[i];
        }
    }
    if (mode == "libjvm") {
        loadJvmLibrary();
    } else if (mode == "no_class") {
        createJvmElsewhere(loadJvmLibrary());
    } else if (mode != "no_libjvm") {
        std::fprintf(stderr, "usage: %s no_libjvm|libjvm|no_class [benchmark options]\n", argv[0]);
        return 2;
    }
    // The failed attempt, on a thread of its own (which it may attach).
    std::thread([] { JavaInterfaceToWeb::publish("first", "attempt", ""); }).join();
    const char* const expected = mode == "no_class" ? "classNotFound" : "noEnvironmentYet";
    BridgeStatus status;
    velmora_bridge::readBridgeStatus(status);
    if (std::strcmp(velmora_bridge::bindingStateName(status.binding), expected) != 0) {
        std::fprintf(stderr, "binding %s, expected %s\n",
                     velmora_bridge::bindingStateName(status.binding), expected);
        return 1;
    }

    benchmark::Initialize(&benchmarkArgc, argv);
    const std::uint64_t before = droppedPublishes();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (droppedPublishes() == before) {
        std::fprintf(stderr, "no call was counted between attempts\n");
        return 1;
    }
    return 0;
}
