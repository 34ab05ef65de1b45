#include <velmora_bridge/BridgeStatus.h>

#include "CallCounts.h"
#include "ExitGate.h"
#include "StatusRecord.h"

#include <time.h>

#include <algorithm>
#include <cstring>

// A test program may define this function to stand in for the monotonic clock, so that its tests
// move the binding's retry intervals on without sleeping. Unset (null) in every other program.
extern "C" __attribute__((weak)) std::int64_t velmora_bridge_clock_for_tests();

namespace velmora_bridge {

namespace detail {
namespace {

BindingRecord g_bindingRecord;

// The last cleared exception, behind a sequence lock: `version` is odd while a writer fills the
// words. Writers never wait for each other; readers retry while a write overlaps their copy.
constexpr std::size_t kRecordWords = sizeof(ClearedJavaException) / sizeof(std::uint64_t);
static_assert(sizeof(ClearedJavaException) % sizeof(std::uint64_t) == 0,
              "the record is copied in whole words");

struct ExceptionRecord {
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::uint64_t> cleared{0};
    std::atomic<std::uint64_t> words[kRecordWords] = {};
};

ExceptionRecord g_exceptionRecord;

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
    ExceptionRecord& record = g_exceptionRecord;
    const std::uint64_t sequence = record.cleared.fetch_add(1, std::memory_order_relaxed) + 1;
    std::uint64_t version = record.version.load(std::memory_order_relaxed);
    if ((version & 1) != 0 ||
        !record.version.compare_exchange_strong(version, version + 1, std::memory_order_acquire)) {
        return;
    }
    ClearedJavaException image{};
    image.sequence = sequence;
    image.operation = operation;
    image.channelCut = copyCut(image.channel, sizeof image.channel, channel);
    image.textCut = copyCut(image.text, sizeof image.text, text);
    std::uint64_t words[kRecordWords];
    std::memcpy(words, &image, sizeof image);
    // The words may not become visible before the odd version.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kRecordWords; ++i) {
        record.words[i].store(words[i], std::memory_order_relaxed);
    }
    record.version.store(version + 2, std::memory_order_release);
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

// The last cleared exception as one consistent copy; empty when a writer kept overlapping.
ClearedJavaException readExceptionRecord() noexcept {
    const ExceptionRecord& record = g_exceptionRecord;
    std::uint64_t words[kRecordWords];
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::uint64_t before = record.version.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            continue;
        }
        for (std::size_t i = 0; i < kRecordWords; ++i) {
            words[i] = record.words[i].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (record.version.load(std::memory_order_relaxed) == before) {
            ClearedJavaException copy;
            std::memcpy(&copy, words, sizeof copy);
            return copy;
        }
    }
    return ClearedJavaException{};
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
