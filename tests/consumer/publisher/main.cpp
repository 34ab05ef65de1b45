// The installed publisher in a process without a JVM: every message is handed to the bridge, which
// does nothing with it and counts why; the publisher's counts add up, and its status says where
// each message went. Exit status 0 when all holds.

#include <velmora_bridge/BridgeStatus.h>
#include <velmora_bridge/publisher/Publisher.h>

#include <chrono>
#include <cstdio>
#include <string>

int main() {
    using namespace velmora_bridge::publisher;
    PublisherSettings settings;
    settings.maxMessages = 16;
    settings.whenFull = WhenFull::waitForRoom;
    settings.waitForRoomAtMost = std::chrono::seconds(10);
    Publisher publisher(settings);
    for (int i = 0; i < 100; ++i) {
        if (!wasQueued(publisher.publish("consumer", "message " + std::to_string(i), ""))) {
            std::fprintf(stderr, "message %d was not queued\n", i);
            return 1;
        }
    }
    if (publisher.stop(std::chrono::seconds(10)) != Flushed::done) {
        std::fprintf(stderr, "the stop did not flush\n");
        return 1;
    }
    PublisherCounts counts;
    publisher.readCounts(counts);
    velmora_bridge::BridgeStatus status;
    velmora_bridge::readBridgeStatus(status);
    const auto& narrow =
        status.operations[static_cast<int>(velmora_bridge::BridgeOperation::publishNarrow)];
    std::printf("publisher %s: %llu handed over; the bridge counted %llu calls\n",
                publisherStateName(counts.state),
                static_cast<unsigned long long>(counts.handedOver),
                static_cast<unsigned long long>(narrow.calls));
    return countsAddUp(counts) && counts.handedOver == 100 &&
                   counts.state == PublisherState::stopped && narrow.calls == 100
               ? 0
               : 1;
}
