#ifndef VELMORA_BRIDGE_TESTS_DELIVERY_DELIVERY_TEST_SUPPORT_H
#define VELMORA_BRIDGE_TESTS_DELIVERY_DELIVERY_TEST_SUPPORT_H

// What the delivery library's tests share, without a JVM: the application's handler class as these
// tests define it, a handler that records what it got, the HandlerCall that calls it, and the
// status as differences. DeliveryProbe.h has the JVM side.

#include <velmora_bridge/delivery/Delivery.h>
#include <velmora_bridge/delivery/DeliveryStatus.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The application's handler class, which the bridge only declares.
namespace velmora_bridge {
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    virtual void onMessage(const std::string& channel, const std::string& message) = 0;
};
} // namespace velmora_bridge

namespace velmora_bridge::test {

// The HandlerCall of these tests: calls onMessage.
void callOnMessage(MessageHandler& handler, const std::string& channel, const std::string& message);

// Records every message it gets, with its channel, and throws when told to.
class RecordingHandler : public MessageHandler {
public:
    void onMessage(const std::string& channel, const std::string& message) override;

    // The messages so far, as (channel, message), and forgets them.
    std::vector<std::pair<std::string, std::string>> take();

    // From now on, each message makes the handler throw a std::runtime_error with this text
    // (after recording it); std::nullopt stops that. throwOther throws an int instead.
    void throwOnMessage(std::optional<std::string> what);
    void throwOther(bool other);

    // Messages handled so far.
    long count() const { return m_count.load(); }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_messages;
    std::optional<std::string> m_throw;
    bool m_throwOther = false;
    std::atomic<long> m_count{0};
};

// The counts now, less those in `before`, outcome by outcome.
delivery::DeliveryCounts countsSince(const delivery::DeliveryStatus& before);

// A snapshot of the delivery library's status.
delivery::DeliveryStatus deliveryStatus();

// A text written for a failure message: printable ASCII as it is, every other byte as \xNN, long
// texts cut with their length said.
std::string shown(const std::string& bytes);

} // namespace velmora_bridge::test

#endif
