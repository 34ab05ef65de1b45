/*
 * Records the messages a handler receives, with optional throws after recording, turns delivery
 * counters into differences since an earlier snapshot, and renders raw bytes as printable text.
 */
#include "DeliveryTestSupport.h"

#include <algorithm>
#include <cstdio>

namespace velmora_bridge::test {

void callOnMessage(MessageHandler& handler, const std::string& channel,
                   const std::string& message) {
    handler.onMessage(channel, message);
}

void RecordingHandler::onMessage(const std::string& channel, const std::string& message) {
    std::optional<std::string> what;
    bool other = false;
    {
        // The throw settings are copied under the lock and acted on after its release; the message
        // is already stored and counted, so a throwing call still shows in both.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.emplace_back(channel, message);
        what = m_throw;
        other = m_throwOther;
    }
    m_count.fetch_add(1);
    // Wins when both throws are set; an int escapes handlers that catch only std::exception.
    if (other) {
        throw 42;
    }
    if (what) {
        throw std::runtime_error(*what);
    }
}

std::vector<std::pair<std::string, std::string>> RecordingHandler::take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Leaves the list empty, so a message is taken once, while m_count keeps its total.
    return std::exchange(m_messages, {});
}

void RecordingHandler::throwOnMessage(std::optional<std::string> what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_throw = std::move(what);
}

void RecordingHandler::throwOther(bool other) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_throwOther = other;
}

delivery::DeliveryStatus deliveryStatus() {
    delivery::DeliveryStatus status;
    delivery::readDeliveryStatus(status);
    return status;
}

delivery::DeliveryCounts countsSince(const delivery::DeliveryStatus& before) {
    const delivery::DeliveryStatus now = deliveryStatus();
    delivery::DeliveryCounts counts{};
    // Subtracts through member pointers: 3 before and 8 now gives 5. A count absent from the table
    // stays zero.
    for (const delivery::DeliveryCountField& field : delivery::kDeliveryCountFields) {
        counts.*field.count = now.counts.*field.count - before.counts.*field.count;
    }
    return counts;
}

std::string shown(const std::string& bytes) {
    std::string text;
    const std::size_t shownBytes = std::min<std::size_t>(bytes.size(), 80);
    for (std::size_t i = 0; i < shownBytes; ++i) {
        // Without the cast, a signed char 0xE9 would print as FFFFFFE9.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // A backslash is escaped too, as \x5C, so literal text cannot pass for an escape.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text.push_back(static_cast<char>(byte));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            text += escape;
        }
    }
    if (shownBytes < bytes.size()) {
        text += "... (" + std::to_string(bytes.size()) + " bytes)";
    }
    return "\"" + text + "\"";
}

} // namespace velmora_bridge::test
