#ifndef VELMORA_BRIDGE_SRC_STATUS_RECORD_H
#define VELMORA_BRIDGE_SRC_STATUS_RECORD_H

// Where the library keeps what readBridgeStatus reports, apart from the per-thread counts
// (CallCounts.h). Internal to the library.

#include <velmora_bridge/BridgeStatus.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace velmora_bridge::detail {

// The state of the class binding as the facade last set it. Relaxed atomics: they only report.
struct BindingRecord {
    std::atomic<std::uint32_t> state{static_cast<std::uint32_t>(BindingState::notBuilt)};
    std::atomic<std::uint32_t> missingMethods{0};
    // On bridgeClock(): unattached callers do not try to bind the class before this time.
    std::atomic<std::int64_t> nextAttempt{0};
    std::atomic<std::uint64_t> attempts{0};
};

BindingRecord& bindingRecord() noexcept;

// BindingRecord::nextAttempt while an unattached caller's attempt is under way: other unattached
// callers then wait for its outcome instead of dropping their calls, and no retry time is due.
inline constexpr std::int64_t kAttemptUnderWay = std::numeric_limits<std::int64_t>::max();

// Records a Java exception that the bridge cleared, with its channel and toString text, each cut
// to what ClearedJavaException holds, as the last cleared exception that readBridgeStatus gives
// (see there). Takes no lock and never waits for a reader; how writers share the record is told
// in BridgeStatus.cpp.
void recordClearedException(BridgeOperation operation, const std::string& channel,
                            const std::string& text) noexcept;

// The monotonic clock of the binding's retry intervals, in nanoseconds.
std::int64_t bridgeClock() noexcept;

} // namespace velmora_bridge::detail

#endif
