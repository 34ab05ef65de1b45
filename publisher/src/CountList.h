/*
 * Holds one X-macro list of names and expands it with a different one-argument macro for each use,
 * undefining that macro straight after. Here the expansions yield an index for each name, the
 * total and a set of compile-time checks; Publisher.cpp expands the same list into the queue's
 * `m_` members and the assignments of its snapshot. An entry's position is therefore as binding as
 * its spelling: it fixes the index, from which the expected offset and table entry are derived.
 * Everything is settled while compiling, so a mismatch costs nothing at run time.
 */
#ifndef VELMORA_BRIDGE_PUBLISHER_SRC_COUNT_LIST_H
#define VELMORA_BRIDGE_PUBLISHER_SRC_COUNT_LIST_H

// The publisher's counts, listed once: the queue's members, the copy into a snapshot and the
// checks against the public PublisherCounts and kPublisherCountFields are made from this list, so
// that a count reordered, left out or added on one side only fails the build.
//
// Internal to the library (hidden visibility).

#include <velmora_bridge/publisher/Publisher.h>

#include <cstddef>
#include <cstdint>

// Every count of PublisherCounts, in the order of its fields.
#define VELMORA_BRIDGE_PUBLISHER_COUNTS(X)                                                         \
    X(handedIn)                                                                                    \
    X(queued)                                                                                      \
    X(beingHandedOver)                                                                             \
    X(handedOver)                                                                                  \
    X(refused)                                                                                     \
    X(dropped)                                                                                     \
    X(refusedFull)                                                                                 \
    X(refusedAfterWaiting)                                                                         \
    X(refusedTooLarge)                                                                             \
    X(refusedStopped)                                                                              \
    X(droppedOldest)                                                                               \
    X(droppedReplaced)                                                                             \
    X(droppedAtStop)                                                                               \
    X(waitedForRoom)                                                                               \
    X(facadeExceptions)                                                                            \
    X(queuedBytes)                                                                                 \
    X(mostQueued)                                                                                  \
    X(mostQueuedBytes)                                                                             \
    X(storageBytes)

namespace velmora_bridge::publisher::detail {

// Enumerators take their values from list order, starting at 0: handedIn is 0, refused is 4,
// storageBytes is 18. The checks below use these values as indexes, so none may be given an
// explicit value.
enum class Count : unsigned {
#define VELMORA_BRIDGE_PUBLISHER_COUNT_ENUMERATOR(name) name,
    VELMORA_BRIDGE_PUBLISHER_COUNTS(VELMORA_BRIDGE_PUBLISHER_COUNT_ENUMERATOR)
#undef VELMORA_BRIDGE_PUBLISHER_COUNT_ENUMERATOR
};

// Turns each name into `+1`, so the expression after the leading 0 reads `0 +1 +1 ...` and comes
// to 19 for the present list.
#define VELMORA_BRIDGE_PUBLISHER_COUNT_ONE(name) +1
inline constexpr std::size_t kCounts =
    0 VELMORA_BRIDGE_PUBLISHER_COUNTS(VELMORA_BRIDGE_PUBLISHER_COUNT_ONE);
#undef VELMORA_BRIDGE_PUBLISHER_COUNT_ONE

// Offsets are measured from the first count rather than from the start of the struct, so fields
// ahead of the counts do not disturb the checks.
constexpr std::size_t kFirstCountOffset = offsetof(PublisherCounts, handedIn);

// A comparison usable inside static_assert, where std::strcmp is not guaranteed to be a constant
// expression. Both arguments must be non-null and zero-terminated.
constexpr bool sameText(const char* left, const char* right) noexcept {
    // Stops at the first difference or at the end of `left`; if `right` is shorter, its zero is
    // itself a difference, so neither text is read past its end. For "refused" and "refusedFull"
    // it stops at the zero against 'F', and the result is false.
    for (; *left != '\0' && *left == *right; ++left, ++right) {
    }
    return *left == *right;
}

// Each count is the field of its name, one word after the one before it, and the field table's
// entry at its index names that field.
#define VELMORA_BRIDGE_PUBLISHER_CHECK_COUNT(field)                                                \
    static_assert(offsetof(PublisherCounts, field) ==                                              \
                      kFirstCountOffset +                                                          \
                          static_cast<std::size_t>(Count::field) * sizeof(std::uint64_t),          \
                  "PublisherCounts::" #field " lies where the count list puts it");                \
    static_assert(                                                                                 \
        kPublisherCountFields[static_cast<std::size_t>(Count::field)].count ==                     \
                &PublisherCounts::field &&                                                         \
            sameText(kPublisherCountFields[static_cast<std::size_t>(Count::field)].name, #field),  \
        "kPublisherCountFields lists " #field " where the count list puts it");
// Two assertions for each name. For refused, index 4, the field must lie 4 * 8 = 32 bytes after
// handedIn, and entry 4 of the table must hold both its member pointer and its name.
VELMORA_BRIDGE_PUBLISHER_COUNTS(VELMORA_BRIDGE_PUBLISHER_CHECK_COUNT)
#undef VELMORA_BRIDGE_PUBLISHER_CHECK_COUNT

static_assert(offsetof(PublisherCounts, reserved) ==
                  kFirstCountOffset + kCounts * sizeof(std::uint64_t),
              "every field of PublisherCounts before its reserved room is in the count list");
// Catches a field or padding placed after the reserved room, which the offset checks above would
// not notice.
static_assert(offsetof(PublisherCounts, reserved) + sizeof(PublisherCounts::reserved) ==
                  sizeof(PublisherCounts),
              "the reserved room ends PublisherCounts");
// The checks by index look only at entries 0 to kCounts - 1, so a surplus entry at the table's end
// shows up only here.
static_assert(sizeof kPublisherCountFields / sizeof kPublisherCountFields[0] == kCounts,
              "kPublisherCountFields lists every count and nothing else");

} // namespace velmora_bridge::publisher::detail

#endif
