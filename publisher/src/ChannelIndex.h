#ifndef VELMORA_BRIDGE_PUBLISHER_SRC_CHANNEL_INDEX_H
#define VELMORA_BRIDGE_PUBLISHER_SRC_CHANNEL_INDEX_H

// The queued message of each channel, for WhenFull::newestPerChannel: an open-addressing table of
// slot numbers, made once with twice as many places as the queue has slots, so that finding,
// adding and removing a channel never allocates. Linear probing; a removal shifts the entries
// behind it back, so the table needs no tombstones.
//
// Used under the publisher's lock. Internal to the library (hidden visibility).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_bridge::publisher::detail {

class ChannelIndex {
public:
    // `slots` is the number of slots of the queue; 0 makes an index that is never used.
    explicit ChannelIndex(std::size_t slots) {
        if (slots == 0) {
            return;
        }
        std::size_t places = 2;
        while (places < 2 * slots) {
            places *= 2;
        }
        m_places.assign(places, kEmpty);
    }

    static std::size_t hash(std::string_view channel) noexcept {
        return std::hash<std::string_view>{}(channel);
    }

    // The slot whose channel is `channel`, or kNone; `channelOf(slot)` gives a slot's channel.
    template <typename ChannelOf>
    std::uint32_t find(std::string_view channel, std::size_t channelHash,
                       ChannelOf channelOf) const noexcept {
        for (std::size_t place = channelHash & mask();; place = (place + 1) & mask()) {
            const std::uint32_t slot = m_places[place];
            if (slot == kEmpty) {
                return kNone;
            }
            if (channelOf(slot) == channel) {
                return slot;
            }
        }
    }

    // Adds a slot whose channel is not in the table.
    void add(std::uint32_t slot, std::size_t channelHash) noexcept {
        std::size_t place = channelHash & mask();
        while (m_places[place] != kEmpty) {
            place = (place + 1) & mask();
        }
        m_places[place] = slot;
    }

    // Removes the slot, which is in the table under that hash; `hashOf(slot)` gives a slot's hash.
    template <typename HashOf>
    void remove(std::uint32_t slot, std::size_t channelHash, HashOf hashOf) noexcept {
        std::size_t place = channelHash & mask();
        while (m_places[place] != slot) {
            place = (place + 1) & mask();
        }
        // Backward shift: each later entry of the run moves into the hole when its home place does
        // not lie cyclically between the hole and its own place.
        std::size_t hole = place;
        for (std::size_t next = (hole + 1) & mask(); m_places[next] != kEmpty;
             next = (next + 1) & mask()) {
            const std::size_t home = hashOf(m_places[next]) & mask();
            const bool homeAfterHole = ((next - home) & mask()) >= ((next - hole) & mask());
            if (homeAfterHole) {
                m_places[hole] = m_places[next];
                hole = next;
            }
        }
        m_places[hole] = kEmpty;
    }

    void clear() noexcept { m_places.assign(m_places.size(), kEmpty); }

    static constexpr std::uint32_t kNone = UINT32_MAX;

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    std::size_t mask() const noexcept { return m_places.size() - 1; }

    std::vector<std::uint32_t> m_places;
};

} // namespace velmora_bridge::publisher::detail

#endif
