#ifndef VELMORA_BRIDGE_DELIVERY_SRC_CALLS_INSIDE_H
#define VELMORA_BRIDGE_DELIVERY_SRC_CALLS_INSIDE_H

// Which handler each thread is calling, so that a close can wait for the calls of its handler
// while no delivery takes a lock or makes a locked instruction for it.
//
// Every thread that delivers while a handle is open has a record of its own (taken on its first
// such delivery, given back when the thread ends, never freed), with one slot per depth of
// re-entrant delivery. A delivery marks its slot before it looks the handler up (a call number,
// odd while the call is under way) and names the handler in it before calling; each is a plain
// store to the thread's own cache line. A close first hides the handler (the facade's
// unsubscribe), then makes every thread of the process pass a full memory barrier (one
// membarrier system call, private expedited), then waits for each slot of another thread that is
// looking or names its handler to move on to another call number. A delivery that began its lookup
// before the barrier is seen by the close, and one that began after it no longer finds the handler.
// Where the kernel refuses membarrier, each delivery pays a full fence after marking its slot.
//
// Cost: a delivery reads a thread-local pointer and makes four stores; a close makes one system
// call and reads every record. The records are static storage or never freed, so that a close
// during process exit still reads them.
//
// Internal to the library (hidden visibility).

#include <velmora_bridge/MessageHandler.h>

#include <chrono>

namespace velmora_bridge::delivery::detail {

struct CallSlot;
struct CallRecord;

// One delivery's slot, from before its lookup to the end of its call, on the delivering thread.
class CallScope {
public:
    CallScope() noexcept = default;
    // Marks the thread's slot at its current depth. False, with nothing marked, when the thread has
    // no record and none can be had (no memory).
    bool begin() noexcept;
    // Names the handler that the delivery found and is about to call, or, given none, that it
    // calls none.
    void calling(const MessageHandler* handler) noexcept;
    // Ends the call: the slot moves on, and a close that waits is told.
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallRecord* m_record = nullptr;
    CallSlot* m_slot = nullptr;
    unsigned long long m_call = 0;
};

// Sets up the barrier that closes make (registers the process with membarrier). Called before the
// first handle is counted open; from then on deliveries and closes agree on the kind of barrier.
void prepareBarrier() noexcept;

// The close's part: makes the barrier, then waits until no thread but this one is looking a
// handler up or calling `handler` in a call that began before the barrier. Gives false when the
// deadline came first.
bool waitForCalls(const MessageHandler* handler,
                  std::chrono::steady_clock::time_point deadline) noexcept;

} // namespace velmora_bridge::delivery::detail

#endif
