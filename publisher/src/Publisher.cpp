#include <velmora_bridge/publisher/Publisher.h>

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include "ChannelIndex.h"
#include "CountList.h"
#include "JvmAttachment.h"
#include "ProcessEvents.h"
#include "Spinning.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace velmora_bridge::publisher {

namespace {

using Clock = std::chrono::steady_clock;

// The most messages the thread takes out of the queue at one turn of the lock.
constexpr std::size_t kBatch = 256;

// How long the thread, once the queue has run dry, and a flush, before its messages are through,
// look for what they wait for before they sleep (Spinning.h), and the longest the thread tries for
// the lock before it sleeps for it. A producer that publishes again, or a batch that ends, within
// this time costs no wake-up; spinning costs the processor that long at most, once each time the
// queue runs dry and once a flush.
constexpr std::chrono::microseconds kSpinBeforeSleeping{50};

// A flush that waits for the messages of the batch that the thread has just taken is woken this
// many messages before the batch's end rather than at it, so that its own wake-up takes place
// while the thread hands the last ones over; it then looks for the end without sleeping.
constexpr std::size_t kWakeFlushAhead = 128;
constexpr std::size_t kNoEarlyWake = ~std::size_t{0};

// The longest a caller lets the thread take the lock before it (see Queue::letTheThreadIn).
constexpr std::chrono::microseconds kLetTheThreadInAtMost{2};

using detail::awaitChange;
using detail::spinUntil;

// The texts of one message, each cut before its first zero, as the facade cuts them. A slot of the
// queue, the message in the thread's hand and the caller's view of its texts all have this shape.
// A slot is a cache line's multiple, aligned to one, and what the facade call of a narrow message
// reads of it comes in its first two lines: the callers write the slots and the thread reads them
// on another processor, a line at a time.
struct alignas(64) Slot {
    bool isWide = false;
    // The message's place in the order of the queue (see Queue::m_tailPosition).
    std::uint64_t position = 0;
    std::size_t channelHash = 0;
    std::string channel;
    std::string narrow;
    std::string extra;
    std::u16string wide;
};

std::string_view cutAtZero(const std::string& text) noexcept {
    return std::string_view(text.data(), std::strlen(text.c_str()));
}

std::u16string_view cutAtZero(const std::u16string& text) noexcept {
    return std::u16string_view(text.data(), std::char_traits<char16_t>::length(text.c_str()));
}

// The heap bytes a buffer holds: its capacity, unless the text fits in the string itself.
template <typename Text> std::size_t heapBytes(const Text& text) noexcept {
    static const std::size_t inPlace = Text().capacity();
    return text.capacity() > inPlace ? text.capacity() * sizeof(typename Text::value_type) : 0;
}

std::size_t heapBytes(const Slot& slot) noexcept {
    return heapBytes(slot.channel) + heapBytes(slot.narrow) + heapBytes(slot.wide) +
           heapBytes(slot.extra);
}

// Gives a buffer's storage back when it is larger than `keep` bytes, so that what the publisher
// holds between messages stays bounded (docs/publisher.md).
template <typename Text> void trim(Text& text, std::size_t keep) noexcept {
    if (heapBytes(text) > keep) {
        Text().swap(text);
    }
}

void trim(Slot& slot, std::size_t keep) noexcept {
    trim(slot.channel, keep);
    trim(slot.narrow, keep);
    trim(slot.wide, keep);
    trim(slot.extra, keep);
}

// Trims the slot as above and returns the heap bytes given back.
std::size_t trimmed(Slot& slot, std::size_t keep) noexcept {
    const std::size_t before = heapBytes(slot);
    if (before <= keep) {
        return 0;
    }
    trim(slot, keep);
    return before - heapBytes(slot);
}

// Copies `text` into `into`, reusing its storage unless that is much larger than the text needs
// (then it is given back first, so that a queued text holds at most twice its size or twice
// `keep`).
template <typename Text, typename View> void copyInto(Text& into, View text, std::size_t keep) {
    const std::size_t needed = text.size() * sizeof(typename Text::value_type);
    if (heapBytes(into) > std::max(keep, 2 * needed)) {
        Text().swap(into);
    }
    into.assign(text.data(), text.size());
}

const char* kWhenFullNames[] = {"refuseNew", "dropOldest", "newestPerChannel", "waitForRoom"};
const char* kPublishedNames[] = {"queued",          "queuedAfterWaiting", "queuedDroppingOldest",
                                 "replacedQueued",  "refusedFull",        "refusedAfterWaiting",
                                 "refusedTooLarge", "refusedStopped",     "refusedInForkChild"};
const char* kFlushedNames[] = {"done", "deadlinePassed", "onPublisherThread", "stopped",
                               "inForkChild"};
const char* kStateNames[] = {"running",       "stopping",   "stopped", "stoppedThreadInside",
                             "closedForExit", "inForkChild"};

template <std::size_t N> const char* nameOf(const char* (&names)[N], std::uint32_t value) noexcept {
    return value < N ? names[value] : "unknown";
}

} // namespace

const char* whenFullName(WhenFull policy) noexcept {
    return nameOf(kWhenFullNames, static_cast<std::uint32_t>(policy));
}
const char* publishedName(Published result) noexcept {
    return nameOf(kPublishedNames, static_cast<std::uint32_t>(result));
}
const char* flushedName(Flushed result) noexcept {
    return nameOf(kFlushedNames, static_cast<std::uint32_t>(result));
}
const char* publisherStateName(PublisherState state) noexcept {
    return nameOf(kStateNames, static_cast<std::uint32_t>(state));
}

// The queue, its counts and its thread's side. Shared by the Publisher and the thread, so that a
// thread that outlives a stop's deadline (inside Java) still has it when it comes back. Hidden:
// nested in an exported class it would be exported with it, and its members, interposable, would
// be called through the PLT and never inlined.
class __attribute__((visibility("hidden"))) Publisher::Queue final : public detail::ExitClosable {
public:
    explicit Queue(const PublisherSettings& settings);
    ~Queue();

    void start(std::shared_ptr<Queue> self);

    template <typename Message>
    Published publish(const std::string& channel, Message message, const std::string& extra);
    Flushed flush(std::chrono::milliseconds deadline);
    Flushed stop(std::chrono::milliseconds deadline);
    void readCounts(PublisherCounts& counts) const noexcept;
    void closeForExit() noexcept override;

    bool inForkChild() const noexcept { return detail::forkGeneration() != m_forkGeneration; }

    const PublisherSettings m_settings;

private:
    static void* threadMain(void* queue) noexcept;
    void run() noexcept;
    bool onOwnThread() const noexcept {
        return m_threadStarted && pthread_equal(pthread_self(), m_thread) != 0;
    }

    template <typename Message>
    Published queueLocked(std::unique_lock<std::mutex>& lock, std::string_view channel,
                          Message message, std::string_view extra, std::size_t bytes);
    template <typename Message>
    void fill(Slot& slot, std::string_view channel, Message message, std::string_view extra,
              std::size_t channelHash);
    bool fits(std::size_t bytes) const noexcept {
        return m_count < m_settings.maxMessages && m_queuedBytes + bytes <= m_settings.maxBytes;
    }
    // The slot `steps` after `from` on the ring (steps below the ring's size), without a division.
    std::size_t ringIndex(std::size_t from, std::size_t steps) const noexcept {
        std::size_t index = from + steps;
        if (index >= m_ring.size()) {
            index -= m_ring.size();
        }
        return index;
    }
    Slot& slotAt(std::size_t fromHead) noexcept { return *m_ring[ringIndex(m_head, fromHead)]; }
    void popFront() noexcept;
    std::size_t takeBatch() noexcept;
    std::size_t handOverBatch(std::size_t batch, detail::JvmAttachment& attachment,
                              std::uint64_t& exceptions, std::size_t& freedBytes) noexcept;
    void dropFront(std::uint64_t& reason) noexcept;
    void dropAll() noexcept;
    bool flushedTo(std::uint64_t position) const noexcept;
    void wakeAfterProgress() noexcept;
    void wakeFlushesEarly() noexcept;
    void lockForTheThread(std::unique_lock<std::mutex>& lock) noexcept;
    void wakeThread() noexcept;
    void letTheThreadIn() const noexcept;
    void advanceProgress() noexcept {
        m_progressMark.store(m_progressMark.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
    }
    void count(std::uint64_t& reason, std::uint64_t& total) noexcept {
        ++reason;
        ++total;
    }
    Flushed waitFlushed(std::unique_lock<std::mutex>& lock, std::uint64_t target,
                        Clock::time_point until);

    const std::uint64_t m_forkGeneration;
    // Every buffer outside the queue's texts is kept only up to this many bytes.
    const std::size_t m_keepBytes;

    mutable std::mutex m_mutex;
    // The thread waits for messages and for the stop.
    std::condition_variable m_work;
    // The thread sleeps for messages under a lock of its own rather than the queue's, so that once
    // woken it takes the queue's lock as it always does (lockForTheThread), not from inside the
    // condition variable, where a caller that publishes in a loop would keep it from the lock.
    // Taken after the queue's lock, never before it.
    std::mutex m_sleepMutex;
    bool m_wakeSignal = false;
    // Callers of WhenFull::waitForRoom wait for room.
    std::condition_variable m_room;
    // flush() and stop() wait for messages handed over and for the thread's end.
    std::condition_variable m_progress;

    // The ring of slots: m_count messages from m_head on.
    // The texts' slots, for the queue and for the thread's batch, made once; the ring and the hand
    // hold pointers to them, so that taking a batch moves pointers, not texts.
    std::vector<Slot> m_slots;
    std::vector<Slot*> m_ring;
    // The bytes of the message at each place of the ring, beside the ring rather than in the slot,
    // so that taking a batch reads a few lines of these instead of a line of every slot (written by
    // the callers' processors).
    std::vector<std::size_t> m_ringBytes;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    detail::ChannelIndex m_index;
    // Every message queued gets the next position; a message that takes the place of another
    // (newestPerChannel) keeps that one's. The queue holds the positions from m_headPosition up
    // to m_tailPosition, in order, and the thread's hand one before them.
    std::uint64_t m_headPosition = 0;
    // Changed under the lock; read without it by the thread that looks for new messages before it
    // sleeps.
    std::atomic<std::uint64_t> m_tailPosition{0};
    // Moves on, under the lock, whenever messages leave the thread's hand or the queue's front:
    // read without the lock by a flush that looks for its messages to be through before it sleeps.
    std::atomic<std::uint64_t> m_progressMark{0};
    // The batch in the thread's hand: m_handCount messages, of which those from m_handNext on are
    // not yet claimed for a facade call. Only the thread touches their texts; m_handNext is also
    // claimed to the end by a stop and by the exit, under the lock.
    std::vector<Slot*> m_hand;
    std::size_t m_handCount = 0;
    // On a cache line of its own: the thread changes it once a message, the callers never.
    alignas(64) std::atomic<std::size_t> m_handNext{0};
    char m_afterHandNext[64 - sizeof(std::atomic<std::size_t>)] = {};
    // Set while the thread tries for the lock (lockForTheThread), once a batch; the callers read it
    // before they take the lock. On a line of its own: every caller reads it, the thread writes it
    // twice a batch.
    alignas(64) std::atomic<bool> m_threadWantsLock{false};
    char m_afterThreadWantsLock[64 - sizeof(std::atomic<bool>)] = {};

    // The counts, all changed under m_mutex, so that a snapshot adds up.
#define VELMORA_BRIDGE_PUBLISHER_COUNT_MEMBER(name) std::uint64_t m_##name = 0;
    VELMORA_BRIDGE_PUBLISHER_COUNTS(VELMORA_BRIDGE_PUBLISHER_COUNT_MEMBER)
#undef VELMORA_BRIDGE_PUBLISHER_COUNT_MEMBER

    PublisherState m_state = PublisherState::running;
    bool m_threadAsleep = false;
    bool m_endThread = false;
    bool m_threadEnded = false;
    int m_roomWaiters = 0;
    int m_flushWaiters = 0;
    // Moves on when the thread wakes the flushes early (kWakeFlushAhead).
    std::uint64_t m_earlyFlushWakes = 0;
    // Where in the batch in hand the thread wakes the flushes early, if it does; the thread's own.
    std::size_t m_wakeFlushesAt = kNoEarlyWake;
    // The lowest target of the flushes waiting (it may stay lower than theirs once its own waiter
    // has gone, which wakes the others early, never late).
    std::uint64_t m_earliestFlushTarget = 0;
    pthread_t m_thread{};
    bool m_threadStarted = false;
    std::shared_ptr<Queue> m_threadOwns;
};

Publisher::Queue::Queue(const PublisherSettings& settings)
    : m_settings(settings), m_forkGeneration(detail::forkGeneration()),
      m_keepBytes(std::max<std::size_t>(64, settings.maxBytes /
                                                std::max<std::size_t>(1, settings.maxMessages))),
      m_slots(settings.maxMessages + std::min(settings.maxMessages, kBatch)),
      m_ring(settings.maxMessages), m_ringBytes(settings.maxMessages),
      m_index(settings.whenFull == WhenFull::newestPerChannel ? settings.maxMessages : 0),
      m_hand(std::min(settings.maxMessages, kBatch)) {
    // The lock is held for a copy's time at most, so a thread that finds it taken spins a little
    // before it sleeps (glibc's adaptive mutex): a caller and the thread that meet at it then pass
    // without a system call to sleep and another to wake. Set before the lock is first used.
    for (std::size_t i = 0; i < m_ring.size(); ++i) {
        m_ring[i] = &m_slots[i];
    }
    for (std::size_t i = 0; i < m_hand.size(); ++i) {
        m_hand[i] = &m_slots[m_ring.size() + i];
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(m_mutex.native_handle(), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Publisher::Queue::~Queue() {
    detail::unlinkLive(*this);
}

void Publisher::Queue::start(std::shared_ptr<Queue> self) {
    detail::linkLive(*this);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The thread takes none of the host's signals: every signal that can be blocked is blocked
    // while it is made, so it starts with them blocked (the JVM sets its own when it attaches).
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    m_threadOwns = std::move(self);
    const int error = pthread_create(&m_thread, &attributes, &Queue::threadMain, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        m_threadOwns.reset();
        throw std::system_error(error, std::generic_category(),
                                "velmora_bridge::publisher: cannot start the publisher's thread");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threadStarted = true;
}

void* Publisher::Queue::threadMain(void* queue) noexcept {
    static_cast<Queue*>(queue)->run();
    return nullptr;
}

void Publisher::Queue::run() noexcept {
    {
        char name[16] = {};
        std::strncpy(name, m_settings.threadName.c_str(), sizeof name - 1);
        pthread_setname_np(pthread_self(), name);
    }
    std::shared_ptr<Queue> self;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        self = std::move(m_threadOwns);
    }
    detail::JvmAttachment attachment(m_settings.threadName);
    std::unique_lock<std::mutex> lock(m_mutex);
    std::size_t handedOver = 0;
    std::uint64_t exceptions = 0;
    std::size_t freedBytes = 0;
    bool lookedBeforeSleeping = false;
    for (;;) {
        if (m_handCount > 0) {
            // The batch is over: its messages handed over are counted, those that a stop or the
            // exit claimed were counted dropped there; the storage that its slots gave back was
            // given back before the lock was taken.
            m_handedOver += handedOver;
            m_beingHandedOver -= handedOver;
            m_facadeExceptions += exceptions;
            m_storageBytes -= freedBytes;
            m_handCount = 0;
            advanceProgress();
            wakeAfterProgress();
        }
        if (m_state == PublisherState::closedForExit) {
            // The process is exiting: nothing more is handed over, and the JVM is not touched
            // again (no detach while libjvm.so may be shutting down). The process ends the thread.
            lock.unlock();
            for (;;) {
                pause();
            }
        }
        if (m_count == 0) {
            if (m_endThread) {
                break;
            }
            if (!lookedBeforeSleeping) {
                // Producers do not wake a thread that is not asleep: it sees their messages.
                const std::uint64_t tail = m_tailPosition.load(std::memory_order_relaxed);
                lock.unlock();
                awaitChange(m_tailPosition, tail, Clock::now() + kSpinBeforeSleeping);
                lockForTheThread(lock);
                lookedBeforeSleeping = true;
                continue;
            }
            m_threadAsleep = true;
            {
                std::unique_lock<std::mutex> sleep(m_sleepMutex);
                lock.unlock();
                m_work.wait(sleep, [this] { return m_wakeSignal; });
                m_wakeSignal = false;
            }
            lockForTheThread(lock);
            m_threadAsleep = false;
            lookedBeforeSleeping = false;
            continue;
        }
        lookedBeforeSleeping = false;
        const std::size_t batch = takeBatch();
        // Waiting callers are woken once the queue has drained to half of both bounds, so that
        // they and the thread do not take turns message by message, each turn a wake-up.
        if (m_roomWaiters > 0 && m_count <= m_settings.maxMessages / 2 &&
            m_queuedBytes <= m_settings.maxBytes / 2) {
            m_room.notify_all();
        }
        lock.unlock();
        handedOver = handOverBatch(batch, attachment, exceptions, freedBytes);
        lockForTheThread(lock);
    }
    lock.unlock();
    attachment.detach();
    lock.lock();
    m_threadEnded = true;
    if (m_state == PublisherState::stoppedThreadInside) {
        m_state = PublisherState::stopped;
    }
    m_progress.notify_all();
    lock.unlock();
    // `self` goes last: it may be the queue's last owner.
}

// Takes the front message out of the queue (its texts stay in the slot, or were swapped away).
void Publisher::Queue::popFront() noexcept {
    if (m_settings.whenFull == WhenFull::newestPerChannel) {
        m_index.remove(static_cast<std::uint32_t>(m_head), slotAt(0).channelHash,
                       [this](std::uint32_t slot) { return m_ring[slot]->channelHash; });
    }
    m_queuedBytes -= m_ringBytes[m_head];
    m_head = m_head + 1 == m_ring.size() ? 0 : m_head + 1;
    --m_count;
    --m_queued;
    ++m_headPosition;
}

// Up to a batch of messages from the front go into the hand by swapping the slots' places: the
// hand's old slots, with their buffers, go to the freed places, where later messages reuse them.
// One turn of the lock per batch, not per message, so that the thread and the callers seldom meet
// at it; the slots themselves are not read here (but for newestPerChannel's index), so that the
// lock is not held while their lines come from the callers' processors.
std::size_t Publisher::Queue::takeBatch() noexcept {
    const std::size_t batch = std::min(m_count, m_hand.size());
    if (m_settings.whenFull == WhenFull::newestPerChannel) {
        for (std::size_t i = 0; i < batch; ++i) {
            const std::size_t head = m_head;
            popFront();
            std::swap(m_ring[head], m_hand[i]);
        }
    } else {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < batch; ++i) {
            const std::size_t place = ringIndex(m_head, i);
            bytes += m_ringBytes[place];
            std::swap(m_ring[place], m_hand[i]);
        }
        m_head = ringIndex(m_head, batch);
        m_count -= batch;
        m_queued -= batch;
        m_headPosition += batch;
        m_queuedBytes -= bytes;
    }
    m_handCount = batch;
    m_handNext.store(0, std::memory_order_relaxed);
    m_beingHandedOver = batch;
    // Once this batch is over, the earliest flush is done: it is woken a little before that.
    m_wakeFlushesAt = m_flushWaiters > 0 && m_earliestFlushTarget <= m_headPosition
                          ? (batch > kWakeFlushAhead ? batch - kWakeFlushAhead : 0)
                          : kNoEarlyWake;
    return batch;
}

// Outside the lock: each message of the batch is claimed before its facade call; a stop or the
// exit claims the rest of the batch at once, so that every message is either handed over or
// dropped, never both. Returns how many were handed over; the slots' buffers beyond what is kept
// for reuse are given back on the way, and their bytes added to `freedBytes`.
std::size_t Publisher::Queue::handOverBatch(std::size_t batch, detail::JvmAttachment& attachment,
                                            std::uint64_t& exceptions,
                                            std::size_t& freedBytes) noexcept {
    // The attachment is looked at once a batch, and so is a Java exception left pending: the
    // facade sets a pending one aside for its call, so none can reach a later message.
    attachment.attachIfPossible();
    // What the loop needs of the queue is read once: after every facade call the compiler would
    // read it again, from lines that the callers write all the time (the lock's among them).
    Slot* const* const hand = m_hand.data();
    const std::size_t keep = m_keepBytes;
    const std::size_t wakeFlushesAt = m_wakeFlushesAt;
    std::size_t handedOver = 0;
    exceptions = 0;
    freedBytes = 0;
    // The texts were written by the callers' threads, on other processors: the slot two ahead and
    // the texts of the next one are asked for during each call, so that their lines are here when
    // their turn comes.
    const auto prefetchSlot = [&](std::size_t index) {
        if (index < batch) {
            __builtin_prefetch(hand[index]);
            __builtin_prefetch(reinterpret_cast<const char*>(hand[index]) + 64);
        }
    };
    const auto prefetchTexts = [&](std::size_t index) {
        if (index < batch) {
            const Slot& slot = *hand[index];
            __builtin_prefetch(slot.channel.data());
            __builtin_prefetch(slot.isWide ? static_cast<const void*>(slot.wide.data())
                                           : static_cast<const void*>(slot.narrow.data()));
            __builtin_prefetch(slot.extra.data());
        }
    };
    std::size_t next = m_handNext.load(std::memory_order_relaxed);
    prefetchSlot(next);
    prefetchSlot(next + 1);
    prefetchTexts(next);
    while (next < batch) {
        if (!m_handNext.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) {
            continue;
        }
        prefetchSlot(next + 2);
        prefetchTexts(next + 1);
        if (next == wakeFlushesAt) {
            wakeFlushesEarly();
        }
        Slot& message = *hand[next];
        try {
            if (message.isWide) {
                JavaInterfaceToWeb::publish(message.channel, message.wide, message.extra);
            } else {
                JavaInterfaceToWeb::publish(message.channel, message.narrow, message.extra);
            }
        } catch (...) {
            ++exceptions;
        }
        ++handedOver;
        freedBytes += trimmed(message, keep);
        ++next;
    }
    attachment.clearLeftException();
    // The rest of the batch, claimed by a stop or the exit, is given back too.
    for (std::size_t i = handedOver; i < batch; ++i) {
        freedBytes += trimmed(*hand[i], keep);
    }
    return handedOver;
}

void Publisher::Queue::dropFront(std::uint64_t& reason) noexcept {
    Slot& front = slotAt(0);
    m_storageBytes -= heapBytes(front);
    trim(front, m_keepBytes);
    m_storageBytes += heapBytes(front);
    popFront();
    count(reason, m_dropped);
    advanceProgress();
}

void Publisher::Queue::dropAll() noexcept {
    advanceProgress();
    while (m_count > 0) {
        dropFront(m_droppedAtStop);
    }
    // The messages of the thread's batch that it has not claimed yet go with the queue's.
    if (m_handCount > 0) {
        const std::size_t claimed = m_handNext.exchange(m_handCount, std::memory_order_relaxed);
        if (claimed < m_handCount) {
            const std::size_t unclaimed = m_handCount - claimed;
            m_droppedAtStop += unclaimed;
            m_dropped += unclaimed;
            m_beingHandedOver -= unclaimed;
        }
    }
}

bool Publisher::Queue::flushedTo(std::uint64_t position) const noexcept {
    return m_headPosition >= position && !(m_handCount > 0 && m_hand[0]->position < position);
}

// The lock is no fair one: a caller that publishes in a loop takes it again as soon as it gives it
// back, before a thread that sleeps for it is even running, and the thread would hand nothing over
// until the caller stops. So the thread says that it wants the lock, callers let it go first, and
// the thread, rather than sleep for it, tries for it until it has it (a caller holds it for a
// copy's time); only if that takes long does it sleep for it as anyone does.
void Publisher::Queue::lockForTheThread(std::unique_lock<std::mutex>& lock) noexcept {
    m_threadWantsLock.store(true, std::memory_order_relaxed);
    if (!spinUntil([&] { return lock.try_lock(); }, Clock::now() + kSpinBeforeSleeping)) {
        lock.lock();
    }
    m_threadWantsLock.store(false, std::memory_order_relaxed);
}

// Wakes the thread if it sleeps for messages; the caller has seen it asleep, or is stopping it.
void Publisher::Queue::wakeThread() noexcept {
    {
        const std::lock_guard<std::mutex> sleep(m_sleepMutex);
        m_wakeSignal = true;
    }
    m_work.notify_one();
}

// A caller waits for the thread to take the lock first, for a moment at most (the thread takes it
// for the time a batch takes to count and take, never while it is inside Java; one that was
// descheduled on its way does not hold the caller up for longer).
void Publisher::Queue::letTheThreadIn() const noexcept {
    if (m_threadWantsLock.load(std::memory_order_relaxed)) {
        spinUntil([this] { return !m_threadWantsLock.load(std::memory_order_relaxed); },
                  Clock::now() + kLetTheThreadInAtMost);
    }
}

void Publisher::Queue::wakeFlushesEarly() noexcept {
    {
        std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
        lockForTheThread(lock);
        ++m_earlyFlushWakes;
    }
    m_progress.notify_all();
}

void Publisher::Queue::wakeAfterProgress() noexcept {
    // Only once the earliest waiter's messages are all through, not after every batch.
    if (m_flushWaiters > 0 && flushedTo(m_earliestFlushTarget)) {
        m_progress.notify_all();
    }
}

template <typename Message>
void Publisher::Queue::fill(Slot& slot, std::string_view channel, Message message,
                            std::string_view extra, std::size_t channelHash) {
    m_storageBytes -= heapBytes(slot);
    try {
        copyInto(slot.channel, channel, m_keepBytes);
        if constexpr (std::is_same_v<Message, std::u16string_view>) {
            copyInto(slot.wide, message, m_keepBytes);
            slot.isWide = true;
        } else {
            copyInto(slot.narrow, message, m_keepBytes);
            slot.isWide = false;
        }
        copyInto(slot.extra, extra, m_keepBytes);
    } catch (...) {
        m_storageBytes += heapBytes(slot);
        throw;
    }
    m_storageBytes += heapBytes(slot);
    slot.channelHash = channelHash;
}

template <typename Message>
Published Publisher::Queue::queueLocked(std::unique_lock<std::mutex>& lock,
                                        std::string_view channel, Message message,
                                        std::string_view extra, std::size_t bytes) {
    const WhenFull policy = m_settings.whenFull;
    std::size_t channelHash = 0;
    Published result = Published::queued;
    if (policy == WhenFull::newestPerChannel) {
        channelHash = detail::ChannelIndex::hash(channel);
        const std::uint32_t queuedSlot =
            m_index.find(channel, channelHash, [this](std::uint32_t slot) {
                return std::string_view(m_ring[slot]->channel);
            });
        if (queuedSlot != detail::ChannelIndex::kNone) {
            Slot& slot = *m_ring[queuedSlot];
            std::size_t& queuedBytes = m_ringBytes[queuedSlot];
            if (m_queuedBytes - queuedBytes + bytes > m_settings.maxBytes) {
                count(m_refusedFull, m_refused);
                return Published::refusedFull;
            }
            // The same channel, so the same hash and the same place in the index.
            fill(slot, channel, message, extra, channelHash);
            m_queuedBytes = m_queuedBytes - queuedBytes + bytes;
            queuedBytes = bytes;
            count(m_droppedReplaced, m_dropped);
            m_mostQueuedBytes = std::max(m_mostQueuedBytes, m_queuedBytes);
            return Published::replacedQueued;
        }
    }
    if (!fits(bytes)) {
        switch (policy) {
        case WhenFull::refuseNew:
        case WhenFull::newestPerChannel:
            count(m_refusedFull, m_refused);
            return Published::refusedFull;
        case WhenFull::dropOldest:
            while (!fits(bytes)) {
                dropFront(m_droppedOldest);
            }
            result = Published::queuedDroppingOldest;
            break;
        case WhenFull::waitForRoom: {
            if (onOwnThread()) {
                count(m_refusedFull, m_refused);
                return Published::refusedFull;
            }
            ++m_waitedForRoom;
            ++m_roomWaiters;
            const auto until = Clock::now() + m_settings.waitForRoomAtMost;
            bool room = m_room.wait_until(
                lock, until, [&] { return m_state != PublisherState::running || fits(bytes); });
            --m_roomWaiters;
            if (!room || m_state != PublisherState::running) {
                count(m_refusedAfterWaiting, m_refused);
                return Published::refusedAfterWaiting;
            }
            result = Published::queuedAfterWaiting;
            break;
        }
        }
    }
    const std::size_t tail = ringIndex(m_head, m_count);
    Slot& slot = *m_ring[tail];
    fill(slot, channel, message, extra, channelHash);
    m_ringBytes[tail] = bytes;
    slot.position = m_tailPosition.load(std::memory_order_relaxed);
    m_tailPosition.store(slot.position + 1, std::memory_order_relaxed);
    if (policy == WhenFull::newestPerChannel) {
        m_index.add(static_cast<std::uint32_t>(tail), channelHash);
    }
    ++m_count;
    ++m_queued;
    m_queuedBytes += bytes;
    m_mostQueued = std::max(m_mostQueued, m_queued);
    m_mostQueuedBytes = std::max(m_mostQueuedBytes, m_queuedBytes);
    return result;
}

template <typename Message>
Published Publisher::Queue::publish(const std::string& channel, Message message,
                                    const std::string& extra) {
    if (inForkChild()) {
        return Published::refusedInForkChild;
    }
    const std::string_view channelText = cutAtZero(channel);
    const std::string_view extraText = cutAtZero(extra);
    const std::size_t bytes =
        channelText.size() + message.size() * sizeof(message[0]) + extraText.size();
    bool wake = false;
    Published result;
    {
        // A message counts as handed in once its fate is decided: a caller waiting for room
        // is not yet among the counts, so that every snapshot adds up.
        letTheThreadIn();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state != PublisherState::running) {
            ++m_handedIn;
            count(m_refusedStopped, m_refused);
            return Published::refusedStopped;
        }
        if (bytes > m_settings.maxBytes) {
            ++m_handedIn;
            count(m_refusedTooLarge, m_refused);
            return Published::refusedTooLarge;
        }
        // std::bad_alloc from a copy leaves nothing queued or counted.
        result = queueLocked(lock, channelText, message, extraText, bytes);
        ++m_handedIn;
        if (wasQueued(result) && m_threadAsleep) {
            m_threadAsleep = false;
            wake = true;
        }
    }
    if (wake) {
        wakeThread();
    }
    return result;
}

Flushed Publisher::Queue::waitFlushed(std::unique_lock<std::mutex>& lock, std::uint64_t target,
                                      Clock::time_point until) {
    const auto over = [&] { return flushedTo(target) || m_state == PublisherState::closedForExit; };
    for (;;) {
        // A flush whose messages are through soon (also one woken a little before that) sees it
        // without sleeping, and without the thread having to wake it.
        const Clock::time_point lookUntil = std::min(until, Clock::now() + kSpinBeforeSleeping);
        while (!over()) {
            const std::uint64_t mark = m_progressMark.load(std::memory_order_relaxed);
            lock.unlock();
            const bool moved = awaitChange(m_progressMark, mark, lookUntil);
            lock.lock();
            if (!moved) {
                break;
            }
        }
        if (over() || Clock::now() >= until) {
            break;
        }
        if (m_flushWaiters++ == 0 || target < m_earliestFlushTarget) {
            m_earliestFlushTarget = target;
        }
        const std::uint64_t earlyWakes = m_earlyFlushWakes;
        m_progress.wait_until(lock, until,
                              [&] { return over() || m_earlyFlushWakes != earlyWakes; });
        --m_flushWaiters;
    }
    return flushedTo(target) ? Flushed::done : Flushed::deadlinePassed;
}

Flushed Publisher::Queue::flush(std::chrono::milliseconds deadline) {
    if (inForkChild()) {
        return Flushed::inForkChild;
    }
    const auto until = Clock::now() + deadline;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state != PublisherState::running) {
        return Flushed::stopped;
    }
    if (onOwnThread()) {
        return Flushed::onPublisherThread;
    }
    return waitFlushed(lock, m_tailPosition.load(std::memory_order_relaxed), until);
}

Flushed Publisher::Queue::stop(std::chrono::milliseconds deadline) {
    if (inForkChild()) {
        return Flushed::inForkChild;
    }
    const auto until = Clock::now() + deadline;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state != PublisherState::running) {
        return Flushed::stopped;
    }
    const bool own = onOwnThread();
    Flushed flushed = Flushed::onPublisherThread;
    if (!own) {
        // Stopping begins once the flush is over, so that what producers publish meanwhile is
        // taken and waited for like the rest, up to the same deadline.
        flushed = waitFlushed(lock, m_tailPosition.load(std::memory_order_relaxed), until);
        if (m_state != PublisherState::running) {
            return Flushed::stopped;
        }
    }
    m_state = PublisherState::stopping;
    dropAll();
    m_endThread = true;
    wakeThread();
    m_room.notify_all();
    if (!own) {
        m_progress.wait_until(lock, until, [&] { return m_threadEnded; });
    }
    m_state = m_threadEnded ? PublisherState::stopped : PublisherState::stoppedThreadInside;
    return flushed;
}

void Publisher::Queue::closeForExit() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == PublisherState::stopped) {
        return;
    }
    m_state = PublisherState::closedForExit;
    dropAll();
    m_endThread = true;
    wakeThread();
    m_room.notify_all();
    m_progress.notify_all();
}

void Publisher::Queue::readCounts(PublisherCounts& counts) const noexcept {
    PublisherCounts snapshot{};
    if (inForkChild()) {
        snapshot.state = PublisherState::inForkChild;
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        snapshot.state = m_state;
#define VELMORA_BRIDGE_PUBLISHER_COUNT_COPY(name) snapshot.name = m_##name;
        VELMORA_BRIDGE_PUBLISHER_COUNTS(VELMORA_BRIDGE_PUBLISHER_COUNT_COPY)
#undef VELMORA_BRIDGE_PUBLISHER_COUNT_COPY
    }
    const std::size_t size = std::min<std::size_t>(counts.size, sizeof snapshot);
    snapshot.size = static_cast<std::uint32_t>(size);
    std::memcpy(static_cast<void*>(&counts), &snapshot, size);
}

Publisher::Publisher(const PublisherSettings& settings) {
    if (settings.maxMessages == 0 || settings.maxMessages >= (std::size_t{1} << 31) ||
        settings.maxBytes == 0 || settings.threadName.empty()) {
        throw std::invalid_argument(
            "velmora_bridge::publisher: maxMessages must be from 1 to 2^31 - 1, maxBytes at least "
            "1 and threadName not empty");
    }
    if (static_cast<std::uint32_t>(settings.whenFull) > 3) {
        throw std::invalid_argument("velmora_bridge::publisher: unknown WhenFull policy");
    }
    m_queue = std::make_shared<Queue>(settings);
    m_queue->start(m_queue);
}

Publisher::~Publisher() {
    if (m_queue->inForkChild()) {
        // The parent's queue may have a waiter's condition variable or a held lock in this copy
        // of memory: it is never destroyed here.
        new std::shared_ptr<Queue>(std::move(m_queue));
        return;
    }
    m_queue->stop(m_queue->m_settings.stopDeadline);
}

Published Publisher::publish(const std::string& channel, const std::string& message,
                             const std::string& extra) {
    return m_queue->publish(channel, cutAtZero(message), extra);
}

Published Publisher::publish(const std::string& channel, const std::u16string& message,
                             const std::string& extra) {
    return m_queue->publish(channel, cutAtZero(message), extra);
}

Flushed Publisher::flush(std::chrono::milliseconds deadline) {
    return m_queue->flush(deadline);
}

Flushed Publisher::stop(std::chrono::milliseconds deadline) {
    return m_queue->stop(deadline);
}

void Publisher::readCounts(PublisherCounts& counts) const noexcept {
    m_queue->readCounts(counts);
}

const PublisherSettings& Publisher::settings() const noexcept {
    return m_queue->m_settings;
}

} // namespace velmora_bridge::publisher
