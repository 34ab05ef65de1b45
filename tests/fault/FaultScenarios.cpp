// Faults that a real JVM cannot be made to produce, injected through the test double of the host's
// Java-interface library, each scenario in a fresh process because the binding, once bound, stays
// for the life of the process. See ScenarioSupport.h for how a scenario runs and how its verdict
// is given.

#include "ConcurrencyScenarios.h"
#include "LateExitCheck.h"
#include "ScenarioSupport.h"
#include "SubscriptionScenarios.h"
#include "TaviDouble.h"

#include <tavi/tavi.h>

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmora_bridge::fault {
namespace {

using tavi_double::HostCall;
using tavi_double::ThrowableText;
using namespace std::chrono_literals;

MessageHandler handlerA("A");
MessageHandler handlerB("B");

const std::string kMainGuard = R"(JavaGuard("JavaInterfaceToWeb_Main_Thread"))";
// Each attempt to bind the class looks for the process's JVM itself; the double runs none.
const std::string kJavaVMLookup = "JNI_GetCreatedJavaVMs -> no JVM";
const std::string kUserGuard = R"(JavaGuard("JavaInterfaceToWeb_User_Thread"))";
// Every facade call and the build look for the caller's pending exception once, as soon as the
// guard has given an environment.
const std::string kNothingPending = "ExceptionCheck -> false";
const std::string kFindClass =
    R"(dexoFindClass("com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub"))";
const std::string kPublishLookup =
    R"("publish", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V")";
const std::string kSubscribeLookup = R"("subscribe", "(Ljava/lang/String;Z)V")";
const std::string kUnsubscribeLookup = R"("unsubscribe", "(Ljava/lang/String;Z)V")";

// While no class is bound, a thread that is not attached to the JVM tries again after these.
constexpr std::chrono::nanoseconds kNoEnvironmentInterval = 10ms;
constexpr std::chrono::nanoseconds kClassNotFoundInterval = 500ms;

// A message of more code units than a string keeps in place, so that its copy is allocated, with a
// U+0000 before its end.
const std::u16string kLongMessage =
    std::u16string(40, u'\u00e9') + std::u16string(1, u'\0') + u"never reaches Java";

Trace operator+(Trace first, const Trace& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// One attempt to bind the class: the bridge looks for the JVM, its probe guard gives an
// environment, and the build runs inside, in a guard of its own.
Trace attempt(const Trace& build) {
    return Trace{kJavaVMLookup, kMainGuard + " -> env"} + build + Trace{"~JavaGuard"};
}

// An attempt whose probe guard gives no environment: nothing more is called.
Trace attemptWithoutEnvironment() {
    return {kJavaVMLookup, kMainGuard + " -> no environment", "~JavaGuard"};
}

// The build of the binding when everything is found, as the first trace of a process shows it:
// the class is class#1 and its global reference global#2.
Trace successfulBuild() {
    return {
        kMainGuard + " -> env",
        kNothingPending,
        kFindClass + " -> class#1",
        R"(logHelper("NewGlobalRef", class#1))",
        "JVMShutdownGuard -> running",
        "NewGlobalRef(class#1) -> global#2",
        "ExceptionCheck -> false",
        "~JVMShutdownGuard",
        "DeleteLocalRef(class#1)",
        R"(dexoGetStaticMethod(global#2, "initialize", "()V") -> initialize)",
        "CallStaticVoidMethod(global#2, initialize)",
        "dexoGetStaticMethod(global#2, " + kPublishLookup + ") -> publish",
        "dexoGetStaticMethod(global#2, " + kSubscribeLookup + ") -> subscribe",
        "dexoGetStaticMethod(global#2, " + kUnsubscribeLookup + ") -> unsubscribe",
        "ExceptionOccurred -> null",
        "~JavaGuard",
    };
}

// Reading the text of the throwable `throwable` whose toString gives `text`: its class becomes
// `throwableClass`, the text's Java string `textString`; every local reference is deleted as soon
// as it is no longer needed, and no exception is left pending.
Trace readThrowableText(const std::string& throwable, const std::string& throwableClass,
                        const std::string& textString, const std::string& text) {
    return {
        "ExceptionClear",
        "GetObjectClass(" + throwable + ") -> " + throwableClass,
        "GetMethodID(" + throwableClass + R"(, "toString", "()Ljava/lang/String;") -> toString)",
        "DeleteLocalRef(" + throwableClass + ")",
        "CallObjectMethod(" + throwable + ", toString) -> " + textString,
        "ExceptionCheck -> false",
        "GetStringUTFChars(" + textString + ", isCopy=null) -> \"" + text + "\"",
        "ReleaseStringUTFChars(" + textString + ")",
        "DeleteLocalRef(" + textString + ")",
        "DeleteLocalRef(" + throwable + ")",
    };
}

// Notes what the registry holds for the channel while a subscribe or unsubscribe deletes its
// string and closes its guard.
void observeRegistry(const std::string& channel) {
    tavi_double::setObserver([channel](const tavi_double::ObservedCall& call) -> std::string {
        if (call.event == "CallStaticVoidMethod" ||
            (call.method != "subscribe" && call.method != "unsubscribe")) {
            return "";
        }
        return "registry " + channel + ": " + registryEntry(channel);
    });
}

// The two publish calls that the case tables fault, with narrow and with UTF-16 text.
void publishNarrow() {
    JavaInterfaceToWeb::publish("news", "m", "x");
}

void publishUtf16() {
    JavaInterfaceToWeb::publish("news", kLongMessage, "x");
}

// Records "kept" with handler A, subscribed, and forgets the trace of doing so.
void subscribeKept() {
    JavaInterfaceToWeb::subscribe("kept", &handlerA, true);
    takeTrace();
}

// Fails, naming the case, when the double has seen a violation.
void expectNoViolation(const std::string& caseName) {
    const std::vector<std::string> violations = tavi_double::violations();
    FAULT_CHECK_MESSAGE(violations.empty(), caseName + ": " + violations.front());
}

// The first facade call binds the class: one attempt with everything found, then its publish.
void buildWithPublish() {
    JavaInterfaceToWeb::publish("news", "m", "x");
    FAULT_EXPECT_TRACE(
        takeTrace(),
        attempt(successfulBuild()) +
            Trace{
                kUserGuard + " -> env",
                kNothingPending,
                R"(dexoCreateStringNative("news") -> string#3)",
                R"(dexoCreateStringNative("m") -> string#4)",
                R"(dexoCreateStringNative("x") -> string#5)",
                "CallStaticVoidMethod(global#2, publish, string#3, string#4, string#5)",
                "ExceptionOccurred -> null",
                "DeleteLocalRef(string#3)",
                "DeleteLocalRef(string#4)",
                "DeleteLocalRef(string#5)",
                "~JavaGuard",
            });
}

const BridgeOperation kOperations[] = {
    BridgeOperation::publishNarrow,
    BridgeOperation::publishUtf16,
    BridgeOperation::subscribe,
    BridgeOperation::unsubscribe,
};

// Each Java-bound call of the facade once, when none can reach Java (between two attempts to bind
// the class, or with the method missing): none makes a host call, not even a guard; between
// attempts each asks once whether a JVM runs, which is its only call outside the library, and once
// the class is bound none does. Subscribe records nothing and unsubscribe leaves the entry, no
// attempt is made, and each operation counts one call that did nothing for `reason`.
void expectCallsDoNothing(const std::string& reason) {
    MessageHandlerRegistry::getInstance()->addChannelHandler("direct", &handlerA, true);
    const BridgeStatus before = readStatus();
    publishNarrow();
    publishUtf16();
    JavaInterfaceToWeb::subscribe("fresh", &handlerB, true);
    JavaInterfaceToWeb::unsubscribe("direct");
    const BridgeStatus after = readStatus();
    const Trace trace = takeTrace();
    const Trace lookups = reason == "betweenAttempts" ? Trace(4, kJavaVMLookup) : Trace{};
    FAULT_CHECK_MESSAGE(trace == lookups,
                        "calls that can do nothing reached the host\n" + show(trace));
    SCENARIO_CHECK(registryEntry("fresh") == "none");
    SCENARIO_CHECK(registryEntry("direct") == "handler A, true");
    SCENARIO_CHECK(after.bindingAttempts == before.bindingAttempts);
    for (const BridgeOperation operation : kOperations) {
        const std::string counts = countsSince(before, after, operation);
        FAULT_CHECK_MESSAGE(counts == "calls 1, " + reason + " 1", counts);
    }
}

// Between two attempts to bind the class, calls do nothing, from the attempt that failed until the
// last nanosecond of `interval`; the status counts down the time left. The clock then stands where
// the next call may try again.
void expectNothingUntilRetry(std::chrono::nanoseconds interval, const std::string& state) {
    const auto attempts = std::to_string(readStatus().bindingAttempts);
    SCENARIO_CHECK(bindingText(readStatus()) == state + ", attempts " + attempts + ", retry in " +
                                                    std::to_string(interval.count()) + " ns");
    expectCallsDoNothing("betweenAttempts");
    // The shorter interval is no way round the longer one.
    if (interval > kNoEnvironmentInterval) {
        advanceClock(kNoEnvironmentInterval);
        expectCallsDoNothing("betweenAttempts");
        advanceClock(interval - kNoEnvironmentInterval - 1ns);
    } else {
        advanceClock(interval - 1ns);
    }
    SCENARIO_CHECK(bindingText(readStatus()) ==
                   state + ", attempts " + attempts + ", retry in 1 ns");
    expectCallsDoNothing("betweenAttempts");
    advanceClock(1ns);
    SCENARIO_CHECK(bindingText(readStatus()) ==
                   state + ", attempts " + attempts + ", retry in 0 ns");
    // Long past the due time with no call, still 0.
    advanceClock(interval);
    SCENARIO_CHECK(bindingText(readStatus()) ==
                   state + ", attempts " + attempts + ", retry in 0 ns");
}

// ---------------------------------------------------------------------------------------------

// The exact calls of a build, both publishes, a subscribe and an unsubscribe.
void callOrder() {
    beginScenario(ReleaseAtExit::TheGlobal);
    observeRegistry("news");
    JavaInterfaceToWeb::publish("news", "hello", "x");
    JavaInterfaceToWeb::publish("news", std::u16string(u"h\u00e9llo\0tail", 10), "x");
    JavaInterfaceToWeb::subscribe("news", &handlerA, true);
    JavaInterfaceToWeb::unsubscribe("news");
    FAULT_EXPECT_TRACE(
        takeTrace(),
        attempt(successfulBuild()) +
            Trace{
                // publish, narrow
                kUserGuard + " -> env",
                kNothingPending,
                R"(dexoCreateStringNative("news") -> string#3)",
                R"(dexoCreateStringNative("hello") -> string#4)",
                R"(dexoCreateStringNative("x") -> string#5)",
                "CallStaticVoidMethod(global#2, publish, string#3, string#4, string#5)",
                "ExceptionOccurred -> null",
                "DeleteLocalRef(string#3)",
                "DeleteLocalRef(string#4)",
                "DeleteLocalRef(string#5)",
                "~JavaGuard",
                // publish, UTF-16: the message cut before its U+0000
                kUserGuard + " -> env",
                kNothingPending,
                R"(dexoCreateStringNative("news") -> string#6)",
                R"(dexoCreateStringFromUString(u"h\u00E9llo") -> string#7)",
                R"(dexoCreateStringNative("x") -> string#8)",
                "CallStaticVoidMethod(global#2, publish, string#6, string#7, string#8)",
                "ExceptionOccurred -> null",
                "DeleteLocalRef(string#6)",
                "DeleteLocalRef(string#7)",
                "DeleteLocalRef(string#8)",
                "~JavaGuard",
                // subscribe: recorded before the string is deleted
                kUserGuard + " -> env",
                kNothingPending,
                R"(dexoCreateStringNative("news") -> string#9)",
                "CallStaticVoidMethod(global#2, subscribe, string#9, true)",
                "ExceptionOccurred -> null",
                "DeleteLocalRef(string#9)",
                "note: registry news: handler A, true",
                "~JavaGuard",
                "note: registry news: handler A, true",
                // unsubscribe: the recorded flag; removed after the string is
                // deleted and before the guard closes
                kUserGuard + " -> env",
                kNothingPending,
                R"(dexoCreateStringNative("news") -> string#10)",
                "CallStaticVoidMethod(global#2, unsubscribe, string#10, true)",
                "ExceptionOccurred -> null",
                "DeleteLocalRef(string#10)",
                "note: registry news: handler A, true",
                "~JavaGuard",
                "note: registry news: none",
            });
    SCENARIO_CHECK(bindingText(readStatus()) == "bound, attempts 1, retry in 0 ns");
    endScenario();
}

// The release at exit comes before the registry holder is destroyed: the registry and its entries
// are still there when safeGlobalRefDelete runs.
void releaseAtExit() {
    beginScenario(ReleaseAtExit::TheGlobal, "kept");
    subscribeKept();
    endScenario();
}

// Run at exit, after the release: facade calls that start then reach nothing, not even the host
// library (no guard, no string, no JNI call), subscribe records nothing and unsubscribe keeps the
// entry.
void expectCallsAfterReleaseDoNothing() {
    takeTrace();
    const BridgeStatus before = readStatus();
    JavaInterfaceToWeb::publish("news", "m", "x");
    JavaInterfaceToWeb::publish("news", kLongMessage, "x");
    JavaInterfaceToWeb::subscribe("fresh", &handlerB, true);
    JavaInterfaceToWeb::unsubscribe("kept");
    const BridgeStatus after = readStatus();
    const Trace trace = takeTrace();
    FAULT_CHECK_MESSAGE(trace.empty(), "calls after the release reached the host\n" + show(trace));
    SCENARIO_CHECK(registryEntry("fresh") == "none");
    SCENARIO_CHECK(registryEntry("kept") == "handler A, true");
    // The status is still read, and says why.
    SCENARIO_CHECK(after.binding == BindingState::closedForExit);
    for (const BridgeOperation operation : kOperations) {
        const std::string counts = countsSince(before, after, operation);
        FAULT_CHECK_MESSAGE(counts == "calls 1, closedForExit 1", counts);
    }
}

// No call is in flight at exit: the class reference is still released through the host's
// safeGlobalRefDelete, once, and calls that start after the release do nothing.
void callsAfterRelease() {
    beginScenario(ReleaseAtExit::TheGlobal, "kept");
    subscribeKept();
    JavaInterfaceToWeb::publish("news", "m", "x");
    checkAfterRelease(&expectCallsAfterReleaseDoNothing);
    endScenario();
}

// Whether `call` allocates nothing: the calling thread's next allocation is made to fail first,
// and is still to fail afterwards exactly when the call allocated nothing.
bool allocatesNothing(const std::function<void()>& call) {
    failNextAllocation();
    try {
        call();
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        ::operator delete(::operator new(1));
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

// The facade uses a channel's name as it stands unless it holds a zero byte: a subscribe and an
// unsubscribe that find nothing to do allocate nothing at all, however long the name; one whose
// name holds a zero byte copies the name up to it first.
void namesWithoutZeroByteNotCopied() {
    beginScenario(ReleaseAtExit::TheGlobal, "kept");
    subscribeKept();
    const std::string longName(64, 'n');
    const std::string neverSubscribed(64, 'x');
    const std::string withZeroByte = neverSubscribed + std::string(1, '\0') + "y";
    JavaInterfaceToWeb::subscribe(longName, &handlerA, true);
    takeTrace();
    SCENARIO_CHECK(
        allocatesNothing([&] { JavaInterfaceToWeb::subscribe(longName, &handlerB, false); }));
    SCENARIO_CHECK(allocatesNothing([&] { JavaInterfaceToWeb::unsubscribe(neverSubscribed); }));
    SCENARIO_CHECK(!allocatesNothing([&] { JavaInterfaceToWeb::unsubscribe(withZeroByte); }));
    SCENARIO_CHECK(takeTrace().empty());
    SCENARIO_CHECK(registryEntry(longName) == "handler A, true");
    endScenario();
}

// Run at exit, after the release: threads that start then, one after the other, each make calls
// that the closed gate refuses. Each refused call gives its depth back, so each thread gives its
// slot back when it ends and the next thread takes it again: after the first thread (which may
// take the slot that the main thread's clean-up at exit gave back), no thread makes a slot.
void expectRefusedCallsGiveSlotsBack() {
    const BridgeStatus before = readStatus();
    constexpr int kThreads = 3;
    long slotsAfterFirst = 0;
    for (int i = 0; i < kThreads; ++i) {
        std::thread([] {
            JavaInterfaceToWeb::publish("news", "m", "x");
            JavaInterfaceToWeb::subscribe("fresh", &handlerB, true);
        }).join();
        if (i == 0) {
            slotsAfterFirst = slotAllocations();
        }
        FAULT_CHECK_MESSAGE(slotAllocations() == slotsAfterFirst,
                            "thread " + std::to_string(i) + " made a slot");
    }
    const BridgeStatus after = readStatus();
    const std::string refused =
        "calls " + std::to_string(kThreads) + ", closedForExit " + std::to_string(kThreads);
    for (const BridgeOperation operation :
         {BridgeOperation::publishNarrow, BridgeOperation::subscribe}) {
        const std::string counts = countsSince(before, after, operation);
        FAULT_CHECK_MESSAGE(counts == refused, counts);
    }
}

// Only the main thread calls while the scenario runs; at exit, threads whose calls are refused
// give their slots back.
void refusedCallsGiveSlotsBack() {
    beginScenario(ReleaseAtExit::TheGlobal);
    JavaInterfaceToWeb::publish("news", "m", "x");
    checkAfterRelease(&expectRefusedCallsGiveSlotsBack);
    endScenario();
}

std::atomic<int> g_callsReturned{0};
BridgeStatus g_statusAtExit;

// After every exit handler: the subscribe and the unsubscribe that waited for the build have gone
// on once the build ended, met the registry that getInstance() hands out after the registry's exit
// handler, and done nothing, Java not called; the publish that built the binding reached Java.
void expectWaitingCallsDidNothing() {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (g_callsReturned.load() != 3) {
        SCENARIO_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(1ms);
    }
    const BridgeStatus after = readStatus();
    for (const BridgeOperation operation :
         {BridgeOperation::subscribe, BridgeOperation::unsubscribe}) {
        const std::string counts = countsSince(g_statusAtExit, after, operation);
        FAULT_CHECK_MESSAGE(counts == "closedForExit 1", counts);
    }
    SCENARIO_CHECK(tavi_double::staticCalls("subscribe") == 0);
    SCENARIO_CHECK(tavi_double::staticCalls("unsubscribe") == 0);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == 1);
    SCENARIO_CHECK(entryText(MessageHandlerRegistry::getInstance()->copyChannelHandler("late")) ==
                   "none");
    test_support::passScenario();
}

// The main thread exits while one thread builds the binding (the class lookup takes its time)
// and a subscribe and an unsubscribe of other threads wait for that build, all inside the library.
void callsWaitingForBuildAtExit() {
    beginScenario(ReleaseAtExit::None);
    tavi_double::setTracing(false);
    tavi_double::setFindClassDelay(300ms);
    std::thread([] {
        JavaInterfaceToWeb::publish("news", "m", "x");
        ++g_callsReturned;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (readStatus().bindingAttempts == 0) {
        SCENARIO_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(1ms);
    }
    std::thread([] {
        JavaInterfaceToWeb::subscribe("late", &handlerA, true);
        ++g_callsReturned;
    }).detach();
    std::thread([] {
        JavaInterfaceToWeb::unsubscribe("late");
        ++g_callsReturned;
    }).detach();
    const auto calls = [](BridgeOperation operation) {
        return readStatus().operations[static_cast<std::size_t>(operation)].calls;
    };
    while (calls(BridgeOperation::subscribe) == 0 || calls(BridgeOperation::unsubscribe) == 0) {
        SCENARIO_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(1ms);
    }
    g_statusAtExit = readStatus();
    SCENARIO_CHECK(readStatus().bindingAttempts == 1);
    test_support::setLateExitCheck(expectWaitingCallsDidNothing);
    std::exit(0);
}

// A host exception during an attempt to bind the class (from its probe guard, from the build's
// own guard, or from the class lookup) passes to the caller, leaves the binding unbuilt and sets
// no interval: the next call, at the same moment, tries again.
void buildThrows() {
    beginScenario(ReleaseAtExit::TheGlobal);
    struct Case {
        const char* name;
        HostCall call;
        int nth;
        const char* failed;
        Trace trace;
    };
    const std::string guardThrows = kMainGuard + " throws std::runtime_error";
    const Case cases[] = {
        {"probe guard", HostCall::JavaGuard, 1, "JavaGuard", Trace{kJavaVMLookup, guardThrows}},
        {"build guard", HostCall::JavaGuard, 2, "JavaGuard",
         Trace{kJavaVMLookup, kMainGuard + " -> env", guardThrows, "~JavaGuard"}},
        {"class lookup", HostCall::FindClass, 1, "dexoFindClass",
         attempt(Trace{
             kMainGuard + " -> env",
             kNothingPending,
             kFindClass + " throws std::runtime_error",
             "~JavaGuard",
         })},
    };
    for (const Case& c : cases) {
        const BridgeStatus before = readStatus();
        tavi_double::throwFromHost(c.call, c.nth);
        bool thrown = false;
        try {
            publishNarrow();
        } catch (const std::runtime_error& error) {
            thrown = true;
            FAULT_CHECK_MESSAGE(error.what() == std::string("programmed failure of ") + c.failed,
                                c.name);
        }
        FAULT_CHECK_MESSAGE(thrown, c.name);
        FAULT_EXPECT_TRACE(takeTrace(), c.trace);
        const BridgeStatus after = readStatus();
        FAULT_CHECK_MESSAGE(after.bindingAttempts == before.bindingAttempts + 1, c.name);
        FAULT_CHECK_MESSAGE(after.retryInNanoseconds == 0, c.name);
        expectNoViolation(c.name);
    }
    SCENARIO_CHECK(bridgeExitRegistrations() == 0);
    buildWithPublish();
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    SCENARIO_CHECK(bindingText(readStatus()) == "bound, attempts 4, retry in 0 ns");
    endScenario();
}

// A guard without environment on one call: that call does nothing, the next one works. While the
// host sees the JVM running, the binding stays bound; once it no longer does (DestroyJavaVM), the
// first call without environment reports the JVM destroyed.
void guardWithoutEnvironment() {
    beginScenario(ReleaseAtExit::TheGlobal);
    buildWithPublish();
    JavaInterfaceToWeb::subscribe("kept", &handlerA, false);
    takeTrace();

    struct Case {
        const char* name;
        const char* javaMethod;
        std::function<void()> call;
        // What the registry holds for the channel of the call before and after it reaches Java.
        const char* channel;
        const char* entryWithoutEnvironment;
        const char* entryAfterJava;
    };
    const Case cases[] = {
        {"publish", "publish", [] { JavaInterfaceToWeb::publish("news", "m", "x"); }, "news",
         "none", "none"},
        {"publish UTF-16", "publish",
         [] { JavaInterfaceToWeb::publish("news", kLongMessage, "x"); }, "news", "none", "none"},
        {"subscribe", "subscribe", [] { JavaInterfaceToWeb::subscribe("fresh", &handlerB, true); },
         "fresh", "none", "handler B, true"},
        {"unsubscribe", "unsubscribe", [] { JavaInterfaceToWeb::unsubscribe("kept"); }, "kept",
         "handler A, false", "none"},
    };
    for (const Case& c : cases) {
        const long callsBefore = tavi_double::staticCalls(c.javaMethod);
        tavi_double::withoutEnvironmentForNextGuards(1);
        c.call();
        FAULT_EXPECT_TRACE(takeTrace(),
                           (Trace{kUserGuard + " -> no environment", "JVMShutdownGuard -> running",
                                  "~JVMShutdownGuard", "~JavaGuard"}));
        FAULT_CHECK_MESSAGE(bindingText(readStatus()) == "bound, attempts 1, retry in 0 ns",
                            c.name);
        FAULT_CHECK_MESSAGE(registryEntry(c.channel) == c.entryWithoutEnvironment, c.name);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls(c.javaMethod) == callsBefore, c.name);

        c.call();
        const Trace trace = takeTrace();
        FAULT_CHECK_MESSAGE(!trace.empty() && trace.front() == kUserGuard + " -> env", c.name);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls(c.javaMethod) == callsBefore + 1, c.name);
        FAULT_CHECK_MESSAGE(registryEntry(c.channel) == c.entryAfterJava, c.name);
    }

    tavi_double::setJvmRunning(false);
    tavi_double::withoutEnvironmentForNextGuards(1);
    const BridgeStatus before = readStatus();
    publishNarrow();
    FAULT_EXPECT_TRACE(takeTrace(),
                       (Trace{kUserGuard + " -> no environment", "JVMShutdownGuard -> not running",
                              "~JVMShutdownGuard", "~JavaGuard"}));
    const BridgeStatus after = readStatus();
    SCENARIO_CHECK(bindingText(after) == "jvmDestroyed, attempts 1, retry in 0 ns");
    SCENARIO_CHECK(countsSince(before, after, BridgeOperation::publishNarrow) ==
                   "calls 1, noEnvironment 1");
    endScenario();
}

// The first calls find no environment. Each attempt gives up at its probe guard; calls between
// attempts make no host call at all; once the interval has passed the next call tries again, and
// the attempt that gets an environment binds the class, runs initialize once and registers the
// release once, which comes once at exit.
void buildWithoutEnvironment() {
    beginScenario(ReleaseAtExit::TheGlobal);
    MessageHandlerRegistry::getInstance();
    for (int failed = 1; failed <= 2; ++failed) {
        const BridgeStatus before = readStatus();
        tavi_double::withoutEnvironmentForNextGuards(1);
        JavaInterfaceToWeb::subscribe("news", &handlerA, true);
        FAULT_EXPECT_TRACE(takeTrace(), attemptWithoutEnvironment());
        const BridgeStatus after = readStatus();
        SCENARIO_CHECK(after.bindingAttempts == before.bindingAttempts + 1);
        SCENARIO_CHECK(countsSince(before, after, BridgeOperation::subscribe) ==
                       "calls 1, noEnvironment 1");
        SCENARIO_CHECK(registryEntry("news") == "none");
        expectNothingUntilRetry(kNoEnvironmentInterval, "noEnvironmentYet");
    }
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 0);
    SCENARIO_CHECK(bridgeExitRegistrations() == 0);

    JavaInterfaceToWeb::subscribe("news", &handlerA, true);
    FAULT_EXPECT_TRACE(takeTrace(), attempt(successfulBuild()) +
                                        Trace{
                                            kUserGuard + " -> env",
                                            kNothingPending,
                                            R"(dexoCreateStringNative("news") -> string#3)",
                                            "CallStaticVoidMethod(global#2, subscribe, "
                                            "string#3, true)",
                                            "ExceptionOccurred -> null",
                                            "DeleteLocalRef(string#3)",
                                            "~JavaGuard",
                                        });
    SCENARIO_CHECK(registryEntry("news") == "handler A, true");
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    SCENARIO_CHECK(bridgeExitRegistrations() == 1);
    SCENARIO_CHECK(bindingText(readStatus()) == "bound, attempts 3, retry in 0 ns");
    // Bound, the clock no longer matters: the next call, at the same moment, reaches Java.
    JavaInterfaceToWeb::publish("news", "m", "x");
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == 1);
    takeTrace();
    endScenario();
}

// The class is not found: nothing is called with a null class, the lookup's error is cleared at
// the end of the attempt (the status shows it), and no facade call reaches Java until the longer
// interval has passed; then the class is looked for again. After two such attempts the third finds
// it: initialize runs once, and the release is registered and made once.
void classNotFound() {
    beginScenario(ReleaseAtExit::TheGlobal);
    const Trace failedAttempt =
        attempt(Trace{
                    kMainGuard + " -> env",
                    kNothingPending,
                    kFindClass + " -> null, java.lang.NoClassDefFoundError pending",
                    R"(logHelper("NewGlobalRef", null))",
                    "ExceptionOccurred -> throwable#1",
                } +
                readThrowableText("throwable#1", "class#2", "string#3",
                                  "java.lang.NoClassDefFoundError: "
                                  "com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub") +
                Trace{"~JavaGuard"});
    for (int failed = 1; failed <= 2; ++failed) {
        const BridgeStatus before = readStatus();
        tavi_double::nextClassNotFound();
        JavaInterfaceToWeb::publish("news", "m", "x");
        FAULT_EXPECT_TRACE(takeTrace(), failedAttempt);
        const BridgeStatus after = readStatus();
        SCENARIO_CHECK(countsSince(before, after, BridgeOperation::publishNarrow) ==
                       "calls 1, noBinding 1");
        SCENARIO_CHECK(clearedText(after) ==
                       "#" + std::to_string(failed) +
                           R"( build "" "java.lang.NoClassDefFoundError: )"
                           R"(com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub")");
        expectNothingUntilRetry(kClassNotFoundInterval, "classNotFound");
    }
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 0);
    SCENARIO_CHECK(bridgeExitRegistrations() == 0);
    buildWithPublish();
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    SCENARIO_CHECK(bindingText(readStatus()) == "bound, attempts 3, retry in 0 ns");
    endScenario();
}

// The JVM is said not to run when the global reference would be made: no global reference, the
// found class is still deleted, and no facade call reaches Java; the attempt counts as one that
// found no class. Once the JVM runs and the interval has passed, the class is bound.
void jvmNotRunning() {
    beginScenario(ReleaseAtExit::TheGlobal);
    tavi_double::setJvmRunning(false);
    JavaInterfaceToWeb::publish("news", "m", "x");
    FAULT_EXPECT_TRACE(takeTrace(), attempt(Trace{
                                        kMainGuard + " -> env",
                                        kNothingPending,
                                        kFindClass + " -> class#1",
                                        R"(logHelper("NewGlobalRef", class#1))",
                                        "JVMShutdownGuard -> not running",
                                        "~JVMShutdownGuard",
                                        "DeleteLocalRef(class#1)",
                                        "ExceptionOccurred -> null",
                                        "~JavaGuard",
                                    }));
    tavi_double::setJvmRunning(true);
    expectNothingUntilRetry(kClassNotFoundInterval, "classNotFound");
    buildWithPublish();
    SCENARIO_CHECK(bindingText(readStatus()) == "bound, attempts 2, retry in 0 ns");
    endScenario();
}

// NewGlobalRef raises: the exception is described (which clears it), the handle holds null, and
// nothing is called with that null class. The failed attempt gives the handle up as soon as its
// guards have closed, so its deleter gets the null then, not at exit; the next attempt, after the
// interval, binds the class, and only its global reference is released at exit.
void newGlobalRefRaises() {
    beginScenario(ReleaseAtExit::TheGlobal);
    expectReleasesWhileRunning(1);
    tavi_double::nextNewGlobalRefRaises();
    JavaInterfaceToWeb::publish("news", "m", "x");
    FAULT_EXPECT_TRACE(takeTrace(),
                       attempt(Trace{
                           kMainGuard + " -> env",
                           kNothingPending,
                           kFindClass + " -> class#1",
                           R"(logHelper("NewGlobalRef", class#1))",
                           "JVMShutdownGuard -> running",
                           "NewGlobalRef(class#1) -> null, java.lang.OutOfMemoryError pending",
                           "ExceptionCheck -> true",
                           "ExceptionDescribe",
                           "~JVMShutdownGuard",
                           "DeleteLocalRef(class#1)",
                           "ExceptionOccurred -> null",
                           "~JavaGuard",
                       }) + Trace{"safeGlobalRefDelete(null)"});
    SCENARIO_CHECK(tavi_double::releaseCalls() == 1);
    SCENARIO_CHECK(tavi_double::lastReleased() == nullptr);
    expectNothingUntilRetry(kClassNotFoundInterval, "classNotFound");
    buildWithPublish();
    SCENARIO_CHECK(tavi_double::releaseCalls() == 1);
    SCENARIO_CHECK(bindingText(readStatus()) == "bound, attempts 2, retry in 0 ns");
    endScenario();
}

// No attempt ever binds the class: no release is registered, and nothing is released at exit,
// also after an attempt whose handle held the null of a failed NewGlobalRef (given up then).
void neverBound() {
    beginScenario(ReleaseAtExit::None);
    expectReleasesWhileRunning(1);
    tavi_double::nextNewGlobalRefRaises();
    publishNarrow();
    advanceClock(kClassNotFoundInterval);
    tavi_double::nextClassNotFound();
    publishNarrow();
    advanceClock(kClassNotFoundInterval);
    tavi_double::withoutEnvironmentForNextGuards(1);
    publishNarrow();
    takeTrace();
    SCENARIO_CHECK(bindingText(readStatus()) ==
                   "noEnvironmentYet, attempts 3, retry in 10000000 ns");
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 0);
    endScenario();
}

// The service's methods are missing: the lookups after the first failed one run with its error
// pending, which is cleared at the end of the build. The class stays bound, the status says which
// methods are missing, no facade call reaches Java, and no later call builds again.
void methodsNotFound() {
    beginScenario(ReleaseAtExit::TheGlobal);
    for (const char* method : {"publish", "subscribe", "unsubscribe"}) {
        tavi_double::setStaticMethodMissing(method);
    }
    JavaInterfaceToWeb::publish("news", "m", "x");
    Trace build = successfulBuild();
    build.resize(11);
    FAULT_EXPECT_TRACE(takeTrace(),
                       attempt(build +
                               Trace{
                                   "dexoGetStaticMethod(global#2, " + kPublishLookup +
                                       ") -> null, java.lang.NoSuchMethodError pending",
                                   "dexoGetStaticMethod(global#2, " + kSubscribeLookup +
                                       ") with exception pending -> null",
                                   "dexoGetStaticMethod(global#2, " + kUnsubscribeLookup +
                                       ") with exception pending -> null",
                                   "ExceptionOccurred -> throwable#3",
                               } +
                               readThrowableText("throwable#3", "class#4", "string#5",
                                                 "java.lang.NoSuchMethodError: publish") +
                               Trace{"~JavaGuard"}));
    const std::string bound =
        "boundMethodMissing, missing publish subscribe unsubscribe, attempts 1, retry in 0 ns";
    SCENARIO_CHECK(bindingText(readStatus()) == bound);
    SCENARIO_CHECK(clearedText(readStatus()) ==
                   R"(#1 build "" "java.lang.NoSuchMethodError: publish")");
    expectCallsDoNothing("noBinding");
    advanceClock(2 * kClassNotFoundInterval);
    expectCallsDoNothing("noBinding");
    SCENARIO_CHECK(bindingText(readStatus()) == bound);
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    endScenario();
}

// initialize is missing: it is not called with the null ID, and its lookup's error is cleared by
// the end of the build. The class stays bound, the status says initialize is missing, and the
// other methods are called. Whether the other lookups still run is left open.
void initializeNotFound() {
    beginScenario(ReleaseAtExit::TheGlobal);
    tavi_double::setStaticMethodMissing("initialize");
    JavaInterfaceToWeb::publish("news", "m", "x");
    const Trace trace = takeTrace();
    FAULT_CHECK_MESSAGE(countContaining(trace, "CallStaticVoidMethod(global#2, initialize") == 0,
                        "\n" + show(trace));
    FAULT_CHECK_MESSAGE(countContaining(trace, "~JavaGuard with") == 0, "\n" + show(trace));
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 0);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == 1);
    SCENARIO_CHECK(bindingText(readStatus()) ==
                   "boundMethodMissing, missing initialize, attempts 1, retry in 0 ns");
    // Not tried again, however long it waits.
    advanceClock(2 * kClassNotFoundInterval);
    JavaInterfaceToWeb::publish("news", "m", "x");
    FAULT_CHECK_MESSAGE(countContaining(takeTrace(), kMainGuard) == 0, "built again");
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == 2);
    SCENARIO_CHECK(readStatus().bindingAttempts == 1);
    endScenario();
}

// Java exceptions after the static calls: cleared through the throwable's text after publish and
// unsubscribe, however reading the text fails; left pending after subscribe.
void javaExceptions() {
    beginScenario(ReleaseAtExit::TheGlobal);
    buildWithPublish();
    observeRegistry("news");

    // The whole path of a readable exception after publish.
    tavi_double::raiseAfterNextStaticCall("publish");
    JavaInterfaceToWeb::publish("news", "m", "x");
    FAULT_EXPECT_TRACE(
        takeTrace(),
        Trace{
            kUserGuard + " -> env",
            kNothingPending,
            R"(dexoCreateStringNative("news") -> string#1)",
            R"(dexoCreateStringNative("m") -> string#2)",
            R"(dexoCreateStringNative("x") -> string#3)",
            "CallStaticVoidMethod(global#4, publish, string#1, string#2, string#3) raises "
            "java.lang.IllegalStateException",
            "ExceptionOccurred -> throwable#5",
        } +
            readThrowableText("throwable#5", "class#6", "string#7",
                              "java.lang.IllegalStateException: programmed failure of publish") +
            Trace{
                "DeleteLocalRef(string#1)",
                "DeleteLocalRef(string#2)",
                "DeleteLocalRef(string#3)",
                "~JavaGuard",
            });
    // The status keeps it as the last exception the bridge cleared.
    SCENARIO_CHECK(clearedText(readStatus()) ==
                   R"(#1 publishNarrow "news" )"
                   R"("java.lang.IllegalStateException: programmed failure of publish")");

    // ... and after unsubscribe, which still removes the entry once its string is deleted.
    JavaInterfaceToWeb::subscribe("news", &handlerA, false);
    takeTrace();
    tavi_double::raiseAfterNextStaticCall("unsubscribe");
    JavaInterfaceToWeb::unsubscribe("news");
    const std::string entry = "note: registry news: handler A, false";
    Trace reading = readThrowableText("throwable#3", "class#4", "string#5",
                                      "java.lang.IllegalStateException: programmed failure of "
                                      "unsubscribe");
    Trace readingWithNotes;
    for (const std::string& line : reading) {
        readingWithNotes.push_back(line);
        if (line.rfind("DeleteLocalRef", 0) == 0) {
            readingWithNotes.push_back(entry);
        }
    }
    FAULT_EXPECT_TRACE(takeTrace(),
                       Trace{
                           kUserGuard + " -> env",
                           kNothingPending,
                           R"(dexoCreateStringNative("news") -> string#1)",
                           "CallStaticVoidMethod(global#2, unsubscribe, string#1, "
                           "false) raises java.lang.IllegalStateException",
                           "ExceptionOccurred -> throwable#3",
                       } + readingWithNotes +
                           Trace{
                               "DeleteLocalRef(string#1)",
                               entry,
                               "~JavaGuard",
                               "note: registry news: none",
                           });
    SCENARIO_CHECK(clearedText(readStatus()) ==
                   R"(#2 unsubscribe "news" )"
                   R"("java.lang.IllegalStateException: programmed failure of unsubscribe")");

    // Reading the text fails in each way, after each operation that clears: the exception is
    // cleared all the same, nothing stays pending, and every reference is given back.
    struct Operation {
        const char* javaMethod;
        // As the status names it.
        const char* name;
        std::function<void()> call;
    };
    const Operation operations[] = {
        {"publish", "publishNarrow", publishNarrow},
        {"publish", "publishUtf16", publishUtf16},
        {"unsubscribe", "unsubscribe",
         [] {
             JavaInterfaceToWeb::subscribe("news", &handlerA, true);
             takeTrace();
             JavaInterfaceToWeb::unsubscribe("news");
         }},
    };
    struct Failure {
        const char* name;
        ThrowableText text;
        // The line that shows the failure.
        const char* failureLine;
    };
    const Failure failures[] = {
        {"toString throws", ThrowableText::ToStringThrows,
         "toString) -> null, java.lang.RuntimeException pending"},
        {"toString gives null", ThrowableText::ToStringNull, "toString) -> null"},
        {"characters unavailable", ThrowableText::CharsUnavailable,
         "isCopy=null) -> null, java.lang.OutOfMemoryError pending"},
    };
    for (const Operation& operation : operations) {
        for (const Failure& failure : failures) {
            const std::uint64_t sequence = readStatus().lastClearedException.sequence;
            tavi_double::raiseAfterNextStaticCall(operation.javaMethod, failure.text);
            operation.call();
            const Trace trace = takeTrace();
            const std::string context = std::string(failure.name) + "\n" + show(trace);
            FAULT_CHECK_MESSAGE(countContaining(trace, failure.failureLine) == 1, context);
            FAULT_EXPECT_IN_ORDER(trace, (Trace{
                                             "ExceptionOccurred -> throwable#",
                                             "ExceptionClear",
                                             "GetObjectClass(throwable#",
                                             "GetMethodID(class#",
                                             "CallObjectMethod(throwable#",
                                             "~JavaGuard",
                                         }));
            // Cleared, whatever the reading met; characters that were never had are not given
            // back. The double also saw every local reference deleted before the guard closed.
            FAULT_CHECK_MESSAGE(countContaining(trace, "~JavaGuard with") == 0, context);
            FAULT_CHECK_MESSAGE(countContaining(trace, "ReleaseStringUTFChars") == 0, context);
            FAULT_CHECK_MESSAGE(registryEntry("news") == "none", context);
            // Recorded all the same, with an empty text.
            FAULT_CHECK_MESSAGE(clearedText(readStatus()) == "#" + std::to_string(sequence + 1) +
                                                                 " " + operation.name +
                                                                 R"( "news" "")",
                                clearedText(readStatus()) + "\n" + context);
            expectNoViolation(failure.name);
        }
    }

    // After subscribe the exception only keeps the handler from being recorded: it is neither
    // read nor cleared (so not recorded as cleared), and it is still pending when the guard
    // closes.
    const BridgeStatus beforeSubscribe = readStatus();
    tavi_double::raiseAfterNextStaticCall("subscribe");
    JavaInterfaceToWeb::subscribe("news", &handlerA, true);
    const BridgeStatus afterSubscribe = readStatus();
    SCENARIO_CHECK(countsSince(beforeSubscribe, afterSubscribe, BridgeOperation::subscribe) ==
                   "calls 1, reachedJava 1, javaExceptions 1");
    SCENARIO_CHECK(clearedText(afterSubscribe) == clearedText(beforeSubscribe));
    FAULT_EXPECT_TRACE(takeTrace(), (Trace{
                                        kUserGuard + " -> env",
                                        kNothingPending,
                                        R"(dexoCreateStringNative("news") -> string#1)",
                                        "CallStaticVoidMethod(global#2, subscribe, string#1, "
                                        "true) raises java.lang.IllegalStateException",
                                        "ExceptionOccurred -> throwable#3",
                                        "DeleteLocalRef(throwable#3)",
                                        "note: registry news: none",
                                        "DeleteLocalRef(string#1)",
                                        "note: registry news: none",
                                        "~JavaGuard with java.lang.IllegalStateException pending",
                                        "note: registry news: none",
                                    }));
    // The next subscribe calls Java again.
    JavaInterfaceToWeb::subscribe("news", &handlerA, true);
    takeTrace();
    SCENARIO_CHECK(registryEntry("news") == "handler A, true");
    endScenario();
}

// A C++ exception of the host passes through the facade unchanged; on its way the strings made
// are deleted and the guard is closed, and the facade's lock is free. The registry is unchanged,
// except after unsubscribe's Java call: from just before it the channel is given up, so its entry
// goes whatever the call does.
void hostExceptions() {
    beginScenario(ReleaseAtExit::TheGlobal);
    buildWithPublish();

    struct Case {
        const char* name;
        HostCall call;
        int nth;
        std::function<void()> operation;
        // What the registry holds for "kept" afterwards.
        const char* kept;
    };
    const auto subscribeFresh = [] { JavaInterfaceToWeb::subscribe("fresh", &handlerB, true); };
    const auto unsubscribeKept = [] { JavaInterfaceToWeb::unsubscribe("kept"); };
    const char* const kKept = "handler A, true";
    const Case cases[] = {
        {"publish, guard", HostCall::JavaGuard, 1, publishNarrow, kKept},
        {"publish, channel", HostCall::CreateStringNative, 1, publishNarrow, kKept},
        {"publish, message", HostCall::CreateStringNative, 2, publishNarrow, kKept},
        {"publish, third text", HostCall::CreateStringNative, 3, publishNarrow, kKept},
        {"publish, call", HostCall::CallStaticVoidMethod, 1, publishNarrow, kKept},
        {"UTF-16 publish, guard", HostCall::JavaGuard, 1, publishUtf16, kKept},
        {"UTF-16 publish, channel", HostCall::CreateStringNative, 1, publishUtf16, kKept},
        {"UTF-16 publish, message", HostCall::CreateStringFromUString, 1, publishUtf16, kKept},
        {"UTF-16 publish, third text", HostCall::CreateStringNative, 2, publishUtf16, kKept},
        {"UTF-16 publish, call", HostCall::CallStaticVoidMethod, 1, publishUtf16, kKept},
        {"subscribe, guard", HostCall::JavaGuard, 1, subscribeFresh, kKept},
        {"subscribe, channel", HostCall::CreateStringNative, 1, subscribeFresh, kKept},
        {"subscribe, call", HostCall::CallStaticVoidMethod, 1, subscribeFresh, kKept},
        {"unsubscribe, guard", HostCall::JavaGuard, 1, unsubscribeKept, kKept},
        {"unsubscribe, channel", HostCall::CreateStringNative, 1, unsubscribeKept, kKept},
        {"unsubscribe, call", HostCall::CallStaticVoidMethod, 1, unsubscribeKept, "none"},
    };
    for (const Case& c : cases) {
        // Subscribed for the unsubscribe cases; later calls find it subscribed and return at once.
        subscribeKept();
        tavi_double::throwFromHost(c.call, c.nth);
        bool thrown = false;
        try {
            c.operation();
        } catch (const std::runtime_error& error) {
            thrown = true;
            const char* const failed =
                c.call == HostCall::CreateStringNative        ? "dexoCreateStringNative"
                : c.call == HostCall::CreateStringFromUString ? "dexoCreateStringFromUString"
                : c.call == HostCall::JavaGuard               ? "JavaGuard"
                                                              : "CallStaticVoidMethod";
            FAULT_CHECK_MESSAGE(error.what() == std::string("programmed failure of ") + failed,
                                c.name);
        }
        FAULT_CHECK_MESSAGE(thrown, c.name);
        const Trace trace = takeTrace();
        const std::string context = std::string(c.name) + "\n" + show(trace);
        if (c.call == HostCall::JavaGuard) {
            FAULT_CHECK_MESSAGE(trace == Trace{kUserGuard + " throws std::runtime_error"}, context);
        } else {
            FAULT_CHECK_MESSAGE(!trace.empty() && trace.front() == kUserGuard + " -> env", context);
            FAULT_CHECK_MESSAGE(trace.back() == "~JavaGuard", context);
            FAULT_CHECK_MESSAGE(countContaining(trace, " throws std::runtime_error") == 1, context);
        }
        // Every string made before the failure, and nothing else, is deleted before the guard
        // closes.
        std::set<std::string> made;
        std::set<std::string> deleted;
        for (const std::string& line : trace) {
            const std::size_t arrow = line.find(") -> string#");
            if (line.rfind("dexoCreateString", 0) == 0 && arrow != std::string::npos) {
                made.insert(line.substr(arrow + 5));
            }
            if (line.rfind("DeleteLocalRef(", 0) == 0) {
                deleted.insert(line.substr(15, line.size() - 16));
            }
        }
        FAULT_CHECK_MESSAGE(made == deleted, context);
        FAULT_CHECK_MESSAGE(registryEntry("kept") == c.kept, context);
        FAULT_CHECK_MESSAGE(
            entryText(MessageHandlerRegistry::getInstance()->copyChannelHandler("kept")) == c.kept,
            context);
        FAULT_CHECK_MESSAGE(registryEntry("fresh") == "none", context);
        expectNoViolation(c.name);
    }

    // A lock left held by an exception would keep another thread out for good.
    auto other = std::async(std::launch::async, [] {
        JavaInterfaceToWeb::subscribe("other", &handlerB, false);
        JavaInterfaceToWeb::unsubscribe("other");
    });
    FAULT_CHECK_MESSAGE(other.wait_for(std::chrono::seconds(20)) == std::future_status::ready,
                        "subscribe on another thread did not get the facade's lock");
    other.get();
    takeTrace();
    endScenario();
}

// The host cannot make a Java string and leaves an OutOfMemoryError pending: nothing is called
// with the exception pending or with the missing string, publish and unsubscribe clear it, and
// subscribe records nothing. What unsubscribe then does with the entry is left open.
void stringCreationFails() {
    beginScenario(ReleaseAtExit::TheGlobal);
    buildWithPublish();

    // What the status records of an OutOfMemoryError that the bridge cleared: the operation, the
    // channel, and the error's text, which names the string that could not be made.
    const auto cleared = [](const char* operation, const char* channel, const std::string& made) {
        return std::string(operation) + " \"" + channel +
               "\" \"java.lang.OutOfMemoryError: programmed failure of " + made + "\"";
    };
    std::string utf16Message = "u\"";
    for (int i = 0; i < 40; ++i) {
        utf16Message += "\\u00E9";
    }
    utf16Message += "\"";
    struct Case {
        const char* name;
        HostCall call;
        int nth;
        const char* javaMethod;
        BridgeOperation operation;
        std::function<void()> run;
        // What the status records afterwards as the last cleared exception, without its sequence;
        // empty when the bridge leaves the error pending (subscribe) and so records nothing.
        std::string recorded;
    };
    const Case cases[] = {
        {"publish, channel", HostCall::CreateStringNative, 1, "publish",
         BridgeOperation::publishNarrow, publishNarrow,
         cleared("publishNarrow", "news", R"("news")")},
        {"publish, message", HostCall::CreateStringNative, 2, "publish",
         BridgeOperation::publishNarrow, publishNarrow, cleared("publishNarrow", "news", R"("m")")},
        {"publish, third text", HostCall::CreateStringNative, 3, "publish",
         BridgeOperation::publishNarrow, publishNarrow, cleared("publishNarrow", "news", R"("x")")},
        {"UTF-16 publish, message", HostCall::CreateStringFromUString, 1, "publish",
         BridgeOperation::publishUtf16, publishUtf16,
         cleared("publishUtf16", "news", utf16Message)},
        {"UTF-16 publish, third text", HostCall::CreateStringNative, 2, "publish",
         BridgeOperation::publishUtf16, publishUtf16, cleared("publishUtf16", "news", R"("x")")},
        {"subscribe", HostCall::CreateStringNative, 1, "subscribe", BridgeOperation::subscribe,
         [] { JavaInterfaceToWeb::subscribe("fresh", &handlerB, true); }, ""},
        {"unsubscribe", HostCall::CreateStringNative, 1, "unsubscribe",
         BridgeOperation::unsubscribe, [] { JavaInterfaceToWeb::unsubscribe("kept"); },
         cleared("unsubscribe", "kept", R"("kept")")},
    };
    for (const Case& c : cases) {
        subscribeKept();
        const long callsBefore = tavi_double::staticCalls(c.javaMethod);
        const BridgeStatus before = readStatus();
        tavi_double::failStringCreation(c.call, c.nth);
        c.run();
        const BridgeStatus after = readStatus();
        const Trace trace = takeTrace();
        const std::string context = std::string(c.name) + "\n" + show(trace);
        FAULT_CHECK_MESSAGE(countsSince(before, after, c.operation) == "calls 1, noJavaString 1",
                            context);
        const std::uint64_t sequence = before.lastClearedException.sequence;
        if (c.recorded.empty()) {
            FAULT_CHECK_MESSAGE(after.lastClearedException.sequence == sequence, context);
        } else {
            FAULT_CHECK_MESSAGE(clearedText(after) ==
                                    "#" + std::to_string(sequence + 1) + " " + c.recorded,
                                clearedText(after) + "\n" + context);
        }
        FAULT_CHECK_MESSAGE(
            countContaining(trace, "-> null, java.lang.OutOfMemoryError pending") == 1, context);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls(c.javaMethod) == callsBefore, context);
        if (c.javaMethod == std::string("subscribe")) {
            FAULT_CHECK_MESSAGE(registryEntry("fresh") == "none", context);
        } else {
            FAULT_CHECK_MESSAGE(countContaining(trace, "~JavaGuard with") == 0, context);
        }
        // The double also saw every string that was made deleted before the guard closed.
        expectNoViolation(c.name);
    }
    endScenario();
}

// The caller's own Java exception is pending when facade calls start, the first one (which builds
// the binding) included: each call works as if none were pending, makes no JNI call but the
// exception functions while it is, and leaves that very exception pending. The thread's own guard
// stands for the Java frames of a thread that the application attached.
void callerExceptionAtEntry() {
    beginScenario(ReleaseAtExit::TheGlobal);
    MessageHandlerRegistry::getInstance();
    tavi::JavaGuard application("application thread");
    JNIEnv* env = application.env();
    SCENARIO_CHECK(env != nullptr);

    struct Case {
        const char* name;
        const char* javaMethod;
        std::function<void()> call;
        const char* channel;
        const char* entryAfterwards;
    };
    const Case cases[] = {
        {"first call, publish", "publish", publishNarrow, "news", "none"},
        {"publish UTF-16", "publish", publishUtf16, "news", "none"},
        {"subscribe", "subscribe", [] { JavaInterfaceToWeb::subscribe("fresh", &handlerB, true); },
         "fresh", "handler B, true"},
        {"unsubscribe", "unsubscribe", [] { JavaInterfaceToWeb::unsubscribe("fresh"); }, "fresh",
         "none"},
    };
    for (const Case& c : cases) {
        const long callsBefore = tavi_double::staticCalls(c.javaMethod);
        tavi_double::raisePendingException(std::string("the caller's exception before ") + c.name);
        const void* callers = tavi_double::pendingException();
        c.call();
        const Trace trace = takeTrace();
        const std::string context = std::string(c.name) + "\n" + show(trace);
        FAULT_CHECK_MESSAGE(tavi_double::pendingException() == callers, context);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls(c.javaMethod) == callsBefore + 1, context);
        FAULT_CHECK_MESSAGE(registryEntry(c.channel) == c.entryAfterwards, context);
        expectNoViolation(c.name);
        env->ExceptionClear();
    }
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);

    // A subscribe that raises leaves its exception pending; the next subscribe, of another
    // channel, finds it pending, is recorded, and leaves that same exception pending; its
    // unsubscribe reaches Java later.
    const long subscribesBefore = tavi_double::staticCalls("subscribe");
    tavi_double::raiseAfterNextStaticCall("subscribe");
    JavaInterfaceToWeb::subscribe("bad", &handlerA, true);
    const void* raised = tavi_double::pendingException();
    SCENARIO_CHECK(raised != nullptr);
    JavaInterfaceToWeb::subscribe("good", &handlerB, false);
    SCENARIO_CHECK(tavi_double::pendingException() == raised);
    SCENARIO_CHECK(tavi_double::staticCalls("subscribe") == subscribesBefore + 2);
    SCENARIO_CHECK(registryEntry("bad") == "none");
    SCENARIO_CHECK(registryEntry("good") == "handler B, false");
    env->ExceptionClear();
    const long unsubscribesBefore = tavi_double::staticCalls("unsubscribe");
    JavaInterfaceToWeb::unsubscribe("good");
    SCENARIO_CHECK(tavi_double::staticCalls("unsubscribe") == unsubscribesBefore + 1);
    SCENARIO_CHECK(registryEntry("good") == "none");
    takeTrace();
    endScenario();
}

// unsubscribe cannot make the channel's Java string (OutOfMemoryError): Java is not told, so the
// entry stays, and the error is cleared; a later unsubscribe succeeds.
void unsubscribeWithoutString() {
    beginScenario(ReleaseAtExit::TheGlobal);
    buildWithPublish();
    subscribeKept();
    const long callsBefore = tavi_double::staticCalls("unsubscribe");

    tavi_double::failStringCreation(HostCall::CreateStringNative);
    JavaInterfaceToWeb::unsubscribe("kept");
    Trace trace = takeTrace();
    FAULT_CHECK_MESSAGE(countContaining(trace, "-> null, java.lang.OutOfMemoryError pending") == 1,
                        show(trace));
    FAULT_CHECK_MESSAGE(countContaining(trace, "~JavaGuard with") == 0, show(trace));
    SCENARIO_CHECK(tavi_double::staticCalls("unsubscribe") == callsBefore);
    SCENARIO_CHECK(registryEntry("kept") == "handler A, true");

    // On a thread attached by the application, nothing is left pending for its Java frames.
    {
        tavi::JavaGuard application("application thread");
        tavi_double::failStringCreation(HostCall::CreateStringNative);
        JavaInterfaceToWeb::unsubscribe("kept");
        SCENARIO_CHECK(tavi_double::pendingException() == nullptr);
    }
    trace = takeTrace();
    FAULT_CHECK_MESSAGE(countContaining(trace, "-> null, java.lang.OutOfMemoryError pending") == 1,
                        show(trace));
    SCENARIO_CHECK(tavi_double::staticCalls("unsubscribe") == callsBefore);
    SCENARIO_CHECK(registryEntry("kept") == "handler A, true");

    JavaInterfaceToWeb::unsubscribe("kept");
    trace = takeTrace();
    FAULT_CHECK_MESSAGE(countContaining(trace, "CallStaticVoidMethod(global#2, unsubscribe, "
                                               "string#1, true)") == 1,
                        show(trace));
    SCENARIO_CHECK(tavi_double::staticCalls("unsubscribe") == callsBefore + 1);
    SCENARIO_CHECK(registryEntry("kept") == "none");
    SCENARIO_CHECK(tavi_double::javaSubscriptions().empty());
    const std::vector<std::string> java = tavi_double::javaInconsistencies();
    FAULT_CHECK_MESSAGE(java.empty(), java.empty() ? "" : java.front());
    endScenario();
}

// unsubscribe hides the handler from lookups before it tells Java. From inside the Java
// unsubscribe (where the service's own code runs) copyChannelHandler finds nothing although the
// entry is still there, and facade calls of the channel from there do nothing; afterwards the
// entry is gone, also when Java raised. Inside a Java publish of the channel just before, the
// same lookup finds the handler. Only a subscribe that was under way first records its handler
// after the unsubscribe.
void unsubscribeHidesHandler() {
    beginScenario(ReleaseAtExit::TheGlobal);
    buildWithPublish();
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    tavi_double::setObserver([registry](const tavi_double::ObservedCall& call) -> std::string {
        if (call.event != "CallStaticVoidMethod" || call.channel != "news" ||
            (call.method != "publish" && call.method != "unsubscribe")) {
            return "";
        }
        std::string note = "inside Java " + call.method + ": lookup finds " +
                           entryText(registry->copyChannelHandler("news")) + ", entry holds " +
                           registryEntry("news");
        if (call.method == "unsubscribe") {
            JavaInterfaceToWeb::subscribe("news", &handlerB, false);
            JavaInterfaceToWeb::unsubscribe("news");
            note += "; after subscribe and unsubscribe from there: " + registryEntry("news");
        }
        return note;
    });
    const std::string insidePublish =
        "note: inside Java publish: lookup finds handler A, true, entry holds handler A, true";
    const std::string insideUnsubscribe =
        "note: inside Java unsubscribe: lookup finds none, entry holds handler A, true; after "
        "subscribe and unsubscribe from there: handler A, true";

    struct Case {
        const char* name;
        bool javaRaises;
        const char* unsubscribeCounts;
    };
    // Java raising is last: the double's Java side then still holds the channel.
    const Case cases[] = {
        {"Java returns", false, "calls 2, reachedJava 1, channelUnderWay 1"},
        {"Java raises", true, "calls 2, reachedJava 1, javaExceptions 1, channelUnderWay 1"},
    };
    for (const Case& c : cases) {
        JavaInterfaceToWeb::subscribe("news", &handlerA, true);
        takeTrace();
        const long subscribes = tavi_double::staticCalls("subscribe");
        const long unsubscribes = tavi_double::staticCalls("unsubscribe");
        const BridgeStatus before = readStatus();
        publishNarrow();
        if (c.javaRaises) {
            tavi_double::raiseAfterNextStaticCall("unsubscribe");
        }
        JavaInterfaceToWeb::unsubscribe("news");
        const BridgeStatus after = readStatus();
        const Trace trace = takeTrace();
        const std::string context = std::string(c.name) + "\n" + show(trace);
        FAULT_CHECK_MESSAGE(countContaining(trace, insidePublish) == 1, context);
        // The note follows the Java call at once: the calls from inside made no host call.
        std::size_t call = 0;
        while (call < trace.size() && (trace[call].rfind("CallStaticVoidMethod(", 0) != 0 ||
                                       trace[call].find(", unsubscribe, ") == std::string::npos)) {
            ++call;
        }
        FAULT_CHECK_MESSAGE(call + 1 < trace.size() && trace[call + 1] == insideUnsubscribe,
                            context);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls("subscribe") == subscribes, context);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls("unsubscribe") == unsubscribes + 1, context);
        FAULT_CHECK_MESSAGE(registryEntry("news") == "none", context);
        FAULT_CHECK_MESSAGE(entryText(registry->copyChannelHandler("news")) == "none", context);
        FAULT_CHECK_MESSAGE(countsSince(before, after, BridgeOperation::subscribe) ==
                                "calls 1, channelUnderWay 1",
                            context);
        const std::string counts = countsSince(before, after, BridgeOperation::unsubscribe);
        FAULT_CHECK_MESSAGE(counts == c.unsubscribeCounts, counts + "\n" + context);
        if (!c.javaRaises) {
            FAULT_CHECK_MESSAGE(tavi_double::javaSubscriptions().empty(), context);
        }
        expectNoViolation(c.name);
    }

    // The one exception: a subscribe already under way when an unsubscribe of its channel starts
    // (here from inside the Java subscribe) records its handler afterwards; the unsubscribe, which
    // finds no handler yet, does nothing.
    tavi_double::setObserver([](const tavi_double::ObservedCall& call) -> std::string {
        if (call.event == "CallStaticVoidMethod" && call.method == "subscribe") {
            JavaInterfaceToWeb::unsubscribe(call.channel);
        }
        return "";
    });
    const long unsubscribes = tavi_double::staticCalls("unsubscribe");
    const BridgeStatus before = readStatus();
    JavaInterfaceToWeb::subscribe("late", &handlerA, true);
    tavi_double::setObserver(nullptr);
    takeTrace();
    SCENARIO_CHECK(countsSince(before, readStatus(), BridgeOperation::unsubscribe) ==
                   "calls 1, channelState 1");
    SCENARIO_CHECK(tavi_double::staticCalls("unsubscribe") == unsubscribes);
    SCENARIO_CHECK(entryText(registry->copyChannelHandler("late")) == "handler A, true");
    endScenario();
}

// Reading the text of the exception that Java's unsubscribe or publish raised runs out of memory,
// after Java was told: std::bad_alloc reaches the caller, the exception is counted all the same,
// the characters and every reference are given back and nothing stays pending. After unsubscribe
// the entry is removed all the same, so the channel can be subscribed again.
void textAllocationFails() {
    beginScenario(ReleaseAtExit::TheGlobal);
    buildWithPublish();
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    struct Case {
        const char* javaMethod;
        BridgeOperation operation;
        void (*call)();
        // The line of the Java call, the strings numbered as the trace shows them.
        const char* javaCall;
        // The local references of the call's strings, deleted in this order as the call unwinds.
        Trace stringsDeleted;
    };
    const Case cases[] = {
        {"unsubscribe",
         BridgeOperation::unsubscribe,
         [] {
             JavaInterfaceToWeb::subscribe("news", &handlerA, true);
             takeTrace();
             JavaInterfaceToWeb::unsubscribe("news");
         },
         "CallStaticVoidMethod(global#2, unsubscribe, string#1, true)",
         {"DeleteLocalRef(string#1)"}},
        {"publish",
         BridgeOperation::publishNarrow,
         publishNarrow,
         "CallStaticVoidMethod(global#4, publish, string#1, string#2, string#3)",
         {"DeleteLocalRef(string#3)", "DeleteLocalRef(string#2)", "DeleteLocalRef(string#1)"}},
    };
    for (const Case& c : cases) {
        const BridgeStatus before = readStatus();
        const long javaCalls = tavi_double::staticCalls(c.javaMethod);
        // The copy of the text is the first allocation after the double has handed out its
        // characters.
        tavi_double::setAfterCharsHook(&failNextAllocation);
        tavi_double::raiseAfterNextStaticCall(c.javaMethod);
        bool thrown = false;
        try {
            c.call();
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        tavi_double::setAfterCharsHook(nullptr);
        const BridgeStatus after = readStatus();
        const Trace trace = takeTrace();
        const std::string context = std::string(c.javaMethod) + "\n" + show(trace);
        FAULT_CHECK_MESSAGE(thrown, context);
        FAULT_EXPECT_IN_ORDER(
            trace,
            Trace{
                std::string(c.javaCall) + " raises java.lang.IllegalStateException",
                "ExceptionOccurred -> throwable#",
                "ExceptionClear",
                "GetStringUTFChars(string#",
                "ReleaseStringUTFChars(string#",
                "DeleteLocalRef(throwable#",
            } + c.stringsDeleted +
                Trace{"~JavaGuard"});
        FAULT_CHECK_MESSAGE(trace.back() == "~JavaGuard", context);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls(c.javaMethod) == javaCalls + 1, context);
        // Counted as raised by the call, although its text could not be read.
        FAULT_CHECK_MESSAGE(countsSince(before, after, c.operation) ==
                                "calls 1, reachedJava 1, javaExceptions 1",
                            countsSince(before, after, c.operation) + "\n" + context);
        // No entry at all: a lookup gets the registry's one empty entry.
        FAULT_CHECK_MESSAGE(&registry->getChannelHandler("news") ==
                                &registry->getChannelHandler("never recorded"),
                            context);
        FAULT_CHECK_MESSAGE(entryText(registry->copyChannelHandler("news")) == "none", context);
        expectNoViolation(c.javaMethod);
    }

    // The claim of unsubscribe went with the entry.
    JavaInterfaceToWeb::subscribe("news", &handlerB, false);
    takeTrace();
    SCENARIO_CHECK(tavi_double::staticCalls("subscribe") == 2);
    SCENARIO_CHECK(registryEntry("news") == "handler B, false");
    endScenario();
}

// A Java subscribe that raises on a channel whose entry exists already with a null handler leaves
// that very entry as it was, its flag included; an entry that subscribe made itself goes again.
void failedSubscribeKeepsEntry() {
    beginScenario(ReleaseAtExit::TheGlobal);
    buildWithPublish();
    MessageHandlerRegistry* registry = MessageHandlerRegistry::getInstance();
    const ChannelHandlerEntry* const noEntry = &registry->getChannelHandler("never recorded");
    struct Case {
        const char* channel;
        bool entryBefore;
        bool flagBefore;
    };
    const Case cases[] = {
        {"null handler, true", true, true},
        {"null handler, false", true, false},
        {"no entry", false, false},
    };
    for (const Case& c : cases) {
        if (c.entryBefore) {
            registry->addChannelHandler(c.channel, nullptr, c.flagBefore);
        }
        const ChannelHandlerEntry* const before = &registry->getChannelHandler(c.channel);
        const long subscribes = tavi_double::staticCalls("subscribe");
        tavi_double::raiseAfterNextStaticCall("subscribe");
        JavaInterfaceToWeb::subscribe(c.channel, &handlerA, !c.flagBefore);
        const Trace trace = takeTrace();
        const std::string context = std::string(c.channel) + "\n" + show(trace);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls("subscribe") == subscribes + 1, context);
        FAULT_CHECK_MESSAGE(
            countContaining(trace, "~JavaGuard with java.lang.IllegalStateException pending") == 1,
            context);
        const ChannelHandlerEntry& after = registry->getChannelHandler(c.channel);
        if (c.entryBefore) {
            FAULT_CHECK_MESSAGE(&after == before, context);
            FAULT_CHECK_MESSAGE(after.handler == nullptr, context);
            FAULT_CHECK_MESSAGE(after.subscriptionFlag == c.flagBefore, context);
        } else {
            FAULT_CHECK_MESSAGE(&after == noEntry, context);
        }
        const ChannelHandlerEntry copy = registry->copyChannelHandler(c.channel);
        FAULT_CHECK_MESSAGE(copy.handler == nullptr && copy.subscriptionFlag == c.flagBefore,
                            context);
        expectNoViolation(c.channel);
    }
    endScenario();
}

// The status after Java exceptions: the last exception the bridge cleared, with its operation,
// channel, text and sequence, each text cut at a character boundary when it does not fit; only
// exceptions that the bridge cleared count (subscribe's stay pending); and the calls by outcome.
void statusAfterFaults() {
    beginScenario(ReleaseAtExit::TheGlobal);
    const BridgeStatus initial = readStatus();
    SCENARIO_CHECK(bindingText(initial) == "notBuilt, attempts 0, retry in 0 ns");
    SCENARIO_CHECK(clearedText(initial) == "none");
    buildWithPublish();

    const std::string prefix = "java.lang.IllegalStateException: ";
    constexpr std::size_t kChannelRoom = sizeof(ClearedJavaException::channel) - 1;
    constexpr std::size_t kTextRoom = sizeof(ClearedJavaException::text) - 1;
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        const char* name;
        std::string channel;
        std::string message;
        std::string keptChannel;
        bool channelCut;
        std::string keptText;
        bool textCut;
    };
    const Case cases[] = {
        {"exactly full", std::string(kChannelRoom, 'c'),
         std::string(kTextRoom - prefix.size(), 'm'), std::string(kChannelRoom, 'c'), false,
         prefix + std::string(kTextRoom - prefix.size(), 'm'), false},
        {"one byte over", std::string(kChannelRoom + 1, 'c'),
         std::string(kTextRoom - prefix.size() + 1, 'm'), std::string(kChannelRoom, 'c'), true,
         prefix + std::string(kTextRoom - prefix.size(), 'm'), true},
        // The last byte that fits is inside a character: the whole character goes.
        {"character across the end", std::string(kChannelRoom - 1, 'c') + "\xC3\xA9" + "d",
         std::string(kTextRoom - prefix.size() - 1, 'm') + euro + "n",
         std::string(kChannelRoom - 1, 'c'), true,
         prefix + std::string(kTextRoom - prefix.size() - 1, 'm'), true},
        {"character at the end", std::string(kChannelRoom - 2, 'c') + "\xC3\xA9" + "d",
         std::string(kTextRoom - prefix.size() - 3, 'm') + euro + "n",
         std::string(kChannelRoom - 2, 'c') + "\xC3\xA9", true,
         prefix + std::string(kTextRoom - prefix.size() - 3, 'm') + euro, true},
    };
    const BridgeStatus beforeCases = readStatus();
    for (const Case& c : cases) {
        const std::uint64_t sequence = readStatus().lastClearedException.sequence;
        tavi_double::raiseAfterNextStaticCall("publish", ThrowableText::Readable, c.message);
        JavaInterfaceToWeb::publish(c.channel, "m", "x");
        takeTrace();
        const ClearedJavaException cleared = readStatus().lastClearedException;
        FAULT_CHECK_MESSAGE(cleared.sequence == sequence + 1, c.name);
        FAULT_CHECK_MESSAGE(cleared.operation == BridgeOperation::publishNarrow, c.name);
        FAULT_CHECK_MESSAGE(cleared.channel == c.keptChannel, c.name);
        FAULT_CHECK_MESSAGE(cleared.channelCut == c.channelCut, c.name);
        FAULT_CHECK_MESSAGE(cleared.text == c.keptText, c.name);
        FAULT_CHECK_MESSAGE(cleared.textCut == c.textCut, c.name);
    }
    const std::string publishes = "calls " + std::to_string(std::size(cases)) + ", reachedJava " +
                                  std::to_string(std::size(cases)) + ", javaExceptions " +
                                  std::to_string(std::size(cases));
    SCENARIO_CHECK(countsSince(beforeCases, readStatus(), BridgeOperation::publishNarrow) ==
                   publishes);

    // subscribe's exception is counted, not recorded; the next subscribe of the channel works, and
    // one from inside its Java call finds the channel under way. A second subscribe and an
    // unsubscribe of a channel without handler find it in the wrong state.
    const BridgeStatus beforeSubscribes = readStatus();
    tavi_double::raiseAfterNextStaticCall("subscribe");
    JavaInterfaceToWeb::subscribe("held", &handlerA, true);
    SCENARIO_CHECK(readStatus().lastClearedException.sequence ==
                   beforeSubscribes.lastClearedException.sequence);
    tavi_double::setObserver([](const tavi_double::ObservedCall& call) -> std::string {
        if (call.event == "CallStaticVoidMethod" && call.method == "subscribe") {
            JavaInterfaceToWeb::subscribe("held", &handlerB, false);
        }
        return "";
    });
    JavaInterfaceToWeb::subscribe("held", &handlerA, true);
    tavi_double::setObserver(nullptr);
    JavaInterfaceToWeb::subscribe("held", &handlerB, false);
    JavaInterfaceToWeb::unsubscribe("never held");
    const BridgeStatus afterSubscribes = readStatus();
    SCENARIO_CHECK(registryEntry("held") == "handler A, true");
    SCENARIO_CHECK(countsSince(beforeSubscribes, afterSubscribes, BridgeOperation::subscribe) ==
                   "calls 4, reachedJava 2, javaExceptions 1, channelState 1, channelUnderWay 1");
    SCENARIO_CHECK(countsSince(beforeSubscribes, afterSubscribes, BridgeOperation::unsubscribe) ==
                   "calls 1, channelState 1");

    // unsubscribe's and a UTF-16 publish's exceptions are recorded in turn, under their own names.
    tavi_double::raiseAfterNextStaticCall("unsubscribe", ThrowableText::ToStringNull);
    JavaInterfaceToWeb::unsubscribe("held");
    const std::uint64_t sequence = beforeSubscribes.lastClearedException.sequence;
    SCENARIO_CHECK(clearedText(readStatus()) ==
                   "#" + std::to_string(sequence + 1) + R"( unsubscribe "held" "")");
    tavi_double::raiseAfterNextStaticCall("publish");
    JavaInterfaceToWeb::publish("wide", u"w", "x");
    SCENARIO_CHECK(clearedText(readStatus()) ==
                   "#" + std::to_string(sequence + 2) +
                       R"( publishUtf16 "wide" )"
                       R"("java.lang.IllegalStateException: programmed failure of publish")");
    takeTrace();
    SCENARIO_CHECK(bindingText(readStatus()) == "bound, attempts 1, retry in 0 ns");
    endScenario();
}

// The service's initialize calls the facade on the thread that binds the class: those calls do
// nothing (counted as insideBuild) and the build goes on. The thread made an earlier attempt that
// found no class, so the bridge takes it for one that its own attempt had attached.
void callInsideInitialize() {
    beginScenario(ReleaseAtExit::TheGlobal);
    MessageHandlerRegistry::getInstance();
    tavi_double::nextClassNotFound();
    publishNarrow();
    takeTrace();
    advanceClock(kClassNotFoundInterval);
    tavi_double::setObserver([](const tavi_double::ObservedCall& call) -> std::string {
        if (call.event != "CallStaticVoidMethod" || call.method != "initialize") {
            return "";
        }
        JavaInterfaceToWeb::publish("from initialize", "m", "x");
        JavaInterfaceToWeb::subscribe("from initialize", &handlerB, true);
        return "initialize called the facade";
    });
    const BridgeStatus before = readStatus();
    // A call that never returns fails here, rather than when the launcher kills the process.
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread watchdog([&done] {
        if (done.wait_for(60s) != std::future_status::ready) {
            failScenario(__FILE__, __LINE__,
                         "the call that binds the class did not return: a facade call from "
                         "inside initialize waits for the build it belongs to");
        }
    });
    JavaInterfaceToWeb::publish("news", "m", "x");
    returned.set_value();
    watchdog.join();
    tavi_double::setObserver(nullptr);
    const BridgeStatus after = readStatus();
    const Trace trace = takeTrace();
    // Straight after initialize, and nothing in between: the calls from inside made no host call.
    FAULT_EXPECT_IN_ORDER(trace, (Trace{
                                     "CallStaticVoidMethod(global#2, initialize)",
                                     "note: initialize called the facade",
                                     "dexoGetStaticMethod(global#2, " + kPublishLookup + ")",
                                 }));
    FAULT_CHECK_MESSAGE(countContaining(trace, kUserGuard) == 1, show(trace));
    SCENARIO_CHECK(countsSince(before, after, BridgeOperation::publishNarrow) ==
                   "calls 2, reachedJava 1, insideBuild 1");
    SCENARIO_CHECK(countsSince(before, after, BridgeOperation::subscribe) ==
                   "calls 1, insideBuild 1");
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == 1);
    SCENARIO_CHECK(tavi_double::staticCalls("subscribe") == 0);
    SCENARIO_CHECK(registryEntry("from initialize") == "none");
    SCENARIO_CHECK(bindingText(after) == "bound, attempts 2, retry in 0 ns");
    endScenario();
}

} // namespace
} // namespace velmora_bridge::fault

int main(int argc, char** argv) {
    using namespace velmora_bridge::fault;
    // Killed before CTest's timeout of 120 seconds, so that a hang is reported as one.
    return velmora_bridge::test_support::runScenarioCommand(
        argc, argv,
        {
            {"call_order", callOrder},
            {"release_at_exit", releaseAtExit},
            {"calls_after_release", callsAfterRelease},
            {"refused_calls_give_slots_back", refusedCallsGiveSlotsBack},
            {"names_without_zero_byte_not_copied", namesWithoutZeroByteNotCopied},
            {"calls_waiting_for_build_at_exit", callsWaitingForBuildAtExit},
            {"build_throws", buildThrows},
            {"guard_without_environment", guardWithoutEnvironment},
            {"build_without_environment", buildWithoutEnvironment},
            {"class_not_found", classNotFound},
            {"jvm_not_running", jvmNotRunning},
            {"new_global_ref_raises", newGlobalRefRaises},
            {"never_bound", neverBound},
            {"methods_not_found", methodsNotFound},
            {"initialize_not_found", initializeNotFound},
            {"java_exceptions", javaExceptions},
            {"host_exceptions", hostExceptions},
            {"string_creation_fails", stringCreationFails},
            {"caller_exception_at_entry", callerExceptionAtEntry},
            {"unsubscribe_without_string", unsubscribeWithoutString},
            {"first_call_race", firstCallRace},
            {"one_winner_at_the_due_time", oneWinnerAtTheDueTime},
            {"concurrent_use", concurrentUse},
            {"subscription_lifetime", subscriptionLifetime},
            {"subscription_lifetime_without_membarrier", subscriptionLifetimeWithoutMembarrier},
            {"subscription_close_without_environment", subscriptionCloseWithoutEnvironment},
            {"subscription_close_in_fork_child", subscriptionCloseInForkChild},
            {"failed_build_wakes_waiters", failedBuildWakesWaiters},
            {"one_attempt_per_interval", oneAttemptPerInterval},
            {"between_attempts_caller_after_bind", betweenAttemptsCallerAfterBind},
            {"shared_slot_counts", sharedSlotCounts},
            {"unsubscribe_hides_handler", unsubscribeHidesHandler},
            {"text_allocation_fails", textAllocationFails},
            {"failed_subscribe_keeps_entry", failedSubscribeKeepsEntry},
            {"status_after_faults", statusAfterFaults},
            {"call_inside_initialize", callInsideInitialize},
            {"cleared_exception_under_writers", clearedExceptionUnderWriters},
            {"cleared_exception_with_writers_stopped", clearedExceptionWithWritersStopped},
        },
        std::chrono::seconds(100));
}
