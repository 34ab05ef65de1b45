// The test double of the host's Java-interface library: tavi/tavi.h over a fake JNI environment
// that records every call and checks the JNI rules that a real JVM enforces only with -Xcheck:jni,
// or not at all. See TaviDouble.h for what is recorded and what counts as a violation.

#include "TaviDouble.h"

#include "JniFunctionList.h"

#include <tavi/tavi.h>

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavi_double {
namespace {

// ---------------------------------------------------------------------------------------------
// Java objects and references

enum class Kind : std::uintptr_t { Class = 1, Global = 2, String = 3, Throwable = 4 };

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Class:
        return "class";
    case Kind::Global:
        return "global";
    case Kind::String:
        return "string";
    case Kind::Throwable:
        return "throwable";
    }
    return "reference";
}

// A fake reference is an address that is never dereferenced; it carries its kind and number, so
// that any reference can be named in the trace, also after it was deleted.
constexpr std::uintptr_t kReferenceBase = 0x100000000000;

// The number is shifted past three bits of kind, and the sum past four zero bits, so a reference
// looks like an aligned address. Class number 5 gives (5 << 3) | 1 = 0x29, then 0x290, and so the
// reference 0x100000000290.
jobject makeReference(Kind kind, std::uint64_t number) {
    return reinterpret_cast<jobject>(kReferenceBase +
                                     (((number << 3) | static_cast<std::uintptr_t>(kind)) << 4));
}

// The kind and number mean something only when valid is true. Otherwise they keep their defaults,
// and the number 0 matches no reference, because newNumber starts at 1.
struct DecodedReference {
    bool valid = false;
    Kind kind = Kind::Class;
    std::uint64_t number = 0;
};

// Undoes makeReference without touching the address, so that any pointer may be passed in.
// 0x100000000290 gives the payload 0x29, whose low three bits are kind 1 (Class) and whose rest is
// number 5.
DecodedReference decode(jobject reference) {
    DecodedReference decoded;
    const auto value = reinterpret_cast<std::uintptr_t>(reference);
    // Null, addresses up to the base and addresses with any of the low four bits set cannot have
    // come from makeReference.
    if (value <= kReferenceBase || ((value - kReferenceBase) & 0xF) != 0) {
        return decoded;
    }
    const std::uintptr_t payload = (value - kReferenceBase) >> 4;
    const std::uintptr_t kind = payload & 7;
    // Three bits can hold 0 to 7, but only 1 to 4 are kinds. This check must come before the cast
    // below, so that no Kind outside the enumeration reaches kindName.
    if (kind < 1 || kind > 4) {
        return decoded;
    }
    decoded.valid = true;
    decoded.kind = static_cast<Kind>(kind);
    decoded.number = payload >> 3;
    return decoded;
}

std::string name(jobject reference) {
    if (reference == nullptr) {
        return "null";
    }
    const DecodedReference decoded = decode(reference);
    if (!decoded.valid) {
        // A pointer that the double did not make is shown by its address, since it has no kind or
        // number to show.
        char text[40];
        std::snprintf(text, sizeof text, "foreign(%p)", static_cast<void*>(reference));
        return text;
    }
    return std::string(kindName(decoded.kind)) + "#" + std::to_string(decoded.number);
}

// A Java exception: the class of the throwable, its message, and how its text can be read.
struct Throwable {
    // GetObjectClass turns this into the name of a local class reference, and toString puts it
    // before the message, as in "java.lang.RuntimeException: text".
    std::string className;
    std::string message;
    ThrowableText text = ThrowableText::Readable;
};

// What a live local reference of a thread stands for.
struct LocalReference {
    Kind kind = Kind::Class;
    // The string's text, or the class's name.
    std::string text;
    // Set for throwables.
    std::shared_ptr<const Throwable> throwable;
    // A string whose characters GetStringUTFChars cannot provide.
    bool charsUnavailable = false;
};

// The methods that the fake Java knows: ServerPubSub's static methods and Throwable.toString.
struct Method {
    const char* name;
    const char* signature;
    bool isStatic;
};

// The position in this table is the method's identity throughout the double: methodMissing,
// staticCalls, raiseMethod and raiseEveryCallOf all use it as their index. The names must stay
// distinct, because the lookup by name returns the first match.
constexpr Method kMethods[] = {
    {"initialize", "()V", true},
    {"publish", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", true},
    {"subscribe", "(Ljava/lang/String;Z)V", true},
    {"unsubscribe", "(Ljava/lang/String;Z)V", true},
    {"toString", "()Ljava/lang/String;", false},
};
constexpr int kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);

int methodIndex(const std::string& methodName) {
    for (int i = 0; i < kMethodCount; ++i) {
        if (methodName == kMethods[i].name) {
            return i;
        }
    }
    return -1;
}

// A method ID is the address of the method's entry in kMethods. It is therefore never null, is the
// same on every thread and stays valid for the life of the process.
jmethodID methodID(int index) {
    return reinterpret_cast<jmethodID>(const_cast<Method*>(&kMethods[index]));
}

// The index of the method that `id` stands for, or -1 for null or an ID the double never gave.
int methodIndex(jmethodID id) {
    // Compares addresses only, so a foreign ID is recognised without being dereferenced.
    for (int i = 0; i < kMethodCount; ++i) {
        if (id == methodID(i)) {
            return i;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// State

// The state of one thread: its environment, the guards it holds open, its pending exception and
// its local references. Only its own thread touches it.
struct ThreadState {
    // The address of this member is what JavaGuard hands out and what enterJni compares with. It
    // must not move, which is why State holds each ThreadState through a unique_ptr and not by
    // value in the vector.
    JNIEnv env{};
    // Counts nested guards. Only the fall to zero in ~JavaGuard checks for leaks and clears the
    // pending exception.
    int guardsWithEnvironment = 0;
    // NewGlobalRef demands that this is above zero, so a shutdown guard must enclose it on the
    // same thread.
    int runningShutdownGuards = 0;
    // Shared with the local references that ExceptionOccurred makes, so a throwable that is
    // cleared and thrown again is still the same object. pendingException() relies on this.
    std::shared_ptr<const Throwable> pending;
    std::unordered_map<std::uint64_t, LocalReference> locals;
    // Characters handed out by GetStringUTFChars and not yet released, with their string.
    std::map<const char*, std::uint64_t> chars;
    // The latest static call under the current outermost guard. observe() passes a copy of it on,
    // so that the events DeleteLocalRef and ~JavaGuard can be tied to the call they follow.
    ObservedCall last;
};

// A global reference: its number and whether it is still live. Written once when it is made, read
// by any thread; relaxed atomics, so that the double adds no ordering between the bridge's threads.
struct GlobalSlot {
    // Slots are filled in order and never reused. A released reference therefore keeps its slot,
    // and a second release or a later use of it can be told from a reference that never existed.
    std::atomic<std::uint64_t> number{0};
    std::atomic<bool> released{false};
};
constexpr int kGlobalSlots = 16;

// Sizes the countdown arrays, which are indexed by the value of a HostCall. A new HostCall needs a
// larger count here as well as a case in hostCallName.
constexpr int kHostCallCount = 5;

struct State {
    std::mutex mutex;
    // Under mutex.
    std::vector<std::string> trace;
    std::vector<std::string> violations;
    std::vector<std::unique_ptr<ThreadState>> threads;

    // Turns off the trace only. Violations are still collected and printed while this is false.
    std::atomic<bool> tracing{true};
    // One counter serves local and global references of all threads, so a number names one
    // reference in the whole trace, whatever its kind.
    std::atomic<std::uint64_t> lastNumber{0};

    // Programmed faults.
    std::atomic<int> guardsWithoutEnvironment{0};
    // Each entry is the number of calls until the failure: 0 is off, 1 means the next call. See
    // takeCountdown.
    std::atomic<int> hostThrowCountdown[kHostCallCount]{};
    std::atomic<int> stringFailCountdown[kHostCallCount]{};
    std::atomic<bool> classNotFound{false};
    std::atomic<long> findClassDelayMilliseconds{0};
    std::atomic<bool> jvmRunning{true};
    std::atomic<bool> newGlobalRefRaises{false};
    std::atomic<bool> methodMissing[kMethodCount]{};
    // An index into kMethods, or -1 for none. The call that raises puts it back to -1, while
    // raiseEveryCallOf stays set.
    std::atomic<int> raiseMethod{-1};
    std::atomic<int> raiseText{0};
    std::atomic<int> raiseEveryCallOf{-1};
    // Under mutex; empty for the default message.
    std::string raiseMessage;

    // Counts the calls that reached the fake Java, including those that then raise. A call refused
    // for a bad class or method ID, or ended by a programmed C++ exception, is not counted.
    std::atomic<long> staticCalls[kMethodCount]{};
    GlobalSlot globals[kGlobalSlots];
    std::atomic<int> globalCount{0};
    std::atomic<std::uintptr_t> lastGlobal{0};
    std::atomic<long> releases{0};
    std::atomic<std::uintptr_t> lastReleased{0};
    std::atomic<long> javaVMLookups{0};

    // Set while no other thread uses the double.
    std::function<std::string(const ObservedCall&)> observer;
    std::function<void(jobject)> releaseHook;
    std::function<void()> afterCharsHook;

    // The Java side's subscriptions: channel to flag.
    std::mutex javaMutex;
    std::map<std::string, bool> javaSubscribed;
    // The channels whose Java subscribe or unsubscribe is running now.
    std::set<std::string> javaChannelsInCall;
    std::vector<std::string> javaInconsistencies;
};

// Never destroyed: the bridge releases its global reference from an exit handler, which may run
// after this library's static objects would have been destroyed.
State& state() {
    // A function-local static is initialised once even when several threads arrive first at the
    // same time.
    static State* const instance = new State;
    return *instance;
}

bool tracing() {
    return state().tracing.load(std::memory_order_relaxed);
}

void record(std::string line) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.trace.push_back(std::move(line));
}

// Records the broken rule and returns, so the call under test goes on and a test can look at
// violations() afterwards.
void violation(const std::string& what) {
    State& s = state();
    std::fprintf(stderr, "tavi double: VIOLATION: %s\n", what.c_str());
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.violations.push_back(what);
    if (s.tracing.load(std::memory_order_relaxed)) {
        // Appended directly and not through record(), which would lock the same non-recursive
        // mutex again.
        s.trace.push_back("VIOLATION: " + what);
    }
}

std::uint64_t newNumber() {
    // fetch_add returns the old value, so the first number is 1 and 0 stays free to mean none.
    return state().lastNumber.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Takes one programmed use of a countdown: true when it reached its call.
bool takeCountdown(std::atomic<int>& countdown) {
    // A countdown of 3 goes to 2 and then 1 with the result false, and the third call takes it to
    // 0 and returns true. From then on it stays 0 and the loop is not entered, so a programmed
    // failure happens once.
    int value = countdown.load(std::memory_order_relaxed);
    while (value > 0) {
        // A failed exchange reloads value, so when two threads compete each takes its own step and
        // only one of them sees the 1.
        if (countdown.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
            return value == 1;
        }
    }
    return false;
}

// Takes one of a programmed number of uses: true while some were left.
bool takeOne(std::atomic<int>& remaining) {
    // Differs from takeCountdown in which uses succeed: with 2 programmed, the first two calls
    // return true and the third returns false.
    int value = remaining.load(std::memory_order_relaxed);
    while (value > 0) {
        if (remaining.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

bool takeFlag(std::atomic<bool>& flag) {
    // The exchange reads and clears in one step, so only one of several competing threads gets the
    // programmed fault.
    return flag.exchange(false, std::memory_order_relaxed);
}

const char* hostCallName(HostCall call) {
    switch (call) {
    case HostCall::FindClass:
        return "dexoFindClass";
    case HostCall::CreateStringNative:
        return "dexoCreateStringNative";
    case HostCall::CreateStringFromUString:
        return "dexoCreateStringFromUString";
    case HostCall::CallStaticVoidMethod:
        return "CallStaticVoidMethod";
    case HostCall::JavaGuard:
        return "JavaGuard";
    }
    return "?";
}

// Throws std::runtime_error if the programmed failure of `call` is due now; `line` is what the
// trace shows for the call.
void throwIfProgrammed(HostCall call, const std::string& line) {
    // Each use of a host call takes one step of its countdown, also when nothing is thrown. The
    // calls of all threads count together.
    if (takeCountdown(state().hostThrowCountdown[static_cast<int>(call)])) {
        if (tracing()) {
            record(line + " throws std::runtime_error");
        }
        throw std::runtime_error(std::string("programmed failure of ") + hostCallName(call));
    }
}

// Declared ahead to break a circle: currentThread needs the table for a new environment, and the
// functions in the table need currentThread.
const JNINativeInterface_& functionTable();

// Finds the calling thread's state through a thread-local pointer and creates it on first use.
// Only the creation takes the mutex, so callers must not hold it when a thread may be new.
ThreadState& currentThread() {
    thread_local ThreadState* current = nullptr;
    if (current == nullptr) {
        auto created = std::make_unique<ThreadState>();
        created->env.functions = &functionTable();
        current = created.get();
        State& s = state();
        const std::lock_guard<std::mutex> lock(s.mutex);
        // Kept for the life of the process, so that a thread's state outlives the thread.
        s.threads.push_back(std::move(created));
    }
    return *current;
}

// ---------------------------------------------------------------------------------------------
// Text in the trace

std::string quote(const std::string& text) {
    std::string quoted = "\"";
    // The unsigned char keeps bytes from 0x80 up from being sign-extended in the format below. The
    // byte 0xE9 becomes \xE9, and a newline becomes \x0A, so a trace line stays one line of ASCII.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            quoted += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            quoted += escaped;
        }
    }
    return quoted + "\"";
}

std::string quote(const std::u16string& text) {
    std::string quoted = "u\"";
    for (char16_t unit : text) {
        if (unit == u'"' || unit == u'\\') {
            quoted += '\\';
            quoted += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            quoted += static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
            quoted += escaped;
        }
    }
    return quoted + "\"";
}

std::string quoteOrNull(const char* text) {
    // The null is written without quotes, which tells a null pointer from the text "null".
    return text == nullptr ? "null" : quote(std::string(text));
}

// ---------------------------------------------------------------------------------------------
// Checks

bool allowedWhilePending(const char* function) {
    static const char* const kAllowed[] = {
        "ExceptionOccurred", "ExceptionCheck", "ExceptionClear",
        "ExceptionDescribe", "DeleteLocalRef", "ReleaseStringUTFChars",
    };
    // These calls can be made with an exception pending because they inspect it, clear it or give
    // resources back. Anything else that goes through enterJni is a violation until the exception
    // is cleared.
    return std::any_of(std::begin(kAllowed), std::end(kAllowed), [function](const char* allowed) {
        return std::strcmp(allowed, function) == 0;
    });
}

// The calling thread's state, after checking the rules every JNI call must keep.
ThreadState& enterJni(JNIEnv* env, const char* function) {
    // The checks are independent, so one call can record several violations. The state returned is
    // that of the calling thread even when env belongs to another, so the caller never touches a
    // foreign thread's state.
    ThreadState& self = currentThread();
    if (env != &self.env) {
        violation(std::string(function) + " called with an environment that is not this thread's");
    }
    if (self.guardsWithEnvironment == 0) {
        violation(std::string(function) + " called outside a JavaGuard that gave an environment");
    }
    if (self.pending && !allowedWhilePending(function)) {
        violation(std::string(function) + " called while " + self.pending->className +
                  " is pending");
    }
    return self;
}

// Java is reached only inside a guard that gave an environment, also through the host library.
ThreadState& enterHost(const char* function) {
    // Does not look at a pending exception, because the rule differs by function: dexoFindClass
    // and dexoGetStaticMethod accept one, while createString checks for it on its own.
    ThreadState& self = currentThread();
    if (self.guardsWithEnvironment == 0) {
        violation(std::string(function) + " called outside a JavaGuard that gave an environment");
    }
    return self;
}

// The live local reference `reference` of this thread, of the given kind, or null after recording
// the violation.
LocalReference* requireLocal(ThreadState& self, jobject reference, Kind kind,
                             const char* function) {
    if (reference == nullptr) {
        violation(std::string(function) + " called with a null " + kindName(kind));
        return nullptr;
    }
    // The kind is read from the reference itself, before the lookup, so a deleted reference of the
    // right kind is reported as no longer live and one of another kind as wrong.
    const DecodedReference decoded = decode(reference);
    if (!decoded.valid || decoded.kind != kind) {
        violation(std::string(function) + " called with " + name(reference) + " where a " +
                  kindName(kind) + " is needed");
        return nullptr;
    }
    // Each thread has its own map, so a local reference passed to another thread is not found here
    // and counts as a violation, as JNI demands.
    auto found = self.locals.find(decoded.number);
    if (found == self.locals.end()) {
        violation(std::string(function) + " called with " + name(reference) +
                  ", which is not a live local reference of this thread");
        return nullptr;
    }
    // The pointer stays valid when newLocal adds an entry, since an unordered_map does not move
    // its elements. It ends when the reference is deleted or the outermost guard closes.
    return &found->second;
}

// Returns released references too. Callers have to look at the released flag themselves, which
// lets them report a use after release apart from an unknown reference.
GlobalSlot* findGlobal(jobject reference) {
    const DecodedReference decoded = decode(reference);
    if (!decoded.valid || decoded.kind != Kind::Global) {
        return nullptr;
    }
    State& s = state();
    const int count = std::min(s.globalCount.load(std::memory_order_relaxed), kGlobalSlots);
    for (int i = 0; i < count; ++i) {
        if (s.globals[i].number.load(std::memory_order_relaxed) == decoded.number) {
            return &s.globals[i];
        }
    }
    return nullptr;
}

// Checks a class argument: a live global reference or a live local class reference.
bool requireClass(ThreadState& self, jclass clazz, const char* function) {
    if (clazz == nullptr) {
        violation(std::string(function) + " called with a null class");
        return false;
    }
    if (GlobalSlot* global = findGlobal(clazz)) {
        if (global->released.load(std::memory_order_relaxed)) {
            violation(std::string(function) + " called with " + name(clazz) +
                      ", which was released");
            return false;
        }
        return true;
    }
    // A global reference that NewGlobalRef did not give also arrives here, and is reported as the
    // wrong kind.
    return requireLocal(self, clazz, Kind::Class, function) != nullptr;
}

// Gives the reference a fresh number, never one used before, so a stale reference cannot come to
// mean a newer object.
jobject newLocal(ThreadState& self, LocalReference reference) {
    const std::uint64_t number = newNumber();
    const Kind kind = reference.kind;
    self.locals.emplace(number, std::move(reference));
    return makeReference(kind, number);
}

void raise(ThreadState& self, std::string className, std::string message,
           ThrowableText text = ThrowableText::Readable) {
    // Makes a new Throwable object and replaces what was pending. Callers that must keep an
    // earlier exception, such as dexoFindClass, test self.pending first.
    self.pending = std::make_shared<const Throwable>(
        Throwable{std::move(className), std::move(message), text});
}

void observe(ThreadState& self, const char* event) {
    State& s = state();
    if (!s.observer) {
        return;
    }
    // The observer gets a copy, with the event set only there, so that self.last is the same for
    // the next event.
    ObservedCall call = self.last;
    call.event = event;
    // Called with no lock of the double held, because the observer may call back into the bridge
    // or use the control functions, which take those locks.
    const std::string note = s.observer(call);
    if (!note.empty() && tracing()) {
        record("note: " + note);
    }
}

// ---------------------------------------------------------------------------------------------
// The Java side of ServerPubSub

void javaSubscribe(const std::string& channel, bool flag, bool subscribing) {
    State& s = state();
    const char* operation = subscribing ? "subscribe" : "unsubscribe";
    {
        const std::lock_guard<std::mutex> lock(s.javaMutex);
        // insert reports false when the channel is already in the set, which means that another
        // call for it has not finished. The inconsistency is noted and the operation still goes
        // on.
        if (!s.javaChannelsInCall.insert(channel).second) {
            s.javaInconsistencies.push_back(std::string(operation) + " of " + quote(channel) +
                                            " while another subscribe or unsubscribe of it ran");
        }
        auto found = s.javaSubscribed.find(channel);
        if (subscribing) {
            if (found != s.javaSubscribed.end()) {
                s.javaInconsistencies.push_back("subscribe of " + quote(channel) +
                                                ", which Java holds already");
            }
            // A repeated subscribe overwrites the flag, so a later unsubscribe is compared with
            // the newest one.
            s.javaSubscribed[channel] = flag;
        } else if (found == s.javaSubscribed.end()) {
            s.javaInconsistencies.push_back("unsubscribe of " + quote(channel) +
                                            ", which Java does not hold");
        } else {
            if (found->second != flag) {
                s.javaInconsistencies.push_back("unsubscribe of " + quote(channel) +
                                                " with another flag than it was subscribed with");
            }
            // The entry goes even when the flag differs, so a wrong flag yields one inconsistency
            // and does not leave the channel subscribed.
            s.javaSubscribed.erase(found);
        }
    }
    // The call lasts a moment longer, so that calls of the same channel which overlap are seen to.
    std::this_thread::yield();
    // The lock was given up before the yield, since holding it would keep out the very overlap
    // that the set is there to show. It is taken again to end the call.
    const std::lock_guard<std::mutex> lock(s.javaMutex);
    s.javaChannelsInCall.erase(channel);
}

// ---------------------------------------------------------------------------------------------
// The JNI functions that the double provides

jint JNICALL jniThrow(JNIEnv* env, jthrowable obj) {
    ThreadState& self = enterJni(env, "Throw");
    if (tracing()) {
        record("Throw(" + name(obj) + ")");
    }
    if (LocalReference* thrown = requireLocal(self, obj, Kind::Throwable, "Throw")) {
        // Makes the same Throwable object pending again, not a copy, so pendingException() gives
        // the same address as before the exception was taken and cleared.
        self.pending = thrown->throwable;
    }
    return JNI_OK;
}

jthrowable JNICALL exceptionOccurred(JNIEnv* env) {
    ThreadState& self = enterJni(env, "ExceptionOccurred");
    jobject result = nullptr;
    if (self.pending) {
        // The exception stays pending. The caller gets a new local reference at each call, and has
        // to delete it before the outermost guard closes.
        LocalReference reference;
        reference.kind = Kind::Throwable;
        reference.throwable = self.pending;
        result = newLocal(self, std::move(reference));
    }
    if (tracing()) {
        record("ExceptionOccurred -> " + name(result));
    }
    return static_cast<jthrowable>(result);
}

void JNICALL exceptionDescribe(JNIEnv* env) {
    ThreadState& self = enterJni(env, "ExceptionDescribe");
    if (tracing()) {
        record("ExceptionDescribe");
    }
    // As the JVM's, it prints the exception and clears it.
    self.pending.reset();
}

void JNICALL exceptionClear(JNIEnv* env) {
    ThreadState& self = enterJni(env, "ExceptionClear");
    if (tracing()) {
        record("ExceptionClear");
    }
    self.pending.reset();
}

jboolean JNICALL exceptionCheck(JNIEnv* env) {
    ThreadState& self = enterJni(env, "ExceptionCheck");
    const bool pending = static_cast<bool>(self.pending);
    if (tracing()) {
        record(std::string("ExceptionCheck -> ") + (pending ? "true" : "false"));
    }
    return pending ? JNI_TRUE : JNI_FALSE;
}

jobject JNICALL newGlobalRef(JNIEnv* env, jobject lobj) {
    ThreadState& self = enterJni(env, "NewGlobalRef");
    State& s = state();
    const std::string line = "NewGlobalRef(" + name(lobj) + ")";
    // Creating a global reference is tied to a JVM that is known to run, so the shutdown guard
    // must be open on this thread and must have found the JVM running.
    if (self.runningShutdownGuards == 0) {
        violation("NewGlobalRef called outside a JVMShutdownGuard that said the JVM runs");
    }
    if (requireLocal(self, lobj, Kind::Class, "NewGlobalRef") == nullptr) {
        if (tracing()) {
            record(line + " -> null");
        }
        return nullptr;
    }
    // Taken only after the argument was checked, so a call with a bad reference does not use up
    // the programmed failure.
    if (takeFlag(s.newGlobalRefRaises)) {
        raise(self, "java.lang.OutOfMemoryError", "programmed failure of NewGlobalRef");
        if (tracing()) {
            record(line + " -> null, java.lang.OutOfMemoryError pending");
        }
        return nullptr;
    }
    // The next free slot is also the number of global references made so far. Released ones count
    // too, so the limit of 16 is for the whole process.
    const int slot = s.globalCount.load(std::memory_order_relaxed);
    if (slot >= kGlobalSlots) {
        std::fprintf(stderr, "tavi double: more than %d global references\n", kGlobalSlots);
        std::abort();
    }
    const std::uint64_t number = newNumber();
    s.globals[slot].number.store(number, std::memory_order_relaxed);
    s.globalCount.store(slot + 1, std::memory_order_relaxed);
    jobject global = makeReference(Kind::Global, number);
    s.lastGlobal.store(reinterpret_cast<std::uintptr_t>(global), std::memory_order_relaxed);
    if (tracing()) {
        record(line + " -> " + name(global));
    }
    return global;
}

void JNICALL deleteLocalRef(JNIEnv* env, jobject obj) {
    ThreadState& self = enterJni(env, "DeleteLocalRef");
    if (tracing()) {
        record("DeleteLocalRef(" + name(obj) + ")");
    }
    // Null is accepted without a violation, as JNI allows. The order below matters: erase runs
    // only for a valid reference that is not a global one, and its result 0 shows that the
    // reference was not live.
    if (obj != nullptr) {
        const DecodedReference decoded = decode(obj);
        if (!decoded.valid || decoded.kind == Kind::Global ||
            self.locals.erase(decoded.number) == 0) {
            violation("DeleteLocalRef of " + name(obj) +
                      ", which is not a live local reference of this thread");
        }
    }
    // Also reported for null and for a failed delete. The observer sees the static call that came
    // before, through self.last.
    observe(self, "DeleteLocalRef");
}

jclass JNICALL getObjectClass(JNIEnv* env, jobject obj) {
    ThreadState& self = enterJni(env, "GetObjectClass");
    jobject result = nullptr;
    // Only throwables are accepted, since the fake Java hands out no other objects whose class
    // could be asked for.
    if (LocalReference* object = requireLocal(self, obj, Kind::Throwable, "GetObjectClass")) {
        LocalReference reference;
        reference.kind = Kind::Class;
        reference.text = object->throwable->className;
        result = newLocal(self, std::move(reference));
    }
    if (tracing()) {
        record("GetObjectClass(" + name(obj) + ") -> " + name(result));
    }
    return static_cast<jclass>(result);
}

jmethodID JNICALL getMethodID(JNIEnv* env, jclass clazz, const char* methodName,
                              const char* signature) {
    ThreadState& self = enterJni(env, "GetMethodID");
    std::string line = "GetMethodID(" + name(clazz) + ", " + quoteOrNull(methodName) + ", " +
                       quoteOrNull(signature) + ")";
    jmethodID result = nullptr;
    if (requireClass(self, clazz, "GetMethodID") && methodName != nullptr && signature != nullptr) {
        for (int i = 0; i < kMethodCount; ++i) {
            // Name and signature must both match an instance method. The static ones are left out,
            // as they are looked up through dexoGetStaticMethod.
            if (!kMethods[i].isStatic && std::strcmp(kMethods[i].name, methodName) == 0 &&
                std::strcmp(kMethods[i].signature, signature) == 0) {
                result = methodID(i);
            }
        }
    }
    if (result == nullptr) {
        // Also reached after a bad class or a null name, so a null result from here always comes
        // with a pending exception.
        raise(self, "java.lang.NoSuchMethodError", methodName == nullptr ? "" : methodName);
        line += " -> null, java.lang.NoSuchMethodError pending";
    } else {
        line += std::string(" -> ") + methodName;
    }
    if (tracing()) {
        record(line);
    }
    return result;
}

// The argument list has no name because toString, the one instance method in the table, takes no
// arguments.
jobject JNICALL callObjectMethodV(JNIEnv* env, jobject obj, jmethodID id, va_list) {
    ThreadState& self = enterJni(env, "CallObjectMethod");
    const int index = methodIndex(id);
    std::string line =
        "CallObjectMethod(" + name(obj) + ", " +
        (index < 0 ? (id == nullptr ? "null" : "foreign method ID") : kMethods[index].name) + ")";
    if (id == nullptr) {
        violation("CallObjectMethod called with a null method ID");
    } else if (index < 0 || kMethods[index].isStatic) {
        violation("CallObjectMethod called with a method ID that is not toString's");
    }
    LocalReference* object = requireLocal(self, obj, Kind::Throwable, "CallObjectMethod");
    jobject result = nullptr;
    if (object != nullptr && index >= 0 && !kMethods[index].isStatic) {
        // Stays valid through raise and newLocal below, because the local reference keeps the
        // Throwable alive.
        const Throwable& throwable = *object->throwable;
        switch (throwable.text) {
        case ThrowableText::ToStringThrows:
            raise(self, "java.lang.RuntimeException", "toString failed");
            line += " -> null, java.lang.RuntimeException pending";
            break;
        case ThrowableText::ToStringNull:
            // A null without a pending exception: the caller must test the result as well as the
            // exception.
            line += " -> null";
            break;
        case ThrowableText::Readable:
        case ThrowableText::CharsUnavailable: {
            LocalReference text;
            text.kind = Kind::String;
            // For the class java.lang.RuntimeException and the message "x" the string is
            // "java.lang.RuntimeException: x", the form of Java's own toString.
            text.text = throwable.className + ": " + throwable.message;
            // The string itself is created, and the failure shows only when GetStringUTFChars is
            // called on it.
            text.charsUnavailable = throwable.text == ThrowableText::CharsUnavailable;
            result = newLocal(self, std::move(text));
            line += " -> " + name(result);
            break;
        }
        }
    }
    if (tracing()) {
        record(line);
    }
    return result;
}

jobject JNICALL callObjectMethod(JNIEnv* env, jobject obj, jmethodID id, ...) {
    va_list args;
    va_start(args, id);
    jobject result = callObjectMethodV(env, obj, id, args);
    va_end(args);
    return result;
}

const char* JNICALL getStringUTFChars(JNIEnv* env, jstring str, jboolean* isCopy) {
    ThreadState& self = enterJni(env, "GetStringUTFChars");
    std::string line = "GetStringUTFChars(" + name(str) +
                       (isCopy == nullptr ? ", isCopy=null)" : ", isCopy=asked)");
    LocalReference* string = requireLocal(self, str, Kind::String, "GetStringUTFChars");
    char* chars = nullptr;
    if (string != nullptr) {
        if (string->charsUnavailable) {
            raise(self, "java.lang.OutOfMemoryError", "programmed failure of GetStringUTFChars");
            line += " -> null, java.lang.OutOfMemoryError pending";
        } else {
            // A separate copy for each call, ending with a null character. It does not depend on
            // the string's local reference, and is owned by self.chars until it is released.
            chars = new char[string->text.size() + 1];
            std::memcpy(chars, string->text.c_str(), string->text.size() + 1);
            // The number of the string is kept with the characters, so that a release with another
            // string is noticed.
            self.chars.emplace(chars, decode(str).number);
            if (isCopy != nullptr) {
                *isCopy = JNI_TRUE;
            }
            line += " -> " + quote(string->text);
        }
    }
    if (tracing()) {
        record(line);
    }
    // Runs only when characters were handed out, and after they were registered, so code in the
    // hook that throws or calls back leaves them known to the guard's leak check.
    if (chars != nullptr && state().afterCharsHook) {
        state().afterCharsHook();
    }
    return chars;
}

void JNICALL releaseStringUTFChars(JNIEnv* env, jstring str, const char* chars) {
    ThreadState& self = enterJni(env, "ReleaseStringUTFChars");
    if (tracing()) {
        record("ReleaseStringUTFChars(" + name(str) + ")");
    }
    auto found = self.chars.find(chars);
    // An invalid str decodes to number 0, which no string has, so it fails here too. Null
    // characters are never in the map and fail as well.
    if (found == self.chars.end() || found->second != decode(str).number) {
        violation("ReleaseStringUTFChars of characters that GetStringUTFChars did not give for " +
                  name(str));
        return;
    }
    self.chars.erase(found);
    // Matches the new[] in getStringUTFChars. On the violation path above nothing is freed, so
    // characters still registered remain for the outermost guard to free.
    delete[] chars;
}

// Reads the arguments as the method's signature declares them.
std::string readArguments(ThreadState& self, const char* signature, va_list args,
                          ObservedCall& call) {
    std::string text;
    bool firstString = true;
    // Starts after the opening parenthesis and stops at the closing one. For
    // "(Ljava/lang/String;Z)V" it reads one object, then one boolean, and gives ", string#4, true"
    // if the string is number 4.
    for (const char* p = signature + 1; *p != '\0' && *p != ')'; ++p) {
        text += ", ";
        switch (*p) {
        case 'L':
        case '[': {
            // An array is a single object argument whatever its element type, so its brackets are
            // skipped and p is left on the last character of the type. The loop's own step then
            // moves past it.
            while (*p == '[') {
                ++p;
            }
            if (*p == 'L') {
                while (*p != ';' && *p != '\0') {
                    ++p;
                }
            }
            jobject argument = va_arg(args, jobject);
            text += name(argument);
            if (LocalReference* string =
                    requireLocal(self, argument, Kind::String, "CallStaticVoidMethod")) {
                if (firstString) {
                    // The first string argument is the channel in publish, subscribe and
                    // unsubscribe alike. Later strings are checked and traced but not kept.
                    call.channel = string->text;
                }
            }
            // Cleared even when the reference was bad, so that the second string is never mistaken
            // for the channel.
            firstString = false;
            break;
        }
        case 'Z': {
            // A jboolean passed through "..." is promoted to int and must be read as one. A value
            // such as 2 is shown as jboolean(2), so that it stands out, and counts as true.
            const int value = va_arg(args, int);
            text += value == JNI_TRUE    ? "true"
                    : value == JNI_FALSE ? "false"
                                         : "jboolean(" + std::to_string(value) + ")";
            call.flag = value != JNI_FALSE;
            break;
        }
        case 'B':
        case 'C':
        case 'S':
        case 'I':
            // The smaller integer types are promoted to int, and float to double below, so va_arg
            // has to name the promoted type.
            text += std::to_string(va_arg(args, int));
            break;
        case 'J':
            text += std::to_string(va_arg(args, jlong));
            break;
        case 'F':
        case 'D':
            text += std::to_string(va_arg(args, double));
            break;
        default:
            text += "?";
            break;
        }
    }
    return text;
}

void JNICALL callStaticVoidMethodV(JNIEnv* env, jclass clazz, jmethodID id, va_list args) {
    ThreadState& self = enterJni(env, "CallStaticVoidMethod");
    State& s = state();
    const int index = methodIndex(id);
    std::string line =
        "CallStaticVoidMethod(" + name(clazz) + ", " +
        (index < 0 ? (id == nullptr ? "null" : "foreign method ID") : kMethods[index].name);
    // Problems are collected first and the call is refused only further down, so that one bad call
    // reports both its class and its method ID, and the trace line still shows its arguments.
    bool callable = true;
    if (clazz == nullptr) {
        violation("CallStaticVoidMethod called with a null class");
        callable = false;
    } else if (GlobalSlot* global = findGlobal(clazz);
               global == nullptr || global->released.load(std::memory_order_relaxed)) {
        violation("CallStaticVoidMethod called with " + name(clazz) +
                  ", which is not a live global reference to the class");
        callable = false;
    }
    if (id == nullptr) {
        violation("CallStaticVoidMethod called with a null method ID");
        callable = false;
    } else if (index < 0 || !kMethods[index].isStatic) {
        violation("CallStaticVoidMethod called with a method ID that dexoGetStaticMethod did not "
                  "give");
        callable = false;
    }
    ObservedCall call;
    // With an unknown ID there is no signature, so the arguments cannot be read and are left
    // alone.
    if (index >= 0) {
        call.method = kMethods[index].name;
        line += readArguments(self, kMethods[index].signature, args, call);
    }
    line += ")";
    // Set before the programmed throw, so that the observer still sees this call when the guard
    // closes during unwinding.
    self.last = call;
    throwIfProgrammed(HostCall::CallStaticVoidMethod, line);
    if (!callable) {
        if (tracing()) {
            record(line);
        }
        return;
    }
    s.staticCalls[index].fetch_add(1, std::memory_order_relaxed);
    // compare_exchange_strong writes the current value into expected on failure, so it needs a
    // copy of its own to leave index unchanged.
    int expected = index;
    const bool raisingEvery = s.raiseEveryCallOf.load(std::memory_order_relaxed) == index;
    // Not evaluated when the method raises at every call, so a one-time raise programmed for the
    // same method stays armed. With raiseMethod at 2, a call of index 1 leaves it alone, and the
    // next call of index 2 sets it to -1 and raises.
    const bool raising = raisingEvery || s.raiseMethod.compare_exchange_strong(
                                             expected, -1, std::memory_order_relaxed);
    if (raising) {
        line += " raises java.lang.IllegalStateException";
    } else if (call.method == "subscribe" || call.method == "unsubscribe") {
        // Reached only when nothing is raised: a subscribe or unsubscribe that throws leaves the
        // fake Java's subscriptions as they were.
        javaSubscribe(call.channel, call.flag, call.method == "subscribe");
    }
    if (tracing()) {
        record(line);
    }
    // The service's own code runs here, before it throws and before the call returns.
    observe(self, "CallStaticVoidMethod");
    // A call back into the bridge from there may have made static calls of its own.
    self.last = call;
    if (raisingEvery) {
        // The message is the channel, so a test with many threads can tell whose call an exception
        // belongs to.
        raise(self, "java.lang.IllegalStateException", call.channel);
    } else if (raising) {
        std::string message;
        {
            const std::lock_guard<std::mutex> lock(s.mutex);
            // Taken out under the mutex, so the next programmed raise starts again with the
            // default message unless it brings its own.
            message = std::exchange(s.raiseMessage, {});
        }
        if (message.empty()) {
            message = std::string("programmed failure of ") + kMethods[index].name;
        }
        raise(self, "java.lang.IllegalStateException", std::move(message),
              static_cast<ThrowableText>(s.raiseText.load(std::memory_order_relaxed)));
    }
}

void JNICALL callStaticVoidMethod(JNIEnv* env, jclass clazz, jmethodID id, ...) {
    va_list args;
    va_start(args, id);
    // A programmed failure leaves the function below as a C++ exception, and va_end must run on
    // that way too. callObjectMethod needs no such handler, as its path has no programmed throw.
    try {
        callStaticVoidMethodV(env, clazz, id, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

// Every other entry of the table ends the process with a message naming it.
[[noreturn]] void unprovided(const char* function) {
    std::fprintf(stderr,
                 "tavi double: the bridge called JNI %s, which the double does not provide\n",
                 function);
    // abort does not promise to flush streams, so the name of the function is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// Makes one stub for each listed function, because the table entry alone must tell which name to
// print. The stubs take no arguments and never return.
#define VELMORA_FAULT_UNPROVIDED(function)                                                         \
    [[noreturn]] void unprovided##function() {                                                     \
        unprovided(#function);                                                                     \
    }
VELMORA_FAULT_JNI_FUNCTIONS(VELMORA_FAULT_UNPROVIDED)
#undef VELMORA_FAULT_UNPROVIDED

#define VELMORA_FAULT_COUNT(function) +1
constexpr std::size_t kListedFunctions = 0 VELMORA_FAULT_JNI_FUNCTIONS(VELMORA_FAULT_COUNT);
#undef VELMORA_FAULT_COUNT
// Four reserved entries, then the functions.
static_assert(sizeof(JNINativeInterface_) == (4 + kListedFunctions) * sizeof(void*),
              "the list of JNI functions does not cover the whole table");

JNINativeInterface_ makeFunctionTable() {
    // The value initialisation leaves the reserved entries null, as the list covers only the
    // functions.
    JNINativeInterface_ table{};
    char* const entries = reinterpret_cast<char*>(&table);
    // Each entry first gets its aborting stub; the stub is only ever called to end the process.
#define VELMORA_FAULT_STUB(function)                                                               \
    {                                                                                              \
        void (*stub)() = &unprovided##function;                                                    \
        static_assert(sizeof(stub) == sizeof(table.function), "entry of another size");            \
        std::memcpy(entries + offsetof(JNINativeInterface_, function), &stub, sizeof stub);        \
    }
    VELMORA_FAULT_JNI_FUNCTIONS(VELMORA_FAULT_STUB)
#undef VELMORA_FAULT_STUB
    table.Throw = &jniThrow;
    // These assignments have to follow the stubs, which would otherwise overwrite them. Adding a
    // JNI function to the double means adding a line here, or its stub still ends the process.
    table.ExceptionOccurred = &exceptionOccurred;
    table.ExceptionDescribe = &exceptionDescribe;
    table.ExceptionClear = &exceptionClear;
    table.ExceptionCheck = &exceptionCheck;
    table.NewGlobalRef = &newGlobalRef;
    table.DeleteLocalRef = &deleteLocalRef;
    table.GetObjectClass = &getObjectClass;
    table.GetMethodID = &getMethodID;
    table.CallObjectMethod = &callObjectMethod;
    // The variadic and the va_list form are both needed: the C++ wrappers of JNIEnv call the V
    // entries, while code that goes through the table directly can use either.
    table.CallObjectMethodV = &callObjectMethodV;
    table.CallStaticVoidMethod = &callStaticVoidMethod;
    table.CallStaticVoidMethodV = &callStaticVoidMethodV;
    table.GetStringUTFChars = &getStringUTFChars;
    table.ReleaseStringUTFChars = &releaseStringUTFChars;
    return table;
}

const JNINativeInterface_& functionTable() {
    // Built once and shared by the environments of all threads. Its address must stay valid as
    // long as they do, which a function-local static gives.
    static const JNINativeInterface_ table = makeFunctionTable();
    return table;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Control

void withoutEnvironmentForNextGuards(int count) {
    // Replaces what is left of an earlier setting and does not add to it. A count of 0 turns the
    // fault off.
    state().guardsWithoutEnvironment.store(count, std::memory_order_relaxed);
}

void throwFromHost(HostCall call, int nth) {
    // nth counts from this moment: 1 is the next call, 2 the one after it, and 0 cancels.
    state().hostThrowCountdown[static_cast<int>(call)].store(nth, std::memory_order_relaxed);
}

void failStringCreation(HostCall call, int nth) {
    // Only the two string functions use this countdown. It is separate from the one of
    // throwFromHost, and a call that throws a C++ exception does not get as far as taking a step
    // of it.
    state().stringFailCountdown[static_cast<int>(call)].store(nth, std::memory_order_relaxed);
}

void nextClassNotFound() {
    state().classNotFound.store(true, std::memory_order_relaxed);
}

void setFindClassDelay(std::chrono::milliseconds delay) {
    state().findClassDelayMilliseconds.store(static_cast<long>(delay.count()),
                                             std::memory_order_relaxed);
}

void setJvmRunning(bool running) {
    state().jvmRunning.store(running, std::memory_order_relaxed);
}

void nextNewGlobalRefRaises() {
    state().newGlobalRefRaises.store(true, std::memory_order_relaxed);
}

void setStaticMethodMissing(const std::string& method) {
    const int index = methodIndex(method);
    // A misspelt name ends the process at once, since a fault that is never programmed would let a
    // test pass without testing anything.
    if (index < 0) {
        std::fprintf(stderr, "tavi double: no method %s\n", method.c_str());
        std::abort();
    }
    // Stays in force for the rest of the process. Only the lookup fails; an ID that was handed out
    // earlier can still be called.
    state().methodMissing[index].store(true, std::memory_order_relaxed);
}

void raiseAfterNextStaticCall(const std::string& method, ThrowableText text,
                              const std::string& message) {
    const int index = methodIndex(method);
    if (index < 0 || !kMethods[index].isStatic) {
        std::fprintf(stderr, "tavi double: no static method %s\n", method.c_str());
        std::abort();
    }
    State& s = state();
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        // There is one place for a one-time raise, so programming another before it was used
        // replaces method, text and message together.
        s.raiseMessage = message;
    }
    s.raiseText.store(static_cast<int>(text), std::memory_order_relaxed);
    s.raiseMethod.store(index, std::memory_order_relaxed);
}

void raiseAfterEveryStaticCall(const std::string& method) {
    const int index = methodIndex(method);
    if (index < 0 || !kMethods[index].isStatic) {
        std::fprintf(stderr, "tavi double: no static method %s\n", method.c_str());
        std::abort();
    }
    // Applies to one method at a time. Naming another method moves it there.
    state().raiseEveryCallOf.store(index, std::memory_order_relaxed);
}

void raisePendingException(const std::string& message) {
    // Must run inside a guard that gave an environment, or it is a violation. The exception lasts
    // until it is cleared or the thread's outermost guard closes.
    ThreadState& self = enterHost("raisePendingException");
    raise(self, "java.lang.RuntimeException", message);
    if (tracing()) {
        record("the thread's own java.lang.RuntimeException is pending: " + message);
    }
}

const void* pendingException() {
    // The address serves only for comparison: equal before and after a call into the bridge means
    // that the same exception object is pending.
    return currentThread().pending.get();
}

void setObserver(std::function<std::string(const ObservedCall&)> observer) {
    state().observer = std::move(observer);
}

void setReleaseHook(std::function<void(jobject)> hook) {
    state().releaseHook = std::move(hook);
}

void setAfterCharsHook(std::function<void()> hook) {
    state().afterCharsHook = std::move(hook);
}

void setTracing(bool on) {
    state().tracing.store(on, std::memory_order_relaxed);
}

std::vector<std::string> takeTrace() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Empties the trace, so each call returns only what was recorded since the last one.
    // violations() and javaInconsistencies() return copies and keep what they have.
    return std::exchange(s.trace, {});
}

std::vector<std::string> violations() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.violations;
}

long staticCalls(const std::string& method) {
    const int index = methodIndex(method);
    // An unknown name gives 0 here, where the functions that program faults abort.
    return index < 0 ? 0 : state().staticCalls[index].load(std::memory_order_relaxed);
}

long releaseCalls() {
    return state().releases.load(std::memory_order_relaxed);
}

jobject lastReleased() {
    return reinterpret_cast<jobject>(state().lastReleased.load(std::memory_order_relaxed));
}

long javaVMLookups() {
    return state().javaVMLookups.load(std::memory_order_relaxed);
}

jobject lastGlobalRef() {
    return reinterpret_cast<jobject>(state().lastGlobal.load(std::memory_order_relaxed));
}

std::string describe(jobject reference) {
    return name(reference);
}

std::vector<std::string> javaSubscriptions() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.javaMutex);
    std::vector<std::string> channels;
    // The map is ordered by channel, so the result can be compared with a fixed list, for example
    // "a (true)" before "b (false)".
    for (const auto& [channel, flag] : s.javaSubscribed) {
        channels.push_back(channel + (flag ? " (true)" : " (false)"));
    }
    return channels;
}

std::vector<std::string> javaInconsistencies() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.javaMutex);
    return s.javaInconsistencies;
}

} // namespace tavi_double

// ---------------------------------------------------------------------------------------------
// The host library's API

namespace tavi {

using namespace tavi_double;

JavaGuard::JavaGuard(const char* threadName) : m_env(nullptr) {
    ThreadState& self = currentThread();
    const std::string line = "JavaGuard(" + quoteOrNull(threadName) + ")";
    // Comes before anything is counted: when a constructor throws, its destructor does not run, so
    // a count made earlier would never be taken back.
    throwIfProgrammed(HostCall::JavaGuard, line);
    if (takeOne(state().guardsWithoutEnvironment)) {
        if (tracing()) {
            record(line + " -> no environment");
        }
        // m_env stays null, and the destructor uses that to know that this guard was not counted.
        return;
    }
    // Only the outermost guard clears the last call. A nested guard, such as one opened by a call
    // back into the bridge, must not wipe what its caller did.
    if (self.guardsWithEnvironment++ == 0) {
        self.last = ObservedCall{};
    }
    m_env = &self.env;
    if (tracing()) {
        record(line + " -> env");
    }
}

JavaGuard::~JavaGuard() {
    if (m_env == nullptr) {
        if (tracing()) {
            record("~JavaGuard");
        }
        return;
    }
    ThreadState& self = currentThread();
    if (tracing()) {
        record(self.pending ? "~JavaGuard with " + self.pending->className + " pending"
                            : std::string("~JavaGuard"));
    }
    // Still inside the guard, because the count falls only afterwards. JNI calls made by the
    // observer therefore keep the rules, and the references they leave are found by the check
    // below.
    observe(self, "~JavaGuard");
    if (--self.guardsWithEnvironment > 0) {
        // Local references, characters and a pending exception belong to the outermost guard, so a
        // nested one leaves them untouched.
        return;
    }
    // The outermost guard of the thread: what the thread still holds would pile up on a
    // long-lived native thread.
    if (!self.locals.empty()) {
        std::vector<std::uint64_t> numbers;
        for (const auto& entry : self.locals) {
            numbers.push_back(entry.first);
        }
        // The order of an unordered_map is unspecified, so the numbers are sorted to give the same
        // message in each run.
        std::sort(numbers.begin(), numbers.end());
        std::string held;
        for (std::uint64_t number : numbers) {
            held += " " + name(makeReference(self.locals[number].kind, number));
        }
        violation("local references still live when the guard closed:" + held);
        // Cleared after the report, so that the next guard on this thread does not report the same
        // references again.
        self.locals.clear();
    }
    if (!self.chars.empty()) {
        violation("string characters not released when the guard closed");
        for (const auto& entry : self.chars) {
            delete[] entry.first;
        }
        self.chars.clear();
    }
    // The host describes and clears what is still pending on a thread that it attached.
    self.pending.reset();
}

JVMShutdownGuard::JVMShutdownGuard()
    : m_running(state().jvmRunning.load(std::memory_order_relaxed)) {
    // The answer is read once and kept in m_running, so the destructor takes back exactly what was
    // counted here, even if setJvmRunning changes the setting in between.
    if (m_running) {
        ++currentThread().runningShutdownGuards;
    }
    if (tracing()) {
        record(m_running ? "JVMShutdownGuard -> running" : "JVMShutdownGuard -> not running");
    }
}

JVMShutdownGuard::~JVMShutdownGuard() {
    if (m_running) {
        --currentThread().runningShutdownGuards;
    }
    if (tracing()) {
        record("~JVMShutdownGuard");
    }
}

void logHelper(std::string operation, jobject reference) {
    if (tracing()) {
        record("logHelper(" + quote(operation) + ", " + name(reference) + ")");
    }
}

namespace detail {

void safeGlobalRefDelete(jobject globalReference) {
    // Has no guard check, unlike the other host functions, since a release may also come from the
    // exit handler, where no guard is open.
    State& s = state();
    if (tracing()) {
        record("safeGlobalRefDelete(" + name(globalReference) + ")");
    }
    // Counts null and repeated releases as well, so releaseCalls() is the number of calls, not of
    // references freed.
    s.releases.fetch_add(1, std::memory_order_relaxed);
    s.lastReleased.store(reinterpret_cast<std::uintptr_t>(globalReference),
                         std::memory_order_relaxed);
    if (globalReference != nullptr) {
        GlobalSlot* global = findGlobal(globalReference);
        if (global == nullptr) {
            violation("safeGlobalRefDelete of " + name(globalReference) +
                      ", which NewGlobalRef did not give");
        } else if (global->released.exchange(true, std::memory_order_relaxed)) {
            violation("safeGlobalRefDelete of " + name(globalReference) +
                      ", which was released already");
        }
    }
    // Runs for null too, and after the flag was set, so the hook finds the reference already
    // released.
    if (s.releaseHook) {
        s.releaseHook(globalReference);
    }
}

} // namespace detail

jclass dexoFindClass(const char* className) {
    State& s = state();
    const std::string line = "dexoFindClass(" + quoteOrNull(className) + ")";
    // The delay comes first, with no lock held, so that other threads can reach the same lookup
    // while this one sleeps.
    if (const long delay = s.findClassDelayMilliseconds.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    throwIfProgrammed(HostCall::FindClass, line);
    ThreadState& self = enterHost("dexoFindClass");
    // A null name fails by itself and does not use up the programmed failure, because takeFlag is
    // then not evaluated.
    if (className == nullptr || takeFlag(s.classNotFound)) {
        // The lookup's own error is dropped when an exception was pending before.
        if (!self.pending) {
            raise(self, "java.lang.NoClassDefFoundError",
                  className == nullptr ? "" : std::string(className));
        }
        if (tracing()) {
            record(line + " -> null, java.lang.NoClassDefFoundError pending");
        }
        return nullptr;
    }
    // Any other name succeeds. The double does not compare it with a known class, it only keeps
    // the name as the reference's text.
    LocalReference reference;
    reference.kind = Kind::Class;
    reference.text = className;
    jobject found = newLocal(self, std::move(reference));
    if (tracing()) {
        record(line + " -> " + name(found));
    }
    return static_cast<jclass>(found);
}

jmethodID dexoGetStaticMethod(jclass clazz, const char* methodName, const char* signature) {
    State& s = state();
    ThreadState& self = enterHost("dexoGetStaticMethod");
    std::string line = "dexoGetStaticMethod(" + name(clazz) + ", " + quoteOrNull(methodName) +
                       ", " + quoteOrNull(signature) + ")";
    // Noted before the lookup, so the trace shows which lookups ran with an exception already
    // pending, which is allowed here.
    if (self.pending) {
        line += " with exception pending";
    }
    jmethodID result = nullptr;
    // Accepts a local class reference as well as a live global one. A bad class is a violation and
    // then ends like a method that was not found.
    if (requireClass(self, clazz, "dexoGetStaticMethod") && methodName != nullptr &&
        signature != nullptr) {
        for (int i = 0; i < kMethodCount; ++i) {
            if (kMethods[i].isStatic && std::strcmp(kMethods[i].name, methodName) == 0 &&
                std::strcmp(kMethods[i].signature, signature) == 0 &&
                !s.methodMissing[i].load(std::memory_order_relaxed)) {
                result = methodID(i);
            }
        }
    }
    if (result != nullptr) {
        line += std::string(" -> ") + methodName;
    } else if (self.pending) {
        // The exception that was pending is restored; the lookup's own error is dropped.
        line += " -> null";
    } else {
        raise(self, "java.lang.NoSuchMethodError", methodName == nullptr ? "" : methodName);
        line += " -> null, java.lang.NoSuchMethodError pending";
    }
    if (tracing()) {
        record(line);
    }
    return result;
}

namespace {

jstring createString(JNIEnv* env, HostCall call, const std::string& shown, std::string text) {
    const char* const function = hostCallName(call);
    ThreadState& self = enterHost(function);
    // A null env differs from this thread's and is a violation as well; it then gives null without
    // raising an exception.
    if (env != &self.env) {
        violation(std::string(function) + " called with an environment that is not this thread's");
    }
    if (self.pending) {
        violation(std::string(function) + " called while " + self.pending->className +
                  " is pending");
    }
    // The test for null comes first, so a call without an environment takes no step of the
    // countdown.
    if (env != nullptr && takeCountdown(state().stringFailCountdown[static_cast<int>(call)])) {
        // A Java exception pending before the call is restored instead.
        if (!self.pending) {
            raise(self, "java.lang.OutOfMemoryError", "programmed failure of " + shown);
        }
        if (tracing()) {
            record(std::string(function) + "(" + shown +
                   ") -> null, java.lang.OutOfMemoryError pending");
        }
        return nullptr;
    }
    if (env == nullptr) {
        if (tracing()) {
            record(std::string(function) + "(" + shown + ") -> null");
        }
        return nullptr;
    }
    // The string keeps text for later reading, while shown is only its form in the trace.
    LocalReference reference;
    reference.kind = Kind::String;
    reference.text = std::move(text);
    jobject string = newLocal(self, std::move(reference));
    if (tracing()) {
        record(std::string(function) + "(" + shown + ") -> " + name(string));
    }
    return static_cast<jstring>(string);
}

} // namespace

jstring dexoCreateStringNative(JNIEnv* env, const char* text) {
    // A null pointer is treated as an empty string and appears as "" in the trace.
    const std::string content = text == nullptr ? std::string() : std::string(text);
    // Checked before createString, so a call that throws makes none of the checks there and
    // creates no reference.
    throwIfProgrammed(HostCall::CreateStringNative,
                      "dexoCreateStringNative(" + quote(content) + ")");
    return createString(env, HostCall::CreateStringNative, quote(content), content);
}

jstring dexoCreateStringFromUString(JNIEnv* env, const std::u16string& text) {
    const std::string shown = quote(text);
    throwIfProgrammed(HostCall::CreateStringFromUString,
                      "dexoCreateStringFromUString(" + shown + ")");
    // The quoted form is also the string's content, as LocalReference holds bytes and not UTF-16.
    // A channel abc made this way is therefore u"abc", with prefix and quotes, in ObservedCall and
    // in javaSubscriptions().
    return createString(env, HostCall::CreateStringFromUString, shown, shown);
}

} // namespace tavi

// ---------------------------------------------------------------------------------------------
// The invocation interface of the JVM, as far as the bridge uses it

// The process runs no JVM. The bridge finds this function with dlsym, as it finds libjvm.so's.
extern "C" JNIEXPORT jint JNICALL JNI_GetCreatedJavaVMs(JavaVM** vms, jsize bufferLength,
                                                        jsize* count) {
    static_cast<void>(vms);
    static_cast<void>(bufferLength);
    // Counted for every call, so a test can see whether the bridge looks for the JVM once or
    // repeatedly.
    tavi_double::state().javaVMLookups.fetch_add(1, std::memory_order_relaxed);
    if (tavi_double::tracing()) {
        tavi_double::record("JNI_GetCreatedJavaVMs -> no JVM");
    }
    // Zero machines together with JNI_OK is a successful answer, so the caller has to look at the
    // count and not only at the result.
    if (count != nullptr) {
        *count = 0;
    }
    return JNI_OK;
}
