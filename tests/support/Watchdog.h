#ifndef VELMORA_BRIDGE_TESTS_SUPPORT_WATCHDOG_H
#define VELMORA_BRIDGE_TESTS_SUPPORT_WATCHDOG_H

// Turns a hang into a failure that says what hung: when the process is still alive `limit` after
// the watchdog was made and the watchdog has not been destroyed, it prints "watchdog: <what> did
// not finish within N s" on standard error and ends the process with status 1 at once, without
// exit handlers (which may wait for the very thing that hangs). Header-only and JVM-free, for the
// tests on the private harness and on the delivery library.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace velmora_bridge::test {

class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what)
        : m_thread([this, limit, what = std::move(what)] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cancelled.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fflush(stdout);
                  std::fprintf(stderr, "watchdog: %s did not finish within %lld s\n", what.c_str(),
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  _exit(1);
              }
          }) {}

    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cancelled.notify_all();
        m_thread.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_cancelled;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace velmora_bridge::test

#endif
