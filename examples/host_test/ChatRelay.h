#ifndef CHAT_RELAY_CHAT_RELAY_H
#define CHAT_RELAY_CHAT_RELAY_H

// A small host component on the bridge: the relay of one chat room. Once started it
//  - says it is alive on "chat/<room>/presence" ("alive <n>") every heartbeat interval, from a
//    thread of its own named "chat relay";
//  - answers each "ping <text>" that a web client sends on "chat/<room>/in" with "pong <text>" on
//    "chat/<room>/out", from the thread that delivered it; other messages are counted and dropped.
// Every publish carries the room as its third text.

#include "MessageHandler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace chat {

class ChatRelay {
public:
    ChatRelay(std::string room, std::chrono::milliseconds heartbeat);
    // Stops the relay if it runs.
    ~ChatRelay();

    ChatRelay(const ChatRelay&) = delete;
    ChatRelay& operator=(const ChatRelay&) = delete;

    // Subscribes the relay's handler to the in-channel (flag true) and starts the heartbeat.
    void start();
    // Ends the heartbeat (waiting for a publish under way) and unsubscribes.
    void stop();

    std::string inChannel() const { return "chat/" + m_room + "/in"; }
    std::string outChannel() const { return "chat/" + m_room + "/out"; }
    std::string presenceChannel() const { return "chat/" + m_room + "/presence"; }

    // Messages on the in-channel that were not a ping.
    long droppedMessages() const { return m_dropped.load(); }

private:
    class Handler : public velmora_bridge::MessageHandler {
    public:
        explicit Handler(ChatRelay& relay) : m_relay(relay) {}
        void onMessage(const std::string& channel, const std::string& message) override;

    private:
        ChatRelay& m_relay;
    };

    void beat();

    const std::string m_room;
    const std::chrono::milliseconds m_heartbeat;
    Handler m_handler{*this};
    std::atomic<long> m_dropped{0};
    std::mutex m_mutex;
    std::condition_variable m_stopRequested;
    bool m_running = false;
    std::thread m_thread;
};

} // namespace chat

#endif
