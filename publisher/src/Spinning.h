#ifndef VELMORA_BRIDGE_PUBLISHER_SRC_SPINNING_H
#define VELMORA_BRIDGE_PUBLISHER_SRC_SPINNING_H

// Waiting a few microseconds without sleeping. Putting a thread to sleep and waking it costs a
// system call on the waker's side and, before the sleeper runs again, tens of microseconds of the
// scheduler's (more on a virtual machine, whose idle processor has halted): more than the wait
// itself when what the thread waits for is about to happen. So the publisher's thread and a flush
// first watch a value that moves when their wait is over, for a bounded time, and sleep only if it
// did not move. The watching thread reads one line that the other side writes, and tells the
// processor that it spins (PAUSE on x86, which spares a sibling hyperthread); the clock is read
// every 64 rounds, since a read costs more than a round.
//
// Any thread. Internal to the library (hidden visibility).

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora_bridge::publisher::detail {

inline void relaxProcessor() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `done()` holds or `until` has passed; whether it held.
template <typename Done>
bool spinUntil(Done done, std::chrono::steady_clock::time_point until) noexcept {
    for (unsigned round = 1;; ++round) {
        if (done()) {
            return true;
        }
        if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            return false;
        }
        relaxProcessor();
    }
}

// Spins until `value` is no longer `seen` or `until` has passed; whether it changed.
inline bool awaitChange(const std::atomic<std::uint64_t>& value, std::uint64_t seen,
                        std::chrono::steady_clock::time_point until) noexcept {
    return spinUntil([&] { return value.load(std::memory_order_relaxed) != seen; }, until);
}

} // namespace velmora_bridge::publisher::detail

#endif
