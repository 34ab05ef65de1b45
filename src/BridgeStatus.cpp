#include <velmora_bridge/BridgeStatus.h>

#include "CallCounts.h"
#include "ExitGate.h"
#include "StatusRecord.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <thread>

// A test program may define this function to stand in for the monotonic clock, so that its tests
// move the binding's retry intervals on without sleeping. Unset (null) in every other program.
extern "C" __attribute__((weak)) std::int64_t velmora_bridge_clock_for_tests();

namespace velmora_bridge {

namespace detail {
namespace {

BindingRecord g_bindingRecord;

// The last cleared exception (its guarantees are those of readBridgeStatus). The records live in
// kRecordSlots slots, each a sequence lock of its own: its `version` is twice the sequence of the
// record it holds, and odd while its words are written. `newest` names the slot of the record with
// the highest sequence written so far, packed as sequence << kSlotBits | slot, and only ever moves
// to a higher sequence.
//
// A writer claims a slot, gives it back if `newest` names it, takes its sequence, writes the slot,
// moves `newest` to it unless a higher sequence is there already (its record is then dropped), and
// gives the slot up. While claimed, a slot cannot come to be the newest through anyone else, so a
// writer never writes over the record `newest` names. A reader copies the slot that `newest` names
// and keeps the copy if the slot's version is still the one that `newest` implies; it tries again
// only when `newest` moved on and the slot was taken for a newer record before or during its copy.
// Each thread starts looking at a slot of its own (its id hashed), so that writers on different
// threads seldom meet at a claim. A writer waits only when more writers than kRecordSlots - 1 are
// in the middle of a record at once, and then for the first of them to finish its copy; it never
// waits for a reader.
constexpr std::size_t kRecordWords = sizeof(ClearedJavaException) / sizeof(std::uint64_t);
static_assert(sizeof(ClearedJavaException) % sizeof(std::uint64_t) == 0,
              "the record is copied in whole words");
constexpr unsigned kSlotBits = 4;
constexpr std::size_t kRecordSlots = std::size_t{1} << kSlotBits;
constexpr std::uint64_t kSlotMask = kRecordSlots - 1;

struct alignas(64) RecordSlot {
    // Held by the one writer that fills the slot, from before it writes until after it has moved
    // `newest`.
    std::atomic<bool> claimed{false};
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::uint64_t> words[kRecordWords] = {};
};

struct ExceptionRecord {
    // 0 until the first record is written.
    std::atomic<std::uint64_t> newest{0};
    // The sequences handed out.
    std::atomic<std::uint64_t> cleared{0};
    RecordSlot slots[kRecordSlots];
};

ExceptionRecord g_exceptionRecord;

std::size_t slotOf(std::uint64_t newest) noexcept {
    return static_cast<std::size_t>(newest & kSlotMask);
}

// Claims a slot that `newest` does not name, and keeps it from coming to name it.
RecordSlot& claimSlot(ExceptionRecord& record) noexcept {
    const std::size_t start = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(pthread_self()) * 0x9E37'79B9'7F4A'7C15u) >> (64 - kSlotBits));
    for (;;) {
        for (std::size_t step = 0; step < kRecordSlots; ++step) {
            const std::size_t index = (start + step) % kRecordSlots;
            RecordSlot& slot = record.slots[index];
            bool claimed = false;
            if (slot.claimed.load(std::memory_order_relaxed) ||
                !slot.claimed.compare_exchange_strong(claimed, true, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
                continue;
            }
            // The slot's last writer moved `newest` before giving the slot up, so this sees
            // whether that made it the newest; no one else can make it the newest now.
            const std::uint64_t newest = record.newest.load(std::memory_order_acquire);
            if (newest == 0 || slotOf(newest) != index) {
                return slot;
            }
            slot.claimed.store(false, std::memory_order_release);
        }
        // Every slot is claimed or the newest: more writers than slots at once.
        std::this_thread::yield();
    }
}

// Copies text into a field of `capacity` bytes, zero-terminated, cut at a character boundary of
// UTF-8 when it does not fit. Gives whether it was cut.
bool copyCut(char* field, std::size_t capacity, const std::string& text) {
    std::size_t length = text.size();
    const bool cut = length >= capacity;
    if (cut) {
        length = capacity - 1;
        // Back off over continuation bytes, so that no character is split.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
    return cut;
}

} // namespace

BindingRecord& bindingRecord() noexcept {
    return g_bindingRecord;
}

void recordClearedException(BridgeOperation operation, const std::string& channel,
                            const std::string& text) noexcept {
    ClearedJavaException image;
    // Zero padding too, so that the copy a reader gets is the same bytes whoever wrote it.
    std::memset(&image, 0, sizeof image);
    image.operation = operation;
    image.channelCut = copyCut(image.channel, sizeof image.channel, channel);
    image.textCut = copyCut(image.text, sizeof image.text, text);

    ExceptionRecord& record = g_exceptionRecord;
    RecordSlot& slot = claimSlot(record);
    const auto index = static_cast<std::uint64_t>(&slot - record.slots);
    image.sequence = record.cleared.fetch_add(1, std::memory_order_relaxed) + 1;
    std::uint64_t words[kRecordWords];
    std::memcpy(words, &image, sizeof image);
    // Only the claimant writes `version`; the claim made this thread see its last value.
    const std::uint64_t version = slot.version.load(std::memory_order_relaxed);
    slot.version.store(version + 1, std::memory_order_relaxed);
    // The words may not become visible before the odd version.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kRecordWords; ++i) {
        slot.words[i].store(words[i], std::memory_order_relaxed);
    }
    slot.version.store(image.sequence * 2, std::memory_order_release);

    const std::uint64_t mine = image.sequence << kSlotBits | index;
    std::uint64_t newest = record.newest.load(std::memory_order_relaxed);
    while ((newest >> kSlotBits) < image.sequence &&
           !record.newest.compare_exchange_weak(newest, mine, std::memory_order_release,
                                                std::memory_order_relaxed)) {
    }
    slot.claimed.store(false, std::memory_order_release);
}

std::int64_t bridgeClock() noexcept {
    if (velmora_bridge_clock_for_tests != nullptr) {
        return velmora_bridge_clock_for_tests();
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

namespace {

// The record that `newest` names, as one consistent copy; the empty record before the first.
ClearedJavaException readExceptionRecord() noexcept {
    const ExceptionRecord& record = g_exceptionRecord;
    std::uint64_t words[kRecordWords];
    for (;;) {
        const std::uint64_t newest = record.newest.load(std::memory_order_acquire);
        if (newest == 0) {
            return ClearedJavaException{};
        }
        const RecordSlot& slot = record.slots[slotOf(newest)];
        // One check, after the copy, is enough. Having loaded `newest`, this thread sees at least
        // the words of the record it names; should a word come from a later writer of the slot,
        // the fence makes that writer's odd version, or a later one, show below. A version, once
        // left, never comes back.
        for (std::size_t i = 0; i < kRecordWords; ++i) {
            words[i] = slot.words[i].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.version.load(std::memory_order_relaxed) == (newest >> kSlotBits) * 2) {
            ClearedJavaException copy;
            std::memcpy(&copy, words, sizeof copy);
            return copy;
        }
    }
}

} // namespace
} // namespace detail

const char* bindingStateName(BindingState state) noexcept {
    switch (state) {
    case BindingState::notBuilt:
        return "notBuilt";
    case BindingState::noEnvironmentYet:
        return "noEnvironmentYet";
    case BindingState::classNotFound:
        return "classNotFound";
    case BindingState::bound:
        return "bound";
    case BindingState::boundMethodMissing:
        return "boundMethodMissing";
    case BindingState::closedForExit:
        return "closedForExit";
    case BindingState::jvmDestroyed:
        return "jvmDestroyed";
    }
    return "unknown";
}

const char* bridgeOperationName(BridgeOperation operation) noexcept {
    switch (operation) {
    case BridgeOperation::publishNarrow:
        return "publishNarrow";
    case BridgeOperation::publishUtf16:
        return "publishUtf16";
    case BridgeOperation::subscribe:
        return "subscribe";
    case BridgeOperation::unsubscribe:
        return "unsubscribe";
    case BridgeOperation::build:
        return "build";
    }
    return "unknown";
}

void readBridgeStatus(BridgeStatus& status) noexcept {
    // Every field zero to begin with, the reserved room included.
    BridgeStatus snapshot{};
    const detail::BindingRecord& binding = detail::bindingRecord();
    snapshot.binding =
        detail::closedForExit()
            ? BindingState::closedForExit
            : static_cast<BindingState>(binding.state.load(std::memory_order_relaxed));
    snapshot.missingMethods = binding.missingMethods.load(std::memory_order_relaxed);
    snapshot.retryInNanoseconds = 0;
    if (snapshot.binding == BindingState::noEnvironmentYet ||
        snapshot.binding == BindingState::classNotFound) {
        const std::int64_t next = binding.nextAttempt.load(std::memory_order_relaxed);
        if (next != detail::kAttemptUnderWay) {
            snapshot.retryInNanoseconds = std::max<std::int64_t>(0, next - detail::bridgeClock());
        }
    }
    snapshot.bindingAttempts = binding.attempts.load(std::memory_order_relaxed);

    std::uint64_t sums[kCountedOperations][detail::kOutcomes] = {};
    detail::sumCounts(sums);
    for (std::size_t operation = 0; operation < kCountedOperations; ++operation) {
        std::memcpy(&snapshot.operations[operation], sums[operation], sizeof sums[operation]);
    }
    snapshot.lastClearedException = detail::readExceptionRecord();

    // A caller built against an older, shorter structure gets what fits.
    const std::size_t filled = std::min<std::size_t>(status.size, sizeof snapshot);
    snapshot.size = static_cast<std::uint32_t>(filled);
    std::memcpy(&status, &snapshot, filled);
}

} // namespace velmora_bridge
