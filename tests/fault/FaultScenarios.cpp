// Faults that a real JVM cannot be made to produce, injected through the test double of the host's
// Java-interface library, each scenario in a fresh process because the binding is built once per
// process. See ScenarioSupport.h for how a scenario runs and how its verdict is given.

#include "ConcurrencyScenarios.h"
#include "ScenarioSupport.h"
#include "TaviDouble.h"

#include <tavi/tavi.h>

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>

namespace velmora_bridge::fault {
namespace {

using tavi_double::HostCall;
using tavi_double::ThrowableText;

MessageHandler handlerA("A");
MessageHandler handlerB("B");

const std::string kMainGuard = R"(JavaGuard("JavaInterfaceToWeb_Main_Thread"))";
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

// A message of more code units than a string keeps in place, so that its copy is allocated, with a
// U+0000 before its end.
const std::u16string kLongMessage =
    std::u16string(40, u'\u00e9') + std::u16string(1, u'\0') + u"never reaches Java";

Trace operator+(Trace first, const Trace& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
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
        if (call.method != "subscribe" && call.method != "unsubscribe") {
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

void buildWithPublish() {
    JavaInterfaceToWeb::publish("news", "m", "x");
    FAULT_EXPECT_TRACE(
        takeTrace(),
        successfulBuild() +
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

// The trace without the facade calls' guards that were opened and closed with no call in between
// that reaches Java (none is nested in another).
Trace withoutUserGuards(const Trace& trace) {
    Trace kept;
    bool skipClose = false;
    for (const std::string& line : trace) {
        if (line.rfind(kUserGuard, 0) == 0) {
            skipClose = true;
        } else if (skipClose && line == "~JavaGuard") {
            skipClose = false;
        } else {
            kept.push_back(line);
        }
    }
    return kept;
}

// After a build that left the binding without class or method IDs: no facade call reaches Java,
// subscribe records nothing and unsubscribe leaves the entry, and the binding is not built again.
// Whether a call opens its guard is left open.
void expectNoJavaCalls() {
    MessageHandlerRegistry::getInstance()->addChannelHandler("direct", &handlerA, true);
    JavaInterfaceToWeb::publish("news", "m", "x");
    JavaInterfaceToWeb::publish("news", kLongMessage, "x");
    JavaInterfaceToWeb::subscribe("fresh", &handlerB, true);
    JavaInterfaceToWeb::unsubscribe("direct");
    const Trace trace = takeTrace();
    FAULT_CHECK_MESSAGE(withoutUserGuards(trace).empty(), "\n" + show(trace));
    SCENARIO_CHECK(registryEntry("fresh") == "none");
    SCENARIO_CHECK(registryEntry("direct") == "handler A, true");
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
        successfulBuild() +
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
    JavaInterfaceToWeb::publish("news", "m", "x");
    JavaInterfaceToWeb::publish("news", kLongMessage, "x");
    JavaInterfaceToWeb::subscribe("fresh", &handlerB, true);
    JavaInterfaceToWeb::unsubscribe("kept");
    const Trace trace = takeTrace();
    FAULT_CHECK_MESSAGE(trace.empty(), "calls after the release reached the host\n" + show(trace));
    SCENARIO_CHECK(registryEntry("fresh") == "none");
    SCENARIO_CHECK(registryEntry("kept") == "handler A, true");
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

// A host exception while the binding is built leaves it unbuilt; the next call builds it again.
void findClassThrows() {
    beginScenario(ReleaseAtExit::TheGlobal);
    tavi_double::throwFromHost(HostCall::FindClass);
    try {
        JavaInterfaceToWeb::publish("news", "m", "x");
        FAULT_CHECK_MESSAGE(false, "publish returned normally");
    } catch (const std::runtime_error& error) {
        SCENARIO_CHECK(std::string(error.what()) == "programmed failure of dexoFindClass");
    }
    FAULT_EXPECT_TRACE(takeTrace(), (Trace{
                                        kMainGuard + " -> env",
                                        kNothingPending,
                                        kFindClass + " throws std::runtime_error",
                                        "~JavaGuard",
                                    }));
    buildWithPublish();
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    endScenario();
}

// A guard without environment on one call: that call does nothing, the next one works.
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
        FAULT_EXPECT_TRACE(takeTrace(), (Trace{kUserGuard + " -> no environment", "~JavaGuard"}));
        FAULT_CHECK_MESSAGE(registryEntry(c.channel) == c.entryWithoutEnvironment, c.name);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls(c.javaMethod) == callsBefore, c.name);

        c.call();
        const Trace trace = takeTrace();
        FAULT_CHECK_MESSAGE(!trace.empty() && trace.front() == kUserGuard + " -> env", c.name);
        FAULT_CHECK_MESSAGE(tavi_double::staticCalls(c.javaMethod) == callsBefore + 1, c.name);
        FAULT_CHECK_MESSAGE(registryEntry(c.channel) == c.entryAfterJava, c.name);
    }
    endScenario();
}

// The first facade call finds no environment: the binding stays empty for the rest of the
// process, and its release hands nothing to safeGlobalRefDelete.
void buildWithoutEnvironment() {
    beginScenario(ReleaseAtExit::None);
    tavi_double::withoutEnvironmentForNextGuards(1);
    JavaInterfaceToWeb::subscribe("news", &handlerA, true);
    FAULT_EXPECT_TRACE(withoutUserGuards(takeTrace()),
                       Trace{kMainGuard + " -> no environment", "~JavaGuard"});
    SCENARIO_CHECK(registryEntry("news") == "none");
    expectNoJavaCalls();
    endScenario();
}

// The class is not found: nothing is called with a null class, the lookup's error is cleared at
// the end of the build, and no facade call reaches Java.
void classNotFound() {
    beginScenario(ReleaseAtExit::None);
    tavi_double::nextClassNotFound();
    JavaInterfaceToWeb::publish("news", "m", "x");
    const Trace trace = takeTrace();
    FAULT_EXPECT_TRACE(
        withoutUserGuards(trace),
        Trace{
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
    expectNoJavaCalls();
    endScenario();
}

// The JVM is said not to run when the global reference would be made: no global reference, the
// found class is still deleted, and no facade call reaches Java.
void jvmNotRunning() {
    beginScenario(ReleaseAtExit::None);
    tavi_double::setJvmRunning(false);
    JavaInterfaceToWeb::publish("news", "m", "x");
    FAULT_EXPECT_TRACE(withoutUserGuards(takeTrace()), (Trace{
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
    expectNoJavaCalls();
    endScenario();
}

// NewGlobalRef raises: the exception is described (which clears it), the handle holds null, and
// nothing is called with that null class. At exit the deleter gets the null.
void newGlobalRefRaises() {
    beginScenario(ReleaseAtExit::Null);
    tavi_double::nextNewGlobalRefRaises();
    JavaInterfaceToWeb::publish("news", "m", "x");
    FAULT_EXPECT_TRACE(withoutUserGuards(takeTrace()),
                       (Trace{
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
                       }));
    expectNoJavaCalls();
    endScenario();
}

// The service's methods are missing: the lookups after the first failed one run with its error
// pending, which is cleared at the end of the build; no facade call reaches Java.
void methodsNotFound() {
    beginScenario(ReleaseAtExit::TheGlobal);
    for (const char* method : {"publish", "subscribe", "unsubscribe"}) {
        tavi_double::setStaticMethodMissing(method);
    }
    JavaInterfaceToWeb::publish("news", "m", "x");
    Trace build = successfulBuild();
    build.resize(11);
    FAULT_EXPECT_TRACE(withoutUserGuards(takeTrace()),
                       build +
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
                           Trace{"~JavaGuard"});
    expectNoJavaCalls();
    endScenario();
}

// initialize is missing: it is not called with the null ID, and its lookup's error is cleared by
// the end of the build. Whether the other lookups still run is left open.
void initializeNotFound() {
    beginScenario(ReleaseAtExit::TheGlobal);
    tavi_double::setStaticMethodMissing("initialize");
    JavaInterfaceToWeb::publish("news", "m", "x");
    const Trace trace = takeTrace();
    FAULT_CHECK_MESSAGE(countContaining(trace, "CallStaticVoidMethod(global#2, initialize") == 0,
                        "\n" + show(trace));
    FAULT_CHECK_MESSAGE(countContaining(trace, "~JavaGuard with") == 0, "\n" + show(trace));
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 0);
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

    // Reading the text fails in each way, after each operation that clears: the exception is
    // cleared all the same, nothing stays pending, and every reference is given back.
    struct Operation {
        const char* javaMethod;
        std::function<void()> call;
    };
    const Operation operations[] = {
        {"publish", publishNarrow},
        {"publish", publishUtf16},
        {"unsubscribe",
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
            expectNoViolation(failure.name);
        }
    }

    // After subscribe the exception only keeps the handler from being recorded: it is neither
    // read nor cleared, and it is still pending when the guard closes.
    tavi_double::raiseAfterNextStaticCall("subscribe");
    JavaInterfaceToWeb::subscribe("news", &handlerA, true);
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
// are deleted and the guard is closed, the registry is unchanged, and the facade's lock is free.
void hostExceptions() {
    beginScenario(ReleaseAtExit::TheGlobal);
    buildWithPublish();

    struct Case {
        const char* name;
        HostCall call;
        int nth;
        std::function<void()> operation;
    };
    const auto subscribeFresh = [] { JavaInterfaceToWeb::subscribe("fresh", &handlerB, true); };
    const auto unsubscribeKept = [] { JavaInterfaceToWeb::unsubscribe("kept"); };
    const Case cases[] = {
        {"publish, channel", HostCall::CreateStringNative, 1, publishNarrow},
        {"publish, message", HostCall::CreateStringNative, 2, publishNarrow},
        {"publish, third text", HostCall::CreateStringNative, 3, publishNarrow},
        {"publish, call", HostCall::CallStaticVoidMethod, 1, publishNarrow},
        {"UTF-16 publish, channel", HostCall::CreateStringNative, 1, publishUtf16},
        {"UTF-16 publish, message", HostCall::CreateStringFromUString, 1, publishUtf16},
        {"UTF-16 publish, third text", HostCall::CreateStringNative, 2, publishUtf16},
        {"UTF-16 publish, call", HostCall::CallStaticVoidMethod, 1, publishUtf16},
        {"subscribe, channel", HostCall::CreateStringNative, 1, subscribeFresh},
        {"subscribe, call", HostCall::CallStaticVoidMethod, 1, subscribeFresh},
        {"unsubscribe, channel", HostCall::CreateStringNative, 1, unsubscribeKept},
        {"unsubscribe, call", HostCall::CallStaticVoidMethod, 1, unsubscribeKept},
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
                                                              : "CallStaticVoidMethod";
            FAULT_CHECK_MESSAGE(error.what() == std::string("programmed failure of ") + failed,
                                c.name);
        }
        FAULT_CHECK_MESSAGE(thrown, c.name);
        const Trace trace = takeTrace();
        FAULT_CHECK_MESSAGE(!trace.empty() && trace.front() == kUserGuard + " -> env", c.name);
        FAULT_CHECK_MESSAGE(trace.back() == "~JavaGuard", std::string(c.name) + "\n" + show(trace));
        FAULT_CHECK_MESSAGE(countContaining(trace, " throws std::runtime_error") == 1, c.name);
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
        FAULT_CHECK_MESSAGE(made == deleted, std::string(c.name) + "\n" + show(trace));
        // The exception comes before the registry would be changed.
        FAULT_CHECK_MESSAGE(registryEntry("kept") == "handler A, true", c.name);
        FAULT_CHECK_MESSAGE(registryEntry("fresh") == "none", c.name);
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

    struct Case {
        const char* name;
        HostCall call;
        int nth;
        const char* javaMethod;
        std::function<void()> operation;
    };
    const Case cases[] = {
        {"publish, channel", HostCall::CreateStringNative, 1, "publish", publishNarrow},
        {"publish, message", HostCall::CreateStringNative, 2, "publish", publishNarrow},
        {"publish, third text", HostCall::CreateStringNative, 3, "publish", publishNarrow},
        {"UTF-16 publish, message", HostCall::CreateStringFromUString, 1, "publish", publishUtf16},
        {"UTF-16 publish, third text", HostCall::CreateStringNative, 2, "publish", publishUtf16},
        {"subscribe", HostCall::CreateStringNative, 1, "subscribe",
         [] { JavaInterfaceToWeb::subscribe("fresh", &handlerB, true); }},
        {"unsubscribe", HostCall::CreateStringNative, 1, "unsubscribe",
         [] { JavaInterfaceToWeb::unsubscribe("kept"); }},
    };
    for (const Case& c : cases) {
        subscribeKept();
        const long callsBefore = tavi_double::staticCalls(c.javaMethod);
        tavi_double::failStringCreation(c.call, c.nth);
        c.operation();
        const Trace trace = takeTrace();
        const std::string context = std::string(c.name) + "\n" + show(trace);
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
            {"find_class_throws", findClassThrows},
            {"guard_without_environment", guardWithoutEnvironment},
            {"build_without_environment", buildWithoutEnvironment},
            {"class_not_found", classNotFound},
            {"jvm_not_running", jvmNotRunning},
            {"new_global_ref_raises", newGlobalRefRaises},
            {"methods_not_found", methodsNotFound},
            {"initialize_not_found", initializeNotFound},
            {"java_exceptions", javaExceptions},
            {"host_exceptions", hostExceptions},
            {"string_creation_fails", stringCreationFails},
            {"caller_exception_at_entry", callerExceptionAtEntry},
            {"unsubscribe_without_string", unsubscribeWithoutString},
            {"first_call_race", firstCallRace},
            {"concurrent_use", concurrentUse},
            {"failed_build_wakes_waiters", failedBuildWakesWaiters},
        },
        std::chrono::seconds(100));
}
