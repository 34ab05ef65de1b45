// The seams of the scenario process that the bridge reaches through the dynamic linker: the test
// clock that the library looks for, the registration of exit handlers, operator new, and the
// over-aligned nothrow operator new of the exit gate's thread slots. Each is
// defined by this executable, which the dynamic linker searches before every library.

#include "ScenarioSupport.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

namespace velmora_bridge::fault {
namespace {

// Starts far from zero, as a monotonic clock does, and moves only when a scenario moves it.
std::atomic<std::int64_t> g_clockNanoseconds{1'000'000'000'000};

// The readers of the clock still to come before the held ones go on; zero when none are held.
// g_clockReadersToHold is read without the lock first, so that reads outside a hold cost a load.
std::atomic<int> g_clockReadersToHold{0};
std::mutex g_clockHoldMutex;
std::condition_variable g_clockHoldReleased;

// Holds the calling reader of the clock until the last of the readers that holdClockReaders asked
// for has arrived.
void meetHeldClockReaders() {
    std::unique_lock<std::mutex> lock(g_clockHoldMutex);
    const int toCome = g_clockReadersToHold.load(std::memory_order_relaxed);
    if (toCome == 0) {
        return;
    }
    g_clockReadersToHold.store(toCome - 1, std::memory_order_relaxed);
    if (toCome == 1) {
        g_clockHoldReleased.notify_all();
        return;
    }
    g_clockHoldReleased.wait(
        lock, [] { return g_clockReadersToHold.load(std::memory_order_relaxed) == 0; });
}

// The load address of the bridge library once beginScenario has asked for the count of its exit
// registrations; null before.
std::atomic<const void*> g_bridgeBase{nullptr};
std::atomic<long> g_bridgeExitRegistrations{0};

// Constant-initialised and trivially destroyed, so that operator new may read it on any thread at
// any time, in its thread-local clean-up too.
thread_local bool t_failNextAllocation = false;

// The over-aligned nothrow allocations, the exit gate's thread slots: whether they fail, on every
// thread, and how many succeeded.
std::atomic<bool> g_failOverAlignedNothrow{false};
std::atomic<long> g_overAlignedNothrowAllocations{0};

const void* bridgeBase() {
    using Cleaner = void (*)(std::string&);
    Dl_info info{};
    const auto cleaner = static_cast<Cleaner>(&JavaInterfaceToWeb::replaceNewLineAndBackSlash);
    if (dladdr(reinterpret_cast<void*>(cleaner), &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

// The operator new that this executable's own stands in front of: the C++ library's, or a
// sanitizer's, whose operator delete then frees what it gave.
void* nextOperatorNew(std::size_t size) {
    using OperatorNew = void* (*)(std::size_t);
    static const auto next = reinterpret_cast<OperatorNew>(dlsym(RTLD_NEXT, "_Znwm"));
    return next(size);
}

} // namespace

void advanceClock(std::chrono::nanoseconds step) {
    g_clockNanoseconds.fetch_add(static_cast<std::int64_t>(step.count()),
                                 std::memory_order_relaxed);
}

void holdClockReaders(int readers) {
    const std::lock_guard<std::mutex> lock(g_clockHoldMutex);
    g_clockReadersToHold.store(readers, std::memory_order_relaxed);
}

void countBridgeExitRegistrations() {
    g_bridgeExitRegistrations.store(0, std::memory_order_relaxed);
    g_bridgeBase.store(bridgeBase(), std::memory_order_release);
}

long bridgeExitRegistrations() {
    return g_bridgeExitRegistrations.load(std::memory_order_relaxed);
}

void failNextAllocation() {
    t_failNextAllocation = true;
}

void failSlotAllocations(bool fail) {
    g_failOverAlignedNothrow.store(fail, std::memory_order_relaxed);
}

long slotAllocations() {
    return g_overAlignedNothrowAllocations.load(std::memory_order_relaxed);
}

} // namespace velmora_bridge::fault

// The bridge uses this clock instead of CLOCK_MONOTONIC when the program defines it.
extern "C" __attribute__((visibility("default"))) std::int64_t velmora_bridge_clock_for_tests() {
    if (velmora_bridge::fault::g_clockReadersToHold.load(std::memory_order_relaxed) != 0) {
        velmora_bridge::fault::meetHeldClockReaders();
    }
    return velmora_bridge::fault::g_clockNanoseconds.load(std::memory_order_relaxed);
}

namespace velmora_bridge::fault {
namespace {

void countIfTheBridge(void* function) {
    if (const void* bridge = g_bridgeBase.load(std::memory_order_acquire)) {
        Dl_info info{};
        if (dladdr(function, &info) != 0 && info.dli_fbase == bridge) {
            g_bridgeExitRegistrations.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

} // namespace
} // namespace velmora_bridge::fault

// std::atexit in a library registers through __cxa_atexit with the library's handle, or, in a
// build with ThreadSanitizer, through the sanitizer's atexit. The registrations of functions that
// lie in the bridge are counted, and each goes on to the next definition: the C library's, or a
// sanitizer's that wraps it.
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dsoHandle) {
    using Register = int (*)(void (*)(void*), void*, void*);
    static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    velmora_bridge::fault::countIfTheBridge(reinterpret_cast<void*>(function));
    return next(function, argument, dsoHandle);
}

extern "C" int atexit(void (*function)()) noexcept {
    using Register = int (*)(void (*)());
    static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "atexit"));
    if (next == nullptr) {
        // The C library has no atexit of its own to call (each program and library carries a
        // copy that calls __cxa_atexit); this one does the same for this program's own calls.
        return __cxa_atexit(reinterpret_cast<void (*)(void*)>(function), nullptr, nullptr);
    }
    velmora_bridge::fault::countIfTheBridge(reinterpret_cast<void*>(function));
    return next(function);
}

// Only this form is replaced, and it hands every allocation it does not fail to the next
// definition, so that each allocation is freed by the operator delete that belongs to it.
void* operator new(std::size_t size) {
    if (velmora_bridge::fault::t_failNextAllocation) {
        velmora_bridge::fault::t_failNextAllocation = false;
        throw std::bad_alloc();
    }
    return velmora_bridge::fault::nextOperatorNew(size);
}

// The form that the exit gate makes its thread slots with; the others of its kind are not used by
// the bridge. Failed or counted, then handed to the next definition as above.
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t& nothrow) noexcept {
    using OperatorNew = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&);
    static const auto next =
        reinterpret_cast<OperatorNew>(dlsym(RTLD_NEXT, "_ZnwmSt11align_val_tRKSt9nothrow_t"));
    if (velmora_bridge::fault::g_failOverAlignedNothrow.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    void* block = next(size, alignment, nothrow);
    if (block != nullptr) {
        velmora_bridge::fault::g_overAlignedNothrowAllocations.fetch_add(1,
                                                                         std::memory_order_relaxed);
    }
    return block;
}
