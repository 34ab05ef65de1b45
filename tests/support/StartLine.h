#ifndef VELMORA_BRIDGE_TESTS_SUPPORT_START_LINE_H
#define VELMORA_BRIDGE_TESTS_SUPPORT_START_LINE_H

// Lets a group of threads start their work at the same moment, so that their calls meet: each
// thread calls arriveAndWait(), and all are released together when the last of `count` has
// arrived. Header-only and JVM-free, for the tests on the private harness and on the test kit.

#include <condition_variable>
#include <mutex>

namespace velmora_bridge::test {

class StartLine {
public:
    explicit StartLine(int count) : m_waiting(count) {}

    StartLine(const StartLine&) = delete;
    StartLine& operator=(const StartLine&) = delete;

    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_waiting == 0) {
            m_released.notify_all();
            return;
        }
        m_released.wait(lock, [this] { return m_waiting == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    int m_waiting;
};

} // namespace velmora_bridge::test

#endif
