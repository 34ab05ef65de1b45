#ifndef VELMORA_BRIDGE_SRC_EXIT_GATE_H
#define VELMORA_BRIDGE_SRC_EXIT_GATE_H

// Which threads are inside a call of the library, so that what the library releases at process
// exit or unload is released only when no call can still be using it.
//
// Every call that uses the Java class binding or the registry runs inside an InFlightCall. At exit
// the first release closes the gate: calls that start afterwards do nothing, and the release learns
// whether any call was inside at that moment. A call that was inside keeps running on state that is
// then simply not released (the process is ending); nothing waits for it.
//
// Cost on the calling thread: a thread-local read, a store to a counter on a cache line of the
// thread's own, a compiler barrier and a read of the closing flag. The store must be visible before
// the flag is read; the exit side provides that with a process-wide memory barrier (membarrier),
// so the calling side needs no fence of its own. Where the kernel refuses membarrier, both sides
// use sequentially consistent fences instead.
//
// Internal to the library (hidden visibility).

#include "CallCounts.h"

#include <velmora_bridge/BridgeStatus.h>

#include <atomic>
#include <cstdint>

namespace velmora_bridge::detail {

// The calls of one thread that are inside the library and the counts of what its calls did
// (CallCounts.h), on cache lines of their own so that the threads' stores do not contend. Slots are
// never freed: a thread that ends gives its slot back for the next new thread, so there are as many
// as threads have used the library at one time, and the counts of ended threads stay.
struct alignas(64) ThreadSlot {
    constexpr explicit ThreadSlot(bool sharedByThreads) noexcept : shared(sharedByThreads) {}

    // Calls now inside the library; more than one when Java calls back into the library.
    std::atomic<unsigned> depth{0};
    // Owned by a live thread. A slot given back is taken again by a new thread.
    std::atomic<bool> taken{true};
    // Counted with atomic read-modify-writes because several threads use it.
    const bool shared;
    // The next slot of the list; set before the slot is published and never changed.
    ThreadSlot* next = nullptr;
    CallCounts counts;

    // Adds `step` to one of the slot's counters: only the owning thread writes an owned slot, so
    // a load and a store do; the shared slot needs an atomic add.
    template <typename Count>
    void add(std::atomic<Count>& counter, Count step,
             std::memory_order order = std::memory_order_relaxed) const noexcept {
        if (shared) {
            counter.fetch_add(step, order);
        } else {
            counter.store(counter.load(std::memory_order_relaxed) + step, order);
        }
    }
};

// Marks the calling thread as inside a call of the library for the object's life, unless the gate
// has closed; entered() tells which. Nests. Never throws and never allocates on a thread's later
// calls; the first call on a thread takes a slot (reusing one of an ended thread).
//
// Made for a facade operation, it also counts the call and, through count(), what it did, in the
// thread's slot: slots are never freed, so the counts of ended threads stay. A call made after the
// gate closed is counted as closedForExit.
class InFlightCall {
public:
    // Not counted (a registry lookup).
    InFlightCall() noexcept;
    explicit InFlightCall(BridgeOperation operation) noexcept;
    ~InFlightCall();

    InFlightCall(const InFlightCall&) = delete;
    InFlightCall& operator=(const InFlightCall&) = delete;

    // False when the library has closed for exit: the call must then do nothing.
    bool entered() const noexcept { return m_entered; }

    // Adds one to the call's operation's count of `outcome`. Only for a counted call.
    void count(Outcome outcome) const noexcept {
        m_slot->add(m_counts[outcomeIndex(outcome)], std::uint64_t{1});
    }

private:
    void enter() noexcept;

    ThreadSlot* m_slot;
    std::atomic<std::uint64_t>* m_counts = nullptr;
    bool m_entered = false;
};

// The slot of threads without one of their own, and the newest of the slots made for threads
// (ThreadSlot::next leads to the older ones), for readers of what the slots hold. Any thread.
const ThreadSlot& sharedSlot() noexcept;
const ThreadSlot* newestSlot() noexcept;

// Whether the gate has closed for exit.
bool closedForExit() noexcept;

// Closes the gate, once; later calls give the first call's answer. True when no call was inside
// when it closed, so that what the calls use may be released; false when one was, so that nothing
// may be released or freed. Called by the library's exit handlers only.
bool closeForExit() noexcept;

} // namespace velmora_bridge::detail

#endif
