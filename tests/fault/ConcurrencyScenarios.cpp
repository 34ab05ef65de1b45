#include "ConcurrencyScenarios.h"

#include "ScenarioSupport.h"
#include "TaviDouble.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge::fault {
namespace {

// Releases all waiting threads at once.
class StartLine {
public:
    void wait() const {
        while (!m_open.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    void open() { m_open.store(true, std::memory_order_release); }

private:
    std::atomic<bool> m_open{false};
};

// Runs `work` on `threads` new threads that start it at the same moment, and waits for them all.
void runAtOnce(int threads, const std::function<void()>& work) {
    StartLine start;
    std::vector<std::thread> started;
    for (int i = 0; i < threads; ++i) {
        started.emplace_back([&start, &work] {
            start.wait();
            work();
        });
    }
    start.open();
    for (std::thread& thread : started) {
        thread.join();
    }
}

bool startsWith(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0;
}

// The writers of the scenarios on the last cleared exception: writer w's exception n has a channel
// that names both and fills most of the record's channel, and the text
// "java.lang.IllegalStateException: " and the channel. The even writers publish narrow text, the
// odd ones UTF-16, so the operation names the writer too.
constexpr int kRecordWriters = 8;
using WriterChannel = char[sizeof(ClearedJavaException::channel) - 8];
constexpr char kThrowablePrefix[] = "java.lang.IllegalStateException: ";

void writerChannel(int writer, int number, WriterChannel& channel) {
    const int length = std::snprintf(channel, sizeof channel, "writer %d #%d ", writer, number);
    std::memset(channel + length, 'a' + (writer * 7 + number) % 26,
                sizeof channel - 1 - static_cast<std::size_t>(length));
    channel[sizeof channel - 1] = '\0';
}

BridgeOperation writerOperation(int writer) {
    return writer % 2 == 0 ? BridgeOperation::publishNarrow : BridgeOperation::publishUtf16;
}

// Writer `writer`'s exception `number`: every publish raises (raiseAfterEveryStaticCall).
void publishAsWriter(int writer, int number) {
    WriterChannel channel;
    writerChannel(writer, number, channel);
    if (writerOperation(writer) == BridgeOperation::publishNarrow) {
        JavaInterfaceToWeb::publish(channel, "m", "x");
    } else {
        JavaInterfaceToWeb::publish(channel, u"m", "x");
    }
}

// Starts a scenario of the writers: the class bound, the trace off (so that the double's calls
// share no lock and ThreadSanitizer sees the bridge's own synchronisation only), every publish
// raising from now on.
void beginRecordWriters() {
    beginScenario(ReleaseAtExit::TheGlobal);
    JavaInterfaceToWeb::publish("warm up", "m", "x");
    tavi_double::takeTrace();
    tavi_double::setTracing(false);
    tavi_double::raiseAfterEveryStaticCall("publish");
}

// Where a record of a writer's exception is whole: its writer and number, read from the channel,
// and every other field agrees with them. Allocates nothing.
struct WriterRecord {
    // Null when whole, else what is wrong.
    const char* fault = nullptr;
    int writer = -1;
    int number = -1;
};

WriterRecord readWriterRecord(const ClearedJavaException& cleared) {
    WriterRecord record;
    if (std::sscanf(cleared.channel, "writer %d #%d ", &record.writer, &record.number) != 2 ||
        record.writer < 0 || record.writer >= kRecordWriters || record.number < 0) {
        record.fault = "not a record of the writers";
        return record;
    }
    WriterChannel channel;
    writerChannel(record.writer, record.number, channel);
    constexpr std::size_t kPrefixLength = sizeof kThrowablePrefix - 1;
    if (std::strcmp(cleared.channel, channel) != 0 || cleared.channelCut ||
        std::strncmp(cleared.text, kThrowablePrefix, kPrefixLength) != 0 ||
        std::strcmp(cleared.text + kPrefixLength, channel) != 0 || cleared.textCut ||
        cleared.operation != writerOperation(record.writer)) {
        record.fault = "a torn record or one of two exceptions";
    }
    return record;
}

// The record as one line, for a failure message.
std::string recordText(const ClearedJavaException& cleared) {
    return "#" + std::to_string(cleared.sequence) + " " + bridgeOperationName(cleared.operation) +
           " \"" + std::string(cleared.channel, strnlen(cleared.channel, sizeof cleared.channel)) +
           "\" \"" + std::string(cleared.text, strnlen(cleared.text, sizeof cleared.text)) + "\"";
}

// Stops the writer threads wherever they are, and lets them go on: SIGUSR1 parks a thread in its
// handler, which counts it as stopped, reads one byte of the pipe (async-signal-safe) to go on,
// and counts it as going on.
int g_resumePipe[2] = {-1, -1};
std::atomic<int> g_stoppedWriters{0};
std::atomic<int> g_resumedWriters{0};

void parkWriter(int) {
    const int savedErrno = errno;
    g_stoppedWriters.fetch_add(1, std::memory_order_acq_rel);
    char byte = 0;
    while (read(g_resumePipe[0], &byte, 1) != 1) {
    }
    g_resumedWriters.fetch_add(1, std::memory_order_acq_rel);
    errno = savedErrno;
}

// Waits until `counter` reaches `count`.
void awaitCount(const std::atomic<int>& counter, int count) {
    while (counter.load() < count) {
        std::this_thread::yield();
    }
}

} // namespace

void firstCallRace() {
    beginScenario(ReleaseAtExit::TheGlobal);
    // The build waits inside dexoFindClass, so that the other first callers meet it there.
    tavi_double::setFindClassDelay(std::chrono::milliseconds(100));
    constexpr int kThreads = 16;
    StartLine start;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&start, i] {
            start.wait();
            JavaInterfaceToWeb::publish("race", "message " + std::to_string(i), "x");
        });
    }
    start.open();
    for (std::thread& thread : threads) {
        thread.join();
    }

    // The raw trace: the global reference is named as NewGlobalRef gave it.
    const std::vector<std::string> trace = tavi_double::takeTrace();
    const std::string global = tavi_double::describe(tavi_double::lastGlobalRef());
    long mainGuards = 0;
    long finds = 0;
    long initializes = 0;
    long publishes = 0;
    for (const std::string& line : trace) {
        mainGuards += startsWith(line, R"(JavaGuard("JavaInterfaceToWeb_Main_Thread"))");
        finds += startsWith(line, "dexoFindClass(");
        initializes += startsWith(line, "CallStaticVoidMethod(" + global + ", initialize)");
        publishes += startsWith(line, "CallStaticVoidMethod(" + global + ", publish, ");
    }
    SCENARIO_CHECK(global != "null");
    // One attempt: its probe guard and the build's own.
    SCENARIO_CHECK(mainGuards == 2);
    // Each call asks at most once whether a JVM runs; one that comes once the class is bound, not.
    SCENARIO_CHECK(tavi_double::javaVMLookups() >= 1 && tavi_double::javaVMLookups() <= kThreads);
    SCENARIO_CHECK(readStatus().bindingAttempts == 1);
    SCENARIO_CHECK(finds == 1);
    SCENARIO_CHECK(initializes == 1);
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    SCENARIO_CHECK(publishes == kThreads);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == kThreads);
    endScenario();
}

void concurrentUse() {
    beginScenario(ReleaseAtExit::TheGlobal);
    JavaInterfaceToWeb::publish("warm up", "m", "x");
    MessageHandlerRegistry::getInstance();
    tavi_double::takeTrace();
    // Without the trace the double's calls share no lock, so that ThreadSanitizer sees the
    // bridge's own synchronisation only.
    tavi_double::setTracing(false);

    constexpr int kWorkers = 8;
    constexpr int kIterations = 150;
    constexpr int kChannels = 3;
    std::vector<MessageHandler> handlers;
    handlers.reserve(kWorkers);
    static const char* const kNames[kWorkers] = {"W0", "W1", "W2", "W3", "W4", "W5", "W6", "W7"};
    for (int i = 0; i < kWorkers; ++i) {
        handlers.emplace_back(kNames[i]);
    }
    StartLine start;
    std::atomic<bool> workersDone{false};
    std::atomic<long> extraPublishes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
        threads.emplace_back([&, i] {
            start.wait();
            for (int k = 0; k < kIterations; ++k) {
                const std::string channel = "shared " + std::to_string((i + k) % kChannels);
                JavaInterfaceToWeb::subscribe(channel, &handlers[i], i % 2 == 0);
                JavaInterfaceToWeb::publish(channel, "m", "x");
                JavaInterfaceToWeb::publish(channel, u"m", "x");
                JavaInterfaceToWeb::unsubscribe(channel);
            }
        });
    }
    // Publishing alone, alongside, takes no lock of the facade.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            start.wait();
            while (!workersDone.load(std::memory_order_acquire)) {
                JavaInterfaceToWeb::publish("shared 0", "alongside", "x");
                extraPublishes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    start.open();
    for (int i = 0; i < kWorkers; ++i) {
        threads[i].join();
    }
    workersDone.store(true, std::memory_order_release);
    for (std::size_t i = kWorkers; i < threads.size(); ++i) {
        threads[i].join();
    }
    const std::vector<std::string> java = tavi_double::javaInconsistencies();
    FAULT_CHECK_MESSAGE(java.empty(), java.empty() ? "" : java.front());
    // Every pair ended with an unsubscribe, so both sides end empty.
    SCENARIO_CHECK(tavi_double::javaSubscriptions().empty());
    for (int c = 0; c < kChannels; ++c) {
        SCENARIO_CHECK(registryEntry("shared " + std::to_string(c)) == "none");
    }
    SCENARIO_CHECK(tavi_double::staticCalls("subscribe") ==
                   tavi_double::staticCalls("unsubscribe"));
    SCENARIO_CHECK(tavi_double::staticCalls("subscribe") > 0);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") ==
                   1 + 2L * kWorkers * kIterations + extraPublishes.load());
    endScenario();
}

void failedBuildWakesWaiters() {
    beginScenario(ReleaseAtExit::TheGlobal);
    // The first lookup of the class waits, then throws; the other first callers meet that build
    // and wait for it.
    tavi_double::setFindClassDelay(std::chrono::milliseconds(200));
    tavi_double::throwFromHost(tavi_double::HostCall::FindClass);
    constexpr int kThreads = 4;
    StartLine start;
    std::atomic<int> thrown{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&start, &thrown, i] {
            start.wait();
            try {
                JavaInterfaceToWeb::publish("after a failed build", std::to_string(i), "x");
            } catch (const std::runtime_error&) {
                ++thrown;
            }
        });
    }
    start.open();
    for (std::thread& thread : threads) {
        thread.join();
    }

    long finds = 0;
    for (const std::string& line : tavi_double::takeTrace()) {
        finds += startsWith(line, "dexoFindClass(");
    }
    SCENARIO_CHECK(thrown.load() == 1);
    SCENARIO_CHECK(finds == 2);
    SCENARIO_CHECK(readStatus().bindingAttempts == 2);
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == kThreads - 1);
    endScenario();
}

void oneAttemptPerInterval() {
    beginScenario(ReleaseAtExit::TheGlobal);
    MessageHandlerRegistry::getInstance();
    // Without the trace the double's calls share no lock, so that ThreadSanitizer sees the
    // bridge's own synchronisation only; the double still counts the bridge's questions whether a
    // JVM runs.
    tavi_double::setTracing(false);
    constexpr int kThreads = 8;
    constexpr int kCalls = 100;
    constexpr long kAllCalls = 2L * kThreads * kCalls;

    // Every thread publishes, narrow and UTF-16 by turns, while the clock stands still; gives what
    // the round's calls did, both publish operations together.
    struct Round {
        std::uint64_t attempts;
        long lookups;
        OperationCounts counts;
    };
    const auto round = [] {
        const BridgeStatus before = readStatus();
        const long lookupsBefore = tavi_double::javaVMLookups();
        runAtOnce(kThreads, [] {
            for (int k = 0; k < kCalls; ++k) {
                JavaInterfaceToWeb::publish("round", "m", "x");
                JavaInterfaceToWeb::publish("round", u"m", "x");
            }
        });
        const BridgeStatus after = readStatus();
        Round result{after.bindingAttempts - before.bindingAttempts,
                     tavi_double::javaVMLookups() - lookupsBefore,
                     {}};
        for (const BridgeOperation operation :
             {BridgeOperation::publishNarrow, BridgeOperation::publishUtf16}) {
            const OperationCounts& first = before.operations[static_cast<std::size_t>(operation)];
            const OperationCounts& second = after.operations[static_cast<std::size_t>(operation)];
            result.counts.calls += second.calls - first.calls;
            result.counts.reachedJava += second.reachedJava - first.reachedJava;
            result.counts.noEnvironment += second.noEnvironment - first.noEnvironment;
            result.counts.noBinding += second.noBinding - first.noBinding;
            result.counts.betweenAttempts += second.betweenAttempts - first.betweenAttempts;
            result.counts.insideBuild += second.insideBuild - first.insideBuild;
        }
        return result;
    };

    // No environment: more guards without one than calls, so that a second attempt would fail
    // too and show. The one attempt's caller counts noEnvironment; every other call, also one
    // that waited for the attempt, comes between attempts.
    tavi_double::withoutEnvironmentForNextGuards(static_cast<int>(kAllCalls));
    Round r = round();
    SCENARIO_CHECK(r.attempts == 1);
    // Every call asks once whether a JVM runs, the attempt's included, and no more.
    SCENARIO_CHECK(r.lookups == kAllCalls);
    SCENARIO_CHECK(r.counts.calls == kAllCalls);
    SCENARIO_CHECK(r.counts.noEnvironment == 1);
    SCENARIO_CHECK(r.counts.betweenAttempts == kAllCalls - 1);
    tavi_double::withoutEnvironmentForNextGuards(0);

    // The class is not found: one attempt again, and the others between attempts.
    advanceClock(std::chrono::milliseconds(10));
    tavi_double::nextClassNotFound();
    r = round();
    SCENARIO_CHECK(r.attempts == 1);
    SCENARIO_CHECK(r.lookups == kAllCalls);
    SCENARIO_CHECK(r.counts.noBinding == 1);
    SCENARIO_CHECK(r.counts.betweenAttempts == kAllCalls - 1);
    SCENARIO_CHECK(readStatus().binding == BindingState::classNotFound);

    // The attempt binds the class, waiting inside the class lookup so that the other threads'
    // calls meet it under way: they wait for it, so every call reaches Java.
    advanceClock(std::chrono::milliseconds(500));
    tavi_double::setFindClassDelay(std::chrono::milliseconds(50));
    r = round();
    SCENARIO_CHECK(r.attempts == 1);
    SCENARIO_CHECK(r.lookups >= 1 && r.lookups <= kAllCalls);
    SCENARIO_CHECK(r.counts.reachedJava == kAllCalls);
    SCENARIO_CHECK(r.counts.betweenAttempts == 0);
    SCENARIO_CHECK(r.counts.insideBuild == 0);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == kAllCalls);
    SCENARIO_CHECK(tavi_double::staticCalls("initialize") == 1);
    SCENARIO_CHECK(readStatus().binding == BindingState::bound);
    endScenario();
}

void oneWinnerAtTheDueTime() {
    beginScenario(ReleaseAtExit::None);
    MessageHandlerRegistry::getInstance();
    tavi_double::setTracing(false);
    // A first attempt without environment; the next one is due an interval later.
    tavi_double::withoutEnvironmentForNextGuards(1);
    JavaInterfaceToWeb::publish("gate", "first", "x");
    advanceClock(std::chrono::milliseconds(10));

    // Both threads read the due time and then the clock, where they meet: both have seen the
    // attempt due before either takes it.
    tavi_double::withoutEnvironmentForNextGuards(2);
    const BridgeStatus before = readStatus();
    holdClockReaders(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([] { JavaInterfaceToWeb::publish("gate", "at the due time", "x"); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const BridgeStatus after = readStatus();
    tavi_double::withoutEnvironmentForNextGuards(0);
    SCENARIO_CHECK(after.bindingAttempts == before.bindingAttempts + 1);
    SCENARIO_CHECK(countsSince(before, after, BridgeOperation::publishNarrow) ==
                   "calls 2, noEnvironment 1, betweenAttempts 1");

    // An attempt held inside the class lookup: meanwhile the next attempt is due at once.
    advanceClock(std::chrono::milliseconds(10));
    tavi_double::nextClassNotFound();
    tavi_double::setFindClassDelay(std::chrono::milliseconds(300));
    std::thread attempt([] { JavaInterfaceToWeb::publish("gate", "held", "x"); });
    while (readStatus().bindingAttempts == after.bindingAttempts) {
        std::this_thread::yield();
    }
    const BridgeStatus during = readStatus();
    attempt.join();
    tavi_double::setFindClassDelay(std::chrono::milliseconds(0));
    SCENARIO_CHECK(during.retryInNanoseconds == 0);
    SCENARIO_CHECK(bindingText(readStatus()) == "classNotFound, attempts 3, retry in 500000000 ns");
    endScenario();
}

void betweenAttemptsCallerAfterBind() {
    beginScenario(ReleaseAtExit::TheGlobal);
    // Without the trace the double's calls share no lock, so that ThreadSanitizer sees the
    // bridge's own synchronisation only.
    tavi_double::setTracing(false);
    // A first attempt finds no environment; the clock stands still, so every call of another thread
    // comes between attempts until it moves.
    tavi_double::withoutEnvironmentForNextGuards(1);
    JavaInterfaceToWeb::publish("between", "first attempt", "x");
    const BridgeStatus before = readStatus();

    constexpr int kBetweenCalls = 3;
    std::atomic<bool> betweenDone{false};
    // Set once the class is bound, with relaxed order on both sides on purpose: the caller's last
    // call must find what the build made through the bridge alone.
    std::atomic<bool> bound{false};
    std::thread caller([&] {
        for (int k = 0; k < kBetweenCalls; ++k) {
            JavaInterfaceToWeb::publish("between", "dropped", "x");
        }
        betweenDone.store(true, std::memory_order_release);
        while (!bound.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        JavaInterfaceToWeb::publish("between", "after the bind", "x");
    });
    while (!betweenDone.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    const BridgeStatus between = readStatus();
    const std::string dropped = std::to_string(kBetweenCalls);
    SCENARIO_CHECK(countsSince(before, between, BridgeOperation::publishNarrow) ==
                   "calls " + dropped + ", betweenAttempts " + dropped);

    // The main thread's attempt, once due, binds the class with a subscribe: the build alone
    // writes publish's method ID, which the caller's publish reads first.
    static MessageHandler handler("bound");
    advanceClock(std::chrono::milliseconds(10));
    JavaInterfaceToWeb::subscribe("bound", &handler, true);
    SCENARIO_CHECK(readStatus().binding == BindingState::bound);
    bound.store(true, std::memory_order_relaxed);
    caller.join();

    const BridgeStatus after = readStatus();
    SCENARIO_CHECK(countsSince(between, after, BridgeOperation::publishNarrow) ==
                   "calls 1, reachedJava 1");
    SCENARIO_CHECK(countsSince(between, after, BridgeOperation::subscribe) ==
                   "calls 1, reachedJava 1");
    SCENARIO_CHECK(after.bindingAttempts == 2);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == 1);
    endScenario();
}

void sharedSlotCounts() {
    beginScenario(ReleaseAtExit::TheGlobal);
    JavaInterfaceToWeb::publish("warm up", "m", "x");
    tavi_double::takeTrace();
    tavi_double::setTracing(false);
    constexpr int kThreads = 8;
    constexpr long kCalls = 5000;
    const long slotsBefore = slotAllocations();
    const BridgeStatus before = readStatus();

    failSlotAllocations(true);
    runAtOnce(kThreads, [] {
        for (long k = 0; k < kCalls; ++k) {
            JavaInterfaceToWeb::publish("shared slot", "m", "x");
        }
    });
    failSlotAllocations(false);

    SCENARIO_CHECK(slotAllocations() == slotsBefore);
    const std::string all = std::to_string(kThreads * kCalls);
    const std::string counts = countsSince(before, readStatus(), BridgeOperation::publishNarrow);
    FAULT_CHECK_MESSAGE(counts == "calls " + all + ", reachedJava " + all, counts);
    SCENARIO_CHECK(tavi_double::staticCalls("publish") == 1 + kThreads * kCalls);
    // The exit finds no call inside, the shared slot's included, and so releases the binding.
    endScenario();
}

void clearedExceptionUnderWriters() {
    beginRecordWriters();
    // Each writer raises at least kExceptionsPerWriter exceptions, and goes on until the reader
    // has seen the record change kChanges times while it read, or until kMostPerWriter. On a
    // loaded machine with few processors the reader may run mostly while the writers wait, so a
    // fixed number of exceptions could leave it almost nothing to read under way.
    constexpr int kExceptionsPerWriter = 40'000;
    constexpr int kMostPerWriter = 10 * kExceptionsPerWriter;
    constexpr std::uint64_t kMostExceptions = std::uint64_t{kRecordWriters} * kMostPerWriter;
    constexpr std::uint64_t kChanges = 100;

    StartLine start;
    // Set once a writer's first publish has returned, so its exception has been recorded.
    std::atomic<bool> recorded{false};
    std::atomic<bool> changedEnough{false};
    std::atomic<int> writersLeft{kRecordWriters};
    std::vector<int> raisedBy(kRecordWriters, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < kRecordWriters; ++w) {
        writers.emplace_back([&, w] {
            start.wait();
            int n = 0;
            for (; n < kMostPerWriter &&
                   (n < kExceptionsPerWriter || !changedEnough.load(std::memory_order_relaxed));
                 ++n) {
                publishAsWriter(w, n);
                recorded.store(true, std::memory_order_release);
            }
            raisedBy[static_cast<std::size_t>(w)] = n;
            writersLeft.fetch_sub(1, std::memory_order_release);
        });
    }

    // What the reader saw of each exception, so that a record that takes its sequence from one
    // exception and its texts from another shows against either: the sequence of writer w's
    // exception n, and the writer and number of each sequence (-1 while not seen).
    std::vector<std::vector<std::uint64_t>> sequenceOf(
        kRecordWriters, std::vector<std::uint64_t>(kMostPerWriter, 0));
    std::vector<std::pair<int, int>> exceptionOf(kMostExceptions + 1, {-1, -1});
    std::uint64_t reads = 0;
    std::uint64_t changes = 0;
    std::uint64_t last = 0;
    std::string failure;
    std::thread reader([&] {
        BridgeStatus status;
        start.wait();
        while (writersLeft.load(std::memory_order_acquire) > 0 && failure.empty()) {
            const bool mustHaveOne = recorded.load(std::memory_order_acquire);
            readBridgeStatus(status);
            ++reads;
            const ClearedJavaException& cleared = status.lastClearedException;
            const WriterRecord record = readWriterRecord(cleared);
            const char* fault = nullptr;
            if (cleared.sequence == 0) {
                fault = mustHaveOne ? "none after an exception was recorded" : nullptr;
            } else if (cleared.sequence < last) {
                fault = "the sequence went back";
            } else if (cleared.sequence > kMostExceptions) {
                fault = "a sequence never handed out";
            } else if (record.fault != nullptr) {
                fault = record.fault;
            } else if (record.number >= kMostPerWriter) {
                fault = "not a record of the writers";
            } else {
                std::uint64_t& sequence = sequenceOf[record.writer][record.number];
                std::pair<int, int>& exception = exceptionOf[cleared.sequence];
                if ((sequence != 0 && sequence != cleared.sequence) ||
                    (exception.first >= 0 &&
                     exception != std::pair<int, int>{record.writer, record.number})) {
                    fault = "the sequence of another exception";
                }
                sequence = cleared.sequence;
                exception = {record.writer, record.number};
                changes += cleared.sequence != last;
                last = cleared.sequence;
                if (changes == kChanges + 1) {
                    changedEnough.store(true, std::memory_order_relaxed);
                }
            }
            if (fault != nullptr) {
                failure = std::string(fault) + " (last #" + std::to_string(last) +
                          "): " + recordText(cleared);
            }
        }
    });
    start.open();
    for (std::thread& writer : writers) {
        writer.join();
    }
    reader.join();
    FAULT_CHECK_MESSAGE(failure.empty(), failure + ", after " + std::to_string(reads) + " reads");
    // The reader read while the record changed, not only before or after.
    FAULT_CHECK_MESSAGE(changes > kChanges, std::to_string(changes) + " changes in " +
                                                std::to_string(reads) + " reads");

    // Every exception counted, and the one kept is the last sequence handed out; the reader saw
    // none beyond it.
    std::uint64_t narrow = 0;
    std::uint64_t utf16 = 0;
    for (int w = 0; w < kRecordWriters; ++w) {
        (writerOperation(w) == BridgeOperation::publishNarrow ? narrow : utf16) +=
            static_cast<std::uint64_t>(raisedBy[static_cast<std::size_t>(w)]);
    }
    const BridgeStatus after = readStatus();
    SCENARIO_CHECK(after.lastClearedException.sequence == narrow + utf16);
    SCENARIO_CHECK(
        after.operations[static_cast<std::size_t>(BridgeOperation::publishNarrow)].javaExceptions ==
        narrow);
    SCENARIO_CHECK(
        after.operations[static_cast<std::size_t>(BridgeOperation::publishUtf16)].javaExceptions ==
        utf16);
    FAULT_CHECK_MESSAGE(last <= after.lastClearedException.sequence,
                        "the reader saw #" + std::to_string(last));
    endScenario();
}

void clearedExceptionWithWritersStopped() {
    beginRecordWriters();
    SCENARIO_CHECK(pipe(g_resumePipe) == 0);
    struct sigaction park {};
    park.sa_handler = &parkWriter;
    sigemptyset(&park.sa_mask);
    SCENARIO_CHECK(sigaction(SIGUSR1, &park, nullptr) == 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kRecordWriters; ++w) {
        writers.emplace_back([&stop, w] {
            for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                publishAsWriter(w, n);
            }
        });
    }
    // A read that does not return fails here, rather than when the launcher kills the process.
    std::atomic<bool> done{false};
    std::atomic<int> readsDone{0};
    std::thread watchdog([&] {
        int seen = -1;
        auto since = std::chrono::steady_clock::now();
        while (!done.load()) {
            const int now = readsDone.load();
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(10)) {
                failScenario(__FILE__, __LINE__,
                             "a read of the status waited for a writer that was stopped");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // 2,000 rounds, or as many as fit in 20 s but at least 200: each round waits until all eight
    // writers have been scheduled to take their signal, which on a loaded machine with two cores
    // can take tens of milliseconds. Writers stopped inside their records are common enough that
    // 200 rounds meet them.
    constexpr int kRounds = 2000;
    constexpr int kFewestRounds = 200;
    const auto roundsUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    BridgeStatus status;
    std::uint64_t last = 0;
    for (int round = 0; round < kRounds &&
                        (round < kFewestRounds || std::chrono::steady_clock::now() < roundsUntil);
         ++round) {
        g_stoppedWriters.store(0);
        g_resumedWriters.store(0);
        for (std::thread& writer : writers) {
            SCENARIO_CHECK(pthread_kill(writer.native_handle(), SIGUSR1) == 0);
        }
        awaitCount(g_stoppedWriters, kRecordWriters);
        // Every writer stands still, some perhaps in the middle of a record, and a read still
        // gives a whole record at once.
        readBridgeStatus(status);
        readsDone.fetch_add(1);
        const ClearedJavaException& cleared = status.lastClearedException;
        FAULT_CHECK_MESSAGE(cleared.sequence >= last, recordText(cleared));
        last = cleared.sequence;
        if (cleared.sequence != 0) {
            const WriterRecord record = readWriterRecord(cleared);
            FAULT_CHECK_MESSAGE(record.fault == nullptr,
                                std::string(record.fault ? record.fault : "") + ": " +
                                    recordText(cleared));
        }
        const char resume[kRecordWriters] = {};
        SCENARIO_CHECK(write(g_resumePipe[1], resume, sizeof resume) == sizeof resume);
        // Each takes its own byte before the next round.
        awaitCount(g_resumedWriters, kRecordWriters);
    }
    stop.store(true);
    for (std::thread& writer : writers) {
        writer.join();
    }
    done.store(true);
    watchdog.join();
    SCENARIO_CHECK(last > 0);
    endScenario();
}

} // namespace velmora_bridge::fault
