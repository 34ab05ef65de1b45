#include "ExitGate.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace velmora_bridge::detail {

namespace {

// Every slot ever made, newest first; only ever grows.
std::atomic<ThreadSlot*> g_slots{nullptr};

// For threads without a slot of their own: a thread whose thread-local clean-up has already run
// (it may still call the library from a later clean-up), or one whose slot could not be allocated.
ThreadSlot g_sharedSlot(true);

std::atomic<bool> g_closing{false};

enum Verdict : int { kOpen, kQuiet, kBusy };
std::atomic<int> g_verdict{kOpen};

// How the process-wide barrier between "this thread is inside" and "the gate is closed" is made:
// with membarrier on the exit side (the calling side then needs only a compiler barrier), or with
// fences on both sides. Chosen once, before any thread counts its first call, and never changed.
// (std::call_once is not used: its thread-locals would make the library need the dynamic loader.)
enum Barrier : int { kNotChosen, kMembarrier, kFences };
std::atomic<int> g_barrier{kNotChosen};

Barrier chosenBarrier() noexcept {
    int barrier = g_barrier.load(std::memory_order_acquire);
    if (barrier == kNotChosen) {
        // Registering again is harmless, so racing first callers may all try; the first answer
        // stored is the one every thread uses.
        const int registered =
            syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0
                ? kMembarrier
                : kFences;
        barrier = kNotChosen;
        if (g_barrier.compare_exchange_strong(barrier, registered, std::memory_order_acq_rel)) {
            barrier = registered;
        }
    }
    return static_cast<Barrier>(barrier);
}

// The calling side's half of the barrier between "this thread is inside" and "the gate is closed".
inline void lightBarrier() noexcept {
    if (g_barrier.load(std::memory_order_relaxed) == kMembarrier) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// The exit side's half: every thread of the process has made a full memory barrier when this
// returns true. False when the barrier could not be made; nothing may be released then.
bool heavyBarrier() noexcept {
    if (chosenBarrier() == kMembarrier) {
        return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return true;
}

// Initial-exec TLS: read at a fixed offset from the thread pointer, with no call into the dynamic
// loader (and no need of it in the library's needed list). The library's few bytes of TLS fit in
// the static TLS space that the loader keeps for libraries loaded later.
#define VELMORA_BRIDGE_FAST_TLS __attribute__((tls_model("initial-exec")))
VELMORA_BRIDGE_FAST_TLS thread_local ThreadSlot* t_slot = nullptr;
VELMORA_BRIDGE_FAST_TLS thread_local bool t_slotGivenBack = false;

// Gives the thread's slot back when the thread ends, unless a call of the thread is still counted
// in it (a thread ended from inside Java): such a slot stays taken for good.
struct SlotReturner {
    SlotReturner() = default;
    SlotReturner(const SlotReturner&) = delete;
    SlotReturner& operator=(const SlotReturner&) = delete;

    ~SlotReturner() {
        t_slotGivenBack = true;
        ThreadSlot* slot = t_slot;
        t_slot = nullptr;
        if (slot != nullptr && slot->depth.load(std::memory_order_relaxed) == 0) {
            slot->taken.store(false, std::memory_order_release);
        }
    }
};

ThreadSlot* own(ThreadSlot* slot) noexcept {
    // Touching the thread-local registers its destructor for this thread.
    VELMORA_BRIDGE_FAST_TLS thread_local SlotReturner returner;
    static_cast<void>(returner);
    t_slot = slot;
    return slot;
}

ThreadSlot* acquireSlot() noexcept {
    chosenBarrier();
    if (t_slotGivenBack) {
        return &g_sharedSlot;
    }
    for (ThreadSlot* slot = g_slots.load(std::memory_order_acquire); slot != nullptr;
         slot = slot->next) {
        bool taken = false;
        if (!slot->taken.load(std::memory_order_relaxed) &&
            slot->taken.compare_exchange_strong(taken, true, std::memory_order_acquire)) {
            return own(slot);
        }
    }
    auto* slot = new (std::nothrow) ThreadSlot(false);
    if (slot == nullptr) {
        return &g_sharedSlot;
    }
    slot->next = g_slots.load(std::memory_order_relaxed);
    while (!g_slots.compare_exchange_weak(slot->next, slot, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    return own(slot);
}

void leave(ThreadSlot* slot) noexcept {
    // Release: whatever the call did happens before an exit handler that sees the count drop.
    slot->add(slot->depth, static_cast<unsigned>(-1), std::memory_order_release);
}

bool anyCallInside() noexcept {
    bool inside = g_sharedSlot.depth.load(std::memory_order_relaxed) != 0;
    for (ThreadSlot* slot = g_slots.load(std::memory_order_acquire); slot != nullptr && !inside;
         slot = slot->next) {
        inside = slot->depth.load(std::memory_order_relaxed) != 0;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return inside;
}

} // namespace

InFlightCall::InFlightCall() noexcept : m_slot(t_slot) {
    enter();
}

InFlightCall::InFlightCall(BridgeOperation operation) noexcept : m_slot(t_slot) {
    enter();
    m_counts = m_slot->counts.byOperation[static_cast<unsigned>(operation)];
    count(Outcome::calls);
    if (!m_entered) {
        count(Outcome::closedForExit);
    }
}

void InFlightCall::enter() noexcept {
    if (m_slot == nullptr) {
        m_slot = acquireSlot();
    }
    m_slot->add(m_slot->depth, 1u);
    lightBarrier();
    m_entered = !g_closing.load(std::memory_order_relaxed);
    if (!m_entered) {
        leave(m_slot);
    }
}

InFlightCall::~InFlightCall() {
    if (m_entered) {
        leave(m_slot);
    }
}

const ThreadSlot& sharedSlot() noexcept {
    return g_sharedSlot;
}

const ThreadSlot* newestSlot() noexcept {
    return g_slots.load(std::memory_order_acquire);
}

bool closedForExit() noexcept {
    return g_closing.load(std::memory_order_relaxed);
}

bool closeForExit() noexcept {
    const int verdict = g_verdict.load(std::memory_order_acquire);
    if (verdict != kOpen) {
        return verdict == kQuiet;
    }
    g_closing.store(true, std::memory_order_seq_cst);
    const bool quiet = heavyBarrier() && !anyCallInside();
    g_verdict.store(quiet ? kQuiet : kBusy, std::memory_order_release);
    return quiet;
}

} // namespace velmora_bridge::detail
