// The records of the calls under way on each thread, and the close's barrier and wait.

#include "CallsInside.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

namespace velmora_bridge::delivery::detail {

// One depth of one thread. `call` is odd while a call is under way: its lookup, then the call of
// `handler`, which is zero until the handler is known (kCallingNothing when the lookup found
// none) and again zero before the call number moves on.
struct CallSlot {
    std::atomic<unsigned long long> call{0};
    std::atomic<std::uintptr_t> handler{0};
};

namespace {

// What a slot names when its delivery found no handler: no handler's address, which is aligned.
constexpr std::uintptr_t kCallingNothing = 1;

constexpr std::size_t kSlotsPerChunk = 8;

// The slots of eight depths; deeper re-entry takes another chunk, kept with the record.
struct Chunk {
    CallSlot slots[kSlotsPerChunk];
    std::atomic<Chunk*> deeper{nullptr};
};

} // namespace

struct alignas(64) CallRecord {
    std::atomic<bool> claimed{false};
    Chunk first;
    // How deep the owning thread is in deliveries now; the owner alone reads and writes it.
    std::size_t depth = 0;
    // The records beyond the static ones, on one list.
    std::atomic<CallRecord*> next{nullptr};
};

namespace {

// Records for the first threads, in static storage; more come from the heap, never freed.
constexpr std::size_t kStaticRecords = 64;
CallRecord g_staticRecords[kStaticRecords];
std::atomic<CallRecord*> g_heapRecords{nullptr};

// Trivially destructible, so that it holds nothing loaded when a thread ends.
thread_local CallRecord* t_record = nullptr;

// Gives a thread's record back when the thread ends. Deleted when the library is unloaded, so
// that no thread ends into unloaded code; a record taken after that is not given back.
pthread_key_t g_recordKey;
std::atomic<bool> g_recordKeyMade{false};
pthread_once_t g_recordKeyOnce = PTHREAD_ONCE_INIT;

void giveBack(void* record) {
    t_record = nullptr;
    static_cast<CallRecord*>(record)->claimed.store(false, std::memory_order_release);
}

void makeRecordKey() {
    g_recordKeyMade.store(pthread_key_create(&g_recordKey, giveBack) == 0,
                          std::memory_order_release);
}

struct RecordKeyOwner {
    ~RecordKeyOwner() {
        if (g_recordKeyMade.exchange(false, std::memory_order_acq_rel)) {
            pthread_key_delete(g_recordKey);
        }
    }
} g_recordKeyOwner;

template <typename Visit> bool forEachRecord(Visit visit) noexcept {
    for (CallRecord& record : g_staticRecords) {
        if (!visit(record)) {
            return false;
        }
    }
    for (CallRecord* record = g_heapRecords.load(std::memory_order_acquire); record != nullptr;
         record = record->next.load(std::memory_order_acquire)) {
        if (!visit(*record)) {
            return false;
        }
    }
    return true;
}

CallRecord* claimRecord() noexcept {
    CallRecord* claimed = nullptr;
    forEachRecord([&claimed](CallRecord& record) {
        if (!record.claimed.load(std::memory_order_relaxed) &&
            !record.claimed.exchange(true, std::memory_order_acquire)) {
            claimed = &record;
            return false;
        }
        return true;
    });
    if (claimed == nullptr) {
        claimed = new (std::nothrow) CallRecord;
        if (claimed == nullptr) {
            return nullptr;
        }
        claimed->claimed.store(true, std::memory_order_relaxed);
        CallRecord* head = g_heapRecords.load(std::memory_order_relaxed);
        do {
            claimed->next.store(head, std::memory_order_relaxed);
        } while (!g_heapRecords.compare_exchange_weak(head, claimed, std::memory_order_release,
                                                      std::memory_order_relaxed));
    }
    pthread_once(&g_recordKeyOnce, makeRecordKey);
    if (g_recordKeyMade.load(std::memory_order_acquire)) {
        // Without it the record stays this thread's after it ends: one record more, no harm.
        pthread_setspecific(g_recordKey, claimed);
    }
    t_record = claimed;
    return claimed;
}

CallSlot* slotAt(CallRecord& record, std::size_t depth) noexcept {
    Chunk* chunk = &record.first;
    for (; depth >= kSlotsPerChunk; depth -= kSlotsPerChunk) {
        Chunk* deeper = chunk->deeper.load(std::memory_order_acquire);
        if (deeper == nullptr) {
            deeper = new (std::nothrow) Chunk;
            if (deeper == nullptr) {
                return nullptr;
            }
            chunk->deeper.store(deeper, std::memory_order_release);
        }
        chunk = deeper;
    }
    return &chunk->slots[depth];
}

// Whether closes use membarrier, set once before the first handle is counted open.
std::atomic<bool> g_asymmetric{false};
pthread_once_t g_barrierOnce = PTHREAD_ONCE_INIT;

void registerBarrier() {
    const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    const bool offered = commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0;
    g_asymmetric.store(
        offered && syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0,
        std::memory_order_seq_cst);
}

void barrier() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_asymmetric.load(std::memory_order_relaxed)) {
        // Registered, so it does not fail; each thread of the process passes a full barrier.
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Closes that sleep until a call ends, and where a delivery that ends tells them. A delivery
// that reads the count just before a close adds itself may not tell it, so a close sleeps at most
// a millisecond at a time.
std::atomic<int> g_closesSleeping{0};
// Made in static storage without allocating, never destroyed: a close may wait during exit.
std::mutex& leftMutex() noexcept {
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex* const mutex = new (storage) std::mutex;
    return *mutex;
}
std::condition_variable& left() noexcept {
    alignas(std::condition_variable) static unsigned char storage[sizeof(std::condition_variable)];
    static std::condition_variable* const condition = new (storage) std::condition_variable;
    return *condition;
}

// Whether the slot has moved on from `call`, or names a handler other than `handler` in it.
bool movedOn(const CallSlot& slot, unsigned long long call, std::uintptr_t handler) noexcept {
    // The handler read between two reads of the same call number is that call's.
    const std::uintptr_t named = slot.handler.load(std::memory_order_acquire);
    if (slot.call.load(std::memory_order_acquire) != call) {
        return true;
    }
    return named != 0 && named != handler;
}

// Waits for the slot's call under way, if it looks a handler up or calls `handler`, to end.
bool waitForSlot(const CallSlot& slot, std::uintptr_t handler,
                 std::chrono::steady_clock::time_point deadline) noexcept {
    const unsigned long long call = slot.call.load(std::memory_order_acquire);
    if (call % 2 == 0) {
        return true;
    }
    for (unsigned round = 0;; ++round) {
        if (movedOn(slot, call, handler)) {
            return true;
        }
        if (round < 64) {
            continue;
        }
        if (round < 128) {
            sched_yield();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::unique_lock<std::mutex> lock(leftMutex());
        g_closesSleeping.fetch_add(1);
        const bool moved = movedOn(slot, call, handler);
        if (!moved) {
            left().wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(1)));
        }
        g_closesSleeping.fetch_sub(1);
        if (moved) {
            return true;
        }
    }
}

} // namespace

bool CallScope::begin() noexcept {
    CallRecord* record = t_record != nullptr ? t_record : claimRecord();
    if (record == nullptr) {
        return false;
    }
    CallSlot* slot = slotAt(*record, record->depth);
    if (slot == nullptr) {
        return false;
    }
    m_record = record;
    m_slot = slot;
    ++record->depth;
    m_call = slot->call.load(std::memory_order_relaxed) + 1;
    slot->call.store(m_call, std::memory_order_release);
    if (g_asymmetric.load(std::memory_order_relaxed)) {
        // The close's membarrier is this thread's full barrier; only the compiler must keep the
        // order.
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return true;
}

void CallScope::calling(const MessageHandler* handler) noexcept {
    // A delivery whose lookup found no handler calls none: it is named as calling nothing rather
    // than left as looking, so that no close waits for the rest of it (most deliveries of a
    // channel without a handler, which a thread that is not running can keep for a long time).
    m_slot->handler.store(handler != nullptr ? reinterpret_cast<std::uintptr_t>(handler)
                                             : kCallingNothing,
                          std::memory_order_release);
}

CallScope::~CallScope() {
    if (m_slot == nullptr) {
        return;
    }
    m_slot->handler.store(0, std::memory_order_release);
    m_slot->call.store(m_call + 1, std::memory_order_release);
    --m_record->depth;
    if (g_closesSleeping.load(std::memory_order_relaxed) != 0) {
        { const std::lock_guard<std::mutex> lock(leftMutex()); }
        left().notify_all();
    }
}

void prepareBarrier() noexcept {
    pthread_once(&g_barrierOnce, registerBarrier);
}

bool waitForCalls(const MessageHandler* handler,
                  std::chrono::steady_clock::time_point deadline) noexcept {
    barrier();
    const CallRecord* own = t_record;
    const auto named = reinterpret_cast<std::uintptr_t>(handler);
    const bool allLeft = forEachRecord([&](CallRecord& record) {
        if (&record == own) {
            // This thread's calls further out: a close from inside the handler does not wait for
            // itself.
            return true;
        }
        for (Chunk* chunk = &record.first; chunk != nullptr;
             chunk = chunk->deeper.load(std::memory_order_acquire)) {
            for (CallSlot& slot : chunk->slots) {
                if (!waitForSlot(slot, named, deadline)) {
                    return false;
                }
            }
        }
        return true;
    });
    return allLeft;
}

} // namespace velmora_bridge::delivery::detail
