/*
 * Runs one heartbeat thread between start() and stop(), and answers pings on whichever thread
 * delivers them. m_mutex guards m_running, which start() sets before it creates the thread and
 * stop() clears before it joins it. The handler uses only the constant room name and the atomic
 * drop count, so it takes no lock.
 */
#include "ChatRelay.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <pthread.h>

namespace chat {

using velmora_bridge::JavaInterfaceToWeb;

ChatRelay::ChatRelay(std::string room, std::chrono::milliseconds heartbeat)
    : m_room(std::move(room)), m_heartbeat(heartbeat) {}

ChatRelay::~ChatRelay() {
    stop();
}

void ChatRelay::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        return;
    }
    JavaInterfaceToWeb::subscribe(inChannel(), &m_handler, true);
    m_running = true;
    m_thread = std::thread([this] { beat(); });
}

void ChatRelay::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            return;
        }
        m_running = false;
    }
    m_stopRequested.notify_all();
    // Joined without holding the mutex, because beat() has to take it again to see that m_running
    // is false.
    m_thread.join();
    JavaInterfaceToWeb::unsubscribe(inChannel());
}

void ChatRelay::beat() {
    pthread_setname_np(pthread_self(), "chat relay");
    long count = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running) {
        // Publishing unlocked lets stop() clear the flag during a slow publish; the predicate
        // below then ends the wait at once.
        lock.unlock();
        JavaInterfaceToWeb::publish(presenceChannel(), "alive " + std::to_string(++count), m_room);
        lock.lock();
        m_stopRequested.wait_for(lock, m_heartbeat, [this] { return !m_running; });
    }
}

void ChatRelay::Handler::onMessage(const std::string& channel, const std::string& message) {
    const std::string ping = "ping ";
    if (channel != m_relay.inChannel() || message.compare(0, ping.size(), ping) != 0) {
        ++m_relay.m_dropped;
        return;
    }
    JavaInterfaceToWeb::publish(m_relay.outChannel(), "pong " + message.substr(ping.size()),
                                m_relay.m_room);
}

} // namespace chat
