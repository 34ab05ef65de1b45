// Scenarios of the exit gate's rarer roads, each in a fresh process with a real JVM and
// -Xcheck:jni: a registry lookup after the registry's exit handler, facade calls from a
// thread-local destructor that runs after the gate's own, a thread that ends inside a call, Java
// threads that look a handler up while the process exits, an exit while threads are blocked
// inside calls, and an exit while a call in the slot that threads share (one from such a late
// destructor) is inside Java. The lookup and the blocked threads run twice: with
// membarrier, and with the fences that the gate falls back on when the kernel refuses membarrier
// (a seccomp filter makes it fail).
//
//   velmora_bridge_jvm_exit_gate_scenario <name>               runs the scenario in a child
//                                                              process and reports how it ended
//   velmora_bridge_jvm_exit_gate_scenario --in-process <name>  runs it in this process
//
// Most verdicts are given by a check that runs after every exit handler of the libraries (see
// LateExitCheck.h), when the bridge has closed and has released, or kept, its binding and its
// registry. The program stands in front of the host library's safeGlobalRefDelete to see the
// binding's release. A run passes when that check has passed and the process then exits with
// status 0 (see ScenarioLauncher.h).

#include "AllocationWatch.h"
#include "BridgeJvmHarness.h"

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include "LateExitCheck.h"
#include "ScenarioLauncher.h"

#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora_bridge::test {
namespace {

using test_support::failScenario;
using test_support::passScenario;
using test_support::setLateExitCheck;

// ---------------------------------------------------------------------------------------------
// What the scenarios share.

constexpr const char* kKeptChannel = "gate/kept";
MessageHandler g_keptHandler;

// The registry as code saw it before the exit, which may keep using the pointer afterwards.
MessageHandlerRegistry* g_registry = nullptr;

// The calls of the host's safeGlobalRefDelete, to which the bridge hands the class's global
// reference when it releases its binding (counted by this program's definition, at the end of the
// file), and their number before the exit.
std::atomic<long> g_globalRefReleases{0};
long g_globalRefReleasesBeforeExit = 0;

BridgeStatus readStatus() {
    BridgeStatus status;
    readBridgeStatus(status);
    return status;
}

const OperationCounts& countsOf(const BridgeStatus& status, BridgeOperation operation) {
    return status.operations[static_cast<std::size_t>(operation)];
}

// The calls that did nothing, for whatever reason.
std::uint64_t didNothing(const OperationCounts& counts) {
    return counts.noEnvironment + counts.noBinding + counts.betweenAttempts + counts.channelState +
           counts.channelUnderWay + counts.insideBuild + counts.closedForExit + counts.noJavaString;
}

// Waits until `done` holds; fails the scenario, saying what it waited for, after 15 s.
void waitUntil(const char* what, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            failScenario(__FILE__, __LINE__, std::string("waited 15 s for ") + what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Where the JVM writes a crash report of the process with that id.
std::string crashReportFile(pid_t process) {
    return std::string(VELMORA_BRIDGE_CRASH_REPORT_DIR) + "/hs_err_pid" + std::to_string(process) +
           ".log";
}

// Run by the launcher after each run: a crash on another thread while the process exits can leave
// a crash report of the JVM behind although the exit status says 0.
std::string checkNoCrashReport(pid_t process) {
    std::error_code error;
    const std::string file = crashReportFile(process);
    return std::filesystem::exists(file, error) ? "the JVM wrote a crash report, " + file : "";
}

// Creates the JVM with -Xcheck:jni and the recording jar, writing any crash report where
// checkNoCrashReport looks; a report left by an earlier process of the same id is removed first.
JavaVM* startJvm() {
    std::error_code ignored;
    std::filesystem::remove(crashReportFile(getpid()), ignored);
    return createJvm(
        VELMORA_BRIDGE_RECORDING_JAR,
        {"-XX:ErrorFile=" + std::string(VELMORA_BRIDGE_CRASH_REPORT_DIR) + "/hs_err_pid%p.log"});
}

// Subscribes kKeptChannel through the facade, which binds the class, and keeps the registry's
// address for the check at exit, which watches for its deletion. Nothing is released while the
// scenario runs, so the releases counted from here on come at exit.
void subscribeKeptChannel(const RecordingService& service) {
    JavaInterfaceToWeb::subscribe(kKeptChannel, &g_keptHandler, true);
    SCENARIO_CHECK(service.totalCallsOf("subscribe") == 1);
    g_globalRefReleasesBeforeExit = g_globalRefReleases.load();
    g_registry = MessageHandlerRegistry::getInstance();
    const ChannelHandlerEntry entry = g_registry->copyChannelHandler(kKeptChannel);
    SCENARIO_CHECK(entry.handler == &g_keptHandler);
    SCENARIO_CHECK(entry.subscriptionFlag);
    watchDeletion(g_registry);
}

// Common to both verdicts: the bridge reports that it has closed, and a lookup through the kept
// pointer finds nothing.
void expectClosedAndLookupsEmpty() {
    SCENARIO_CHECK(readStatus().binding == BindingState::closedForExit);
    const ChannelHandlerEntry entry = g_registry->copyChannelHandler(kKeptChannel);
    SCENARIO_CHECK(entry.handler == nullptr);
    SCENARIO_CHECK(!entry.subscriptionFlag);
}

// At exit, with no call inside: the binding has given its class's global reference to the host
// once, the registry has been deleted, and a lookup through the pointer that code kept reads
// nothing of it (the deleted block is overwritten, so a lookup that read it would not find the
// empty entry; AddressSanitizer reports the read). A facade call then does nothing and counts as
// made after the close.
void expectBindingAndRegistryReleased() {
    SCENARIO_CHECK(g_globalRefReleases.load() == g_globalRefReleasesBeforeExit + 1);
    SCENARIO_CHECK(watchedBlockDeleted());
    expectClosedAndLookupsEmpty();
    const OperationCounts before = countsOf(readStatus(), BridgeOperation::publishNarrow);
    JavaInterfaceToWeb::publish(kKeptChannel, "after the registry's release", "");
    const OperationCounts after = countsOf(readStatus(), BridgeOperation::publishNarrow);
    SCENARIO_CHECK(after.calls == before.calls + 1);
    SCENARIO_CHECK(after.closedForExit == before.closedForExit + 1);
    SCENARIO_CHECK(after.reachedJava == before.reachedJava);
    passScenario();
}

// At exit, with a call inside: nothing was released. The binding has kept its class's global
// reference, and the registry's exit handlers have run (the holder has let the registry go to the
// process) without deleting it, so it still holds its entries, while lookups through
// copyChannelHandler find none, since the library has closed.
void expectBindingAndRegistryKept() {
    SCENARIO_CHECK(g_globalRefReleases.load() == g_globalRefReleasesBeforeExit);
    SCENARIO_CHECK(MessageHandlerRegistry::s_pMessageHandlerRegistry == nullptr);
    SCENARIO_CHECK(!watchedBlockDeleted());
    expectClosedAndLookupsEmpty();
    const ChannelHandlerEntry& kept = g_registry->getChannelHandler(kKeptChannel);
    SCENARIO_CHECK(kept.handler == &g_keptHandler);
    SCENARIO_CHECK(kept.subscriptionFlag);
    passScenario();
}

// ---------------------------------------------------------------------------------------------
// Membarrier, allowed or refused.

enum class Membarrier { allowed, refused };

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp filter below knows x86-64 and AArch64 only"
#endif

// Makes every later membarrier call of the process fail with EPERM, as a kernel or a sandbox that
// refuses it does; every other system call is allowed. Called before the library's first call,
// which chooses the gate's barrier; TSYNC puts the filter on every thread of the process.
void refuseMembarrier() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_membarrier, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    SCENARIO_CHECK(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
    SCENARIO_CHECK(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0);
    errno = 0;
    SCENARIO_CHECK(syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0) == -1);
    SCENARIO_CHECK(errno == EPERM);
}

void chooseMembarrier(Membarrier membarrier) {
    if (membarrier == Membarrier::refused) {
        refuseMembarrier();
        return;
    }
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
        std::printf(
            "note: this kernel refuses membarrier, so the exit gate uses fences here too\n");
    }
}

// ---------------------------------------------------------------------------------------------
// A lookup after the registry's exit handler.

// Code that kept the registry's address looks a channel up after the registry's exit handler has
// deleted the registry.
void copyAfterRegistryRelease(Membarrier membarrier) {
    chooseMembarrier(membarrier);
    startJvm();
    const RecordingService service;
    subscribeKeptChannel(service);
    JavaInterfaceToWeb::publish(kKeptChannel, "before the exit", "");
    SCENARIO_CHECK(service.totalCallsOf("publish") == 1);
    setLateExitCheck(expectBindingAndRegistryReleased);
}

// ---------------------------------------------------------------------------------------------
// Calls from a late thread-local destructor.

constexpr const char* kLateMessage = "from a thread-local destructor";

// Publishes on its channel when the thread's thread-local objects are destroyed. Made on a thread
// before the thread's first facade call, which registers the exit gate's own thread-local
// clean-up, so it is destroyed after that clean-up has given the thread's slot back.
class LateCaller {
public:
    LateCaller() = default;
    LateCaller(const LateCaller&) = delete;
    LateCaller& operator=(const LateCaller&) = delete;

    ~LateCaller() {
        if (!m_channel.empty()) {
            JavaInterfaceToWeb::publish(m_channel, kLateMessage, "");
        }
    }

    void arm(const std::string& channel) { m_channel = channel; }

private:
    std::string m_channel;
};

thread_local LateCaller t_lateCaller;

void detachAtThreadEnd(void* vm) {
    static_cast<JavaVM*>(vm)->DetachCurrentThread();
}

// Starts `work` on a new native thread that attaches itself to the JVM and detaches from a pthread
// key's destructor, which glibc runs after the thread's thread-local destructors: the thread is
// still attached while those run.
std::thread startThreadAttachedToItsEnd(JavaVM* vm, std::function<void()> work) {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        SCENARIO_CHECK(pthread_key_create(&made, detachAtThreadEnd) == 0);
        return made;
    }();
    return std::thread([vm, work = std::move(work)] {
        JNIEnv* env = nullptr;
        JavaVMAttachArgs arguments{JNI_VERSION_10, const_cast<char*>("late caller"), nullptr};
        SCENARIO_CHECK(vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &arguments) ==
                       JNI_OK);
        SCENARIO_CHECK(pthread_setspecific(key, vm) == 0);
        work();
    });
}

// As startThreadAttachedToItsEnd, and waits for the thread's end.
void runOnThreadAttachedToItsEnd(JavaVM* vm, const std::function<void()>& work) {
    startThreadAttachedToItsEnd(vm, work).join();
}

// Threads, one after the other, each make facade calls and one more from a thread-local destructor
// that runs after the gate's clean-up: that call takes no slot of its own (which no clean-up would
// give back) but the slot that threads share, so the later threads reuse the slot that the first
// one made. Every call reaches Java and stays counted after its thread has ended, and at exit no
// call is inside.
void callFromLateThreadLocalDestructor() {
    JavaVM* vm = startJvm();
    const RecordingService service;
    subscribeKeptChannel(service);
    service.clear();
    const OperationCounts before = countsOf(readStatus(), BridgeOperation::publishNarrow);
    const std::size_t slotsBefore = overAlignedNothrowAllocations();

    constexpr int kThreads = 3;
    constexpr int kCallsPerThread = 5;
    std::vector<RecordedCall> expected;
    for (int t = 0; t < kThreads; ++t) {
        const std::string channel = "gate/late/" + std::to_string(t);
        const std::u16string javaChannel(channel.begin(), channel.end());
        runOnThreadAttachedToItsEnd(vm, [&] {
            t_lateCaller.arm(channel);
            for (int i = 0; i < kCallsPerThread; ++i) {
                const std::string message = "call " + std::to_string(i);
                JavaInterfaceToWeb::publish(channel, message, "");
                expected.push_back(
                    publishCall(javaChannel, std::u16string(message.begin(), message.end()), u""));
            }
        });
        expected.push_back(publishCall(javaChannel, u"from a thread-local destructor", u""));
        // The first thread's first call made a slot, since every other slot was taken; each later
        // thread took that slot again.
        SCENARIO_CHECK(overAlignedNothrowAllocations() == slotsBefore + 1);
    }

    const std::vector<RecordedCall> calls = service.calls();
    if (calls != expected) {
        std::string what = "Java saw";
        for (const RecordedCall& call : calls) {
            std::ostringstream line;
            PrintTo(call, &line);
            what += "\n  " + line.str();
        }
        failScenario(__FILE__, __LINE__, what);
    }
    const OperationCounts after = countsOf(readStatus(), BridgeOperation::publishNarrow);
    const std::uint64_t made = kThreads * (kCallsPerThread + 1);
    SCENARIO_CHECK(after.calls == before.calls + made);
    SCENARIO_CHECK(after.reachedJava == before.reachedJava + made);
    SCENARIO_CHECK(didNothing(after) == didNothing(before));
    setLateExitCheck(expectBindingAndRegistryReleased);
}

// ---------------------------------------------------------------------------------------------
// A thread that ends inside a call.

constexpr const char* kEndingChannel = "gate/ends inside";
std::atomic<bool> g_endingThreadInHook{false};

__attribute__((noinline)) void subscribeEndingChannel() {
    static MessageHandler handler;
    const std::string channel(kEndingChannel);
    JavaInterfaceToWeb::subscribe(channel, &handler, true);
    failScenario(__FILE__, __LINE__, "subscribe returned on the thread that ended inside it");
}

// The thread's body. The frames of the call lie far below the thread's first frame, where glibc's
// clean-up after pthread_exit runs, so that they stay as the JVM last saw them: the JVM still
// counts the Java frames among them as the thread's.
void* endInsideCall(void*) {
    volatile char distance[256 * 1024];
    distance[0] = 0;
    distance[sizeof distance - 1] = 0;
    subscribeEndingChannel();
    return nullptr;
}

// Runs `body` on a new thread whose stack is never freed, and waits for the thread's end: no later
// thread gets that stack, which still holds the frames of a call that never returned.
void runOnStackNeverFreed(void* (*body)(void*)) {
    constexpr std::size_t kStackBytes = 4 * 1024 * 1024;
    void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    SCENARIO_CHECK(stack != MAP_FAILED);
    pthread_attr_t attributes;
    SCENARIO_CHECK(pthread_attr_init(&attributes) == 0);
    SCENARIO_CHECK(pthread_attr_setstack(&attributes, stack, kStackBytes) == 0);
    pthread_t thread;
    SCENARIO_CHECK(pthread_create(&thread, &attributes, body, nullptr) == 0);
    pthread_attr_destroy(&attributes);
    SCENARIO_CHECK(pthread_join(thread, nullptr) == 0);
}

// A native thread's subscribe calls Java, whose callback ends the thread with pthread_exit: the
// unwinding stops at the first Java frame, so the call's frames never return and its slot stays
// taken for good. A later thread makes a slot of its own, and the exit sees the call as inside
// and releases nothing.
void threadEndsInsideCall() {
    startJvm();
    const RecordingService service;
    subscribeKeptChannel(service);
    installNativeHooks({[](const std::string& event, const std::string& channel) {
        if (event == "subscribe" && channel == kEndingChannel) {
            g_endingThreadInHook = true;
            pthread_exit(nullptr);
        }
    }});
    service.setCallbackChannel(kEndingChannel);
    const OperationCounts before = countsOf(readStatus(), BridgeOperation::subscribe);
    const std::size_t slotsBefore = overAlignedNothrowAllocations();

    runOnStackNeverFreed(endInsideCall);
    SCENARIO_CHECK(g_endingThreadInHook);
    SCENARIO_CHECK(service.totalCallsOf("subscribe") == 2);
    // Counted when it entered; it neither returned from Java nor gave up.
    const OperationCounts after = countsOf(readStatus(), BridgeOperation::subscribe);
    SCENARIO_CHECK(after.calls == before.calls + 1);
    SCENARIO_CHECK(after.reachedJava == before.reachedJava);
    SCENARIO_CHECK(didNothing(after) == didNothing(before));
    SCENARIO_CHECK(overAlignedNothrowAllocations() == slotsBefore + 1);

    // Every other slot is taken (the main thread's) or stays taken (the ended thread's).
    std::thread([] { JavaInterfaceToWeb::publish("gate/after", "after the end", ""); }).join();
    SCENARIO_CHECK(service.totalCallsOf("publish") == 1);
    SCENARIO_CHECK(overAlignedNothrowAllocations() == slotsBefore + 2);
    setLateExitCheck(expectBindingAndRegistryKept);
}

// ---------------------------------------------------------------------------------------------
// An exit while threads are blocked inside calls.

constexpr const char* kHoldingChannel = "gate/holds the lock";
constexpr int kBlockedSubscribers = 6;
constexpr int kPublishers = 4;
std::atomic<bool> g_holderInHook{false};
MessageHandler g_blockedHandlers[kBlockedSubscribers + 1];

[[noreturn]] void blockForever() {
    for (;;) {
        pause();
    }
}

// Publishes without pause until the process ends (or 30 s have passed).
void publishWithoutPause(int publisher) {
    const std::string channel = "gate/publish/" + std::to_string(publisher);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::uint64_t n = 1;; ++n) {
        JavaInterfaceToWeb::publish(channel, "busy", "");
        if (n % 1024 == 0 && std::chrono::steady_clock::now() > end) {
            return;
        }
    }
}

// The process exits while threads are inside calls that cannot end: one subscribe whose Java
// callback blocks for good while it holds the service's class lock, six subscribes of other
// channels blocked on that lock in Java, and publishers that keep entering and leaving calls.
// The counts prove that the blocked threads are inside before the exit begins, so the exit must
// see them however the machine is loaded, and release nothing.
void threadsBlockedInsideCallsAtExit(Membarrier membarrier) {
    chooseMembarrier(membarrier);
    startJvm();
    const RecordingService service;
    subscribeKeptChannel(service);
    service.setRecording(false);
    installNativeHooks({[](const std::string& event, const std::string& channel) {
        if (event == "subscribe" && channel == kHoldingChannel) {
            g_holderInHook = true;
            blockForever();
        }
    }});
    service.setSubscribeHoldsClassLock(true);
    service.setCallbackChannel(kHoldingChannel);
    const BridgeStatus before = readStatus();

    std::thread([] {
        JavaInterfaceToWeb::subscribe(kHoldingChannel, &g_blockedHandlers[0], true);
    }).detach();
    waitUntil("the subscribe that holds the class lock to block in its callback",
              [] { return g_holderInHook.load(); });
    for (int t = 1; t <= kBlockedSubscribers; ++t) {
        std::thread([t] {
            JavaInterfaceToWeb::subscribe("gate/blocked/" + std::to_string(t),
                                          &g_blockedHandlers[t], false);
        }).detach();
    }
    const OperationCounts& subscribesBefore = countsOf(before, BridgeOperation::subscribe);
    waitUntil("every blocked subscribe to have entered", [&] {
        return countsOf(readStatus(), BridgeOperation::subscribe).calls ==
               subscribesBefore.calls + 1 + kBlockedSubscribers;
    });
    for (int t = 0; t < kPublishers; ++t) {
        std::thread(publishWithoutPause, t).detach();
    }
    waitUntil("the publishers to reach Java", [&] {
        return countsOf(readStatus(), BridgeOperation::publishNarrow).reachedJava >=
               countsOf(before, BridgeOperation::publishNarrow).reachedJava + 100 * kPublishers;
    });

    // No subscribe has returned or given up, and none can while the holder blocks: all are inside.
    const OperationCounts subscribesAtExit = countsOf(readStatus(), BridgeOperation::subscribe);
    SCENARIO_CHECK(subscribesAtExit.reachedJava == subscribesBefore.reachedJava);
    SCENARIO_CHECK(didNothing(subscribesAtExit) == didNothing(subscribesBefore));
    setLateExitCheck(expectBindingAndRegistryKept);
}

// ---------------------------------------------------------------------------------------------
// An exit while a call in the slot that threads share is inside Java.

constexpr const char* kHeldLateChannel = "gate/late and held";
MessageHandler g_heldThreadHandler;
MessageHandler g_afterHoldHandler;

// A thread's call from a thread-local destructor that runs after the gate's clean-up counts in the
// slot that threads share, and stays inside Java's publish, which sleeps far longer than the
// scenario runs, while the main thread exits. No other call is inside then, so the exit must see
// this one in the shared slot and release nothing.
void sharedSlotCallInsideJavaAtExit() {
    JavaVM* vm = startJvm();
    const RecordingService service;
    subscribeKeptChannel(service);
    const OperationCounts before = countsOf(readStatus(), BridgeOperation::publishNarrow);
    const jlong publishesBefore = service.totalCallsOf("publish");
    const std::size_t slotsBefore = overAlignedNothrowAllocations();
    service.delayCalls("publish", std::chrono::minutes(10));

    // The thread's subscribe makes a slot for it (the main thread's is taken), which the thread's
    // clean-up gives back before the late publish comes.
    startThreadAttachedToItsEnd(vm, [] {
        t_lateCaller.arm(kHeldLateChannel);
        JavaInterfaceToWeb::subscribe(kHeldLateChannel, &g_heldThreadHandler, true);
    }).detach();
    waitUntil("the late publish to be inside Java",
              [&] { return service.totalCallsOf("publish") == publishesBefore + 1; });
    SCENARIO_CHECK(overAlignedNothrowAllocations() == slotsBefore + 1);
    // Counted when it entered; it has neither returned from Java nor given up.
    const OperationCounts inside = countsOf(readStatus(), BridgeOperation::publishNarrow);
    SCENARIO_CHECK(inside.calls == before.calls + 1);
    SCENARIO_CHECK(inside.reachedJava == before.reachedJava);
    SCENARIO_CHECK(didNothing(inside) == didNothing(before));
    const std::vector<RecordedCall> calls = service.calls();
    SCENARIO_CHECK(!calls.empty());
    SCENARIO_CHECK(calls.back() ==
                   publishCall(u"gate/late and held", u"from a thread-local destructor", u""));

    // The held thread's own slot is free again: a new thread takes it rather than making one, so
    // the held call counts in the slot that threads share and in no slot of a thread.
    std::thread([] {
        JavaInterfaceToWeb::subscribe("gate/after the hold", &g_afterHoldHandler, true);
    }).join();
    SCENARIO_CHECK(service.totalCallsOf("subscribe") == 3);
    SCENARIO_CHECK(overAlignedNothrowAllocations() == slotsBefore + 1);
    setLateExitCheck(expectBindingAndRegistryKept);
}

// ---------------------------------------------------------------------------------------------
// Lookups by Java threads while the process exits.

constexpr int kDeliveringThreads = 4;
constexpr std::uint64_t kLookupsToWaitFor = 1000;
std::atomic<std::uint64_t> g_lookups{0};

// What the Java threads' lookUp runs: the lookup that a service's delivering thread makes, with
// the registry fetched anew each time. It finds the kept handler until the registry's exit
// handler and the empty entry from then on; anything else, or no registry, fails at once.
bool lookUpWhileExiting(const std::string& channel) {
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    if (registry == nullptr) {
        failScenario(__FILE__, __LINE__, "getInstance() gave a Java thread null");
    }
    const ChannelHandlerEntry entry = registry->copyChannelHandler(channel);
    const bool kept = entry.handler == &g_keptHandler && entry.subscriptionFlag;
    const bool empty = entry.handler == nullptr && !entry.subscriptionFlag;
    if (!kept && !empty) {
        failScenario(__FILE__, __LINE__, "a Java thread's lookup found a wrong entry");
    }
    g_lookups.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// After every exit handler: the Java threads are still looking the channel up, and the registry
// that getInstance() now gives finds nothing and changes nothing.
void expectLookupsAfterExit() {
    const std::uint64_t atStart = g_lookups.load(std::memory_order_relaxed);
    waitUntil("the Java threads to look the channel up after every exit handler", [atStart] {
        return g_lookups.load(std::memory_order_relaxed) >= atStart + kLookupsToWaitFor;
    });
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    SCENARIO_CHECK(registry != nullptr);
    SCENARIO_CHECK(registry != g_registry);
    SCENARIO_CHECK(MessageHandlerRegistry::getInstance() == registry);
    registry->addChannelHandler(kKeptChannel, &g_keptHandler, true);
    SCENARIO_CHECK(registry->getChannelHandler(kKeptChannel).handler == nullptr);
    registry->removeChannelHandler(kKeptChannel);
    const ChannelHandlerEntry entry = registry->copyChannelHandler(kKeptChannel);
    SCENARIO_CHECK(entry.handler == nullptr);
    SCENARIO_CHECK(!entry.subscriptionFlag);
    passScenario();
}

// Java daemon threads, as a service's delivering threads, look a subscribed channel up without
// pause while the main thread exits; they go on through every exit handler.
void javaLookupsWhileMainExits() {
    startJvm();
    const RecordingService service;
    subscribeKeptChannel(service);
    service.setRecording(false);
    installNativeHooks({{}, {}, lookUpWhileExiting});
    service.startJavaCallers(kDeliveringThreads, {kKeptChannel}, std::numeric_limits<int>::max(),
                             std::chrono::minutes(1), true);
    waitUntil("the Java threads to look the channel up",
              [] { return g_lookups.load(std::memory_order_relaxed) >= kLookupsToWaitFor; });
    setLateExitCheck(expectLookupsAfterExit);
}

const std::vector<test_support::Scenario> kScenarios = {
    {"copy_after_registry_release", [] { copyAfterRegistryRelease(Membarrier::allowed); },
     checkNoCrashReport},
    {"copy_after_registry_release_without_membarrier",
     [] { copyAfterRegistryRelease(Membarrier::refused); }, checkNoCrashReport},
    {"call_from_late_thread_local_destructor", callFromLateThreadLocalDestructor,
     checkNoCrashReport},
    {"thread_ends_inside_call", threadEndsInsideCall, checkNoCrashReport},
    {"java_lookups_while_main_exits", javaLookupsWhileMainExits, checkNoCrashReport},
    {"threads_blocked_inside_calls_at_exit",
     [] { threadsBlockedInsideCallsAtExit(Membarrier::allowed); }, checkNoCrashReport},
    {"threads_blocked_inside_calls_at_exit_without_membarrier",
     [] { threadsBlockedInsideCallsAtExit(Membarrier::refused); }, checkNoCrashReport},
    {"shared_slot_call_inside_java_at_exit", sharedSlotCallInsideJavaAtExit, checkNoCrashReport},
};

} // namespace
} // namespace velmora_bridge::test

// Stands in front of the host library's definition, which the dynamic linker finds only after this
// program's: counts the call and hands it on.
namespace tavi::detail {
void safeGlobalRefDelete(jobject globalReference) {
    using Release = void (*)(jobject);
    static const auto next = reinterpret_cast<Release>(
        dlsym(RTLD_NEXT, "_ZN4tavi6detail19safeGlobalRefDeleteEP8_jobject"));
    velmora_bridge::test::g_globalRefReleases.fetch_add(1);
    next(globalReference);
}
} // namespace tavi::detail

int main(int argc, char** argv) {
    // A run takes a few seconds; one that has not ended after 60 s has hung.
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv, velmora_bridge::test::kScenarios, std::chrono::seconds(60));
}
