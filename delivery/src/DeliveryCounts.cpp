#include "DeliveryCounts.h"
#include "Gates.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace velmora_bridge::delivery {

namespace detail {
namespace {

// The counters of one stripe, two cache lines wide so that a neighbour's prefetch does not pull
// them away either. The stripes are summed by readDeliveryStatus.
constexpr unsigned kStripeBits = 4;
constexpr std::size_t kStripes = std::size_t{1} << kStripeBits;

struct alignas(128) Stripe {
    std::atomic<std::uint64_t> counts[kOutcomes] = {};
    std::atomic<std::uint64_t> postedEnds{0};
};
Stripe g_stripes[kStripes];

std::atomic<std::uint32_t> g_registrations{0};

Stripe& stripeOfThisThread() noexcept {
    // The thread's id, hashed: threads that run at once seldom land on one stripe.
    const auto id = static_cast<std::uint64_t>(pthread_self());
    return g_stripes[(id * 0x9E37'79B9'7F4A'7C15u) >> (64 - kStripeBits)];
}

// The last handler failure, in two slots: a writer fills the slot that is not published and then
// publishes it, so a reader copies the published slot while writers work on the other one, and a
// writer stopped in the middle of its copy never holds a reader up. Each slot is a sequence lock
// (its version odd while it is written). One writer at a time: a writer that finds another at work
// drops its record instead of waiting, and so does one whose record is older than the published
// one, so that the published sequence only grows.
constexpr std::size_t kRecordWords = sizeof(HandlerFailure) / sizeof(std::uint64_t);
static_assert(sizeof(HandlerFailure) % sizeof(std::uint64_t) == 0,
              "the record is copied in whole words");

struct RecordSlot {
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::uint64_t> words[kRecordWords] = {};
};

struct FailureRecord {
    std::atomic<std::uint64_t> sequences{0};
    std::atomic<bool> writing{false};
    // The slot that readers copy, and the sequence of its record (0 before the first).
    std::atomic<unsigned> published{0};
    std::atomic<std::uint64_t> publishedSequence{0};
    RecordSlot slots[2];
};
FailureRecord g_failures;

// Copies text into a field of `capacity` bytes, zero-terminated, cut at a character boundary of
// UTF-8 when it does not fit. Gives whether it was cut.
bool copyCut(char* field, std::size_t capacity, const char* text, std::size_t length) noexcept {
    const bool cut = length >= capacity;
    if (cut) {
        length = capacity - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(field, text, length);
    field[length] = '\0';
    return cut;
}

HandlerFailure readFailureRecord() noexcept {
    const FailureRecord& record = g_failures;
    std::uint64_t words[kRecordWords];
    for (;;) {
        const RecordSlot& slot = record.slots[record.published.load(std::memory_order_acquire)];
        const std::uint64_t before = slot.version.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            // Taken for a newer record since this thread read `published`; read it again.
            continue;
        }
        for (std::size_t i = 0; i < kRecordWords; ++i) {
            words[i] = slot.words[i].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.version.load(std::memory_order_relaxed) == before) {
            HandlerFailure copy;
            std::memcpy(&copy, words, sizeof copy);
            return copy;
        }
    }
}

} // namespace

const char* nameOf(Outcome outcome) noexcept {
    switch (outcome) {
#define VELMORA_BRIDGE_DELIVERY_OUTCOME_CASE(name)                                                 \
    case Outcome::name:                                                                            \
        return #name;
        VELMORA_BRIDGE_DELIVERY_OUTCOMES(VELMORA_BRIDGE_DELIVERY_OUTCOME_CASE)
#undef VELMORA_BRIDGE_DELIVERY_OUTCOME_CASE
    }
    return "unknown";
}

void countOutcome(Outcome outcome) noexcept {
    stripeOfThisThread().counts[outcomeIndex(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void countPostedEnd(Outcome outcome) noexcept {
    Stripe& stripe = stripeOfThisThread();
    stripe.counts[outcomeIndex(outcome)].fetch_add(1, std::memory_order_relaxed);
    stripe.postedEnds.fetch_add(1, std::memory_order_relaxed);
}

void countRegistration(int change) noexcept {
    g_registrations.fetch_add(static_cast<std::uint32_t>(change), std::memory_order_relaxed);
}

void recordHandlerFailure(const std::string& channel, const char* what) noexcept {
    HandlerFailure image;
    // Zero padding too, so that a reader's copy is the same bytes whoever wrote it.
    std::memset(&image, 0, sizeof image);
    image.channelCut = copyCut(image.channel, sizeof image.channel, channel.data(), channel.size());
    image.whatCut = copyCut(image.what, sizeof image.what, what, std::strlen(what));

    FailureRecord& record = g_failures;
    image.sequence = record.sequences.fetch_add(1, std::memory_order_relaxed) + 1;
    if (record.writing.exchange(true, std::memory_order_acquire)) {
        return;
    }
    if (image.sequence > record.publishedSequence.load(std::memory_order_relaxed)) {
        const unsigned index = 1 - record.published.load(std::memory_order_relaxed);
        RecordSlot& slot = record.slots[index];
        std::uint64_t words[kRecordWords];
        std::memcpy(words, &image, sizeof image);
        const std::uint64_t version = slot.version.load(std::memory_order_relaxed);
        slot.version.store(version + 1, std::memory_order_relaxed);
        // The words may not become visible before the odd version.
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < kRecordWords; ++i) {
            slot.words[i].store(words[i], std::memory_order_relaxed);
        }
        slot.version.store(version + 2, std::memory_order_release);
        record.publishedSequence.store(image.sequence, std::memory_order_relaxed);
        record.published.store(index, std::memory_order_release);
    }
    record.writing.store(false, std::memory_order_release);
}

} // namespace detail

const char* outcomeName(Outcome outcome) noexcept {
    return detail::nameOf(outcome);
}

void readDeliveryStatus(DeliveryStatus& status) noexcept {
    // Every field zero to begin with, the reserved room included.
    DeliveryStatus snapshot{};
    snapshot.registrations = detail::g_registrations.load(std::memory_order_relaxed);
    std::uint64_t sums[detail::kOutcomes] = {};
    for (const detail::Stripe& stripe : detail::g_stripes) {
        snapshot.postedEnds += stripe.postedEnds.load(std::memory_order_relaxed);
        for (std::size_t outcome = 0; outcome < detail::kOutcomes; ++outcome) {
            sums[outcome] += stripe.counts[outcome].load(std::memory_order_relaxed);
        }
    }
    for (const DeliveryCountField& field : kDeliveryCountFields) {
        snapshot.counts.*field.count = sums[detail::outcomeIndex(field.outcome)];
    }
    snapshot.lastHandlerFailure = detail::readFailureRecord();
    snapshot.openSubscriptions = detail::openGates();

    // A caller built against an older, shorter structure gets what fits.
    const std::size_t filled = std::min<std::size_t>(status.size, sizeof snapshot);
    snapshot.size = static_cast<std::uint32_t>(filled);
    std::memcpy(&status, &snapshot, filled);
}

} // namespace velmora_bridge::delivery
