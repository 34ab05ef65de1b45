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

namespace velmora_bridge::detail {

struct ThreadSlot;

// Marks the calling thread as inside a call of the library for the object's life, unless the gate
// has closed; entered() tells which. Nests. Never throws and never allocates on a thread's later
// calls; the first call on a thread takes a slot (reusing one of an ended thread).
class InFlightCall {
public:
    InFlightCall() noexcept;
    ~InFlightCall();

    InFlightCall(const InFlightCall&) = delete;
    InFlightCall& operator=(const InFlightCall&) = delete;

    // False when the library has closed for exit: the call must then do nothing.
    bool entered() const noexcept { return m_slot != nullptr; }

private:
    ThreadSlot* m_slot;
};

// Closes the gate, once; later calls give the first call's answer. True when no call was inside
// when it closed, so that what the calls use may be released; false when one was, so that nothing
// may be released or freed. Called by the library's exit handlers only.
bool closeForExit() noexcept;

} // namespace velmora_bridge::detail

#endif
