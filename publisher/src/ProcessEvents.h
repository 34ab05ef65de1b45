#ifndef VELMORA_BRIDGE_PUBLISHER_SRC_PROCESS_EVENTS_H
#define VELMORA_BRIDGE_PUBLISHER_SRC_PROCESS_EVENTS_H

// What the process does to every publisher at once: fork() and exit.
//
// fork(): the child has none of the parent's threads, and a lock that a parent's thread held at
// the fork stays held in the child for ever. So a publisher notes the process's fork generation
// when it is made, and in a child, whose generation differs, it touches neither its lock nor its
// thread: every member returns at once and says so. The generation is one atomic read per call.
//
// Exit: the first publisher made registers an exit handler, which closes every live publisher of
// the process, so that no facade call is made once exit handlers run, what is still queued is
// counted dropped once, and producers that go on publishing are refused. It never waits for a
// publisher's thread (which may be inside Java, stopped by a collection): a thread that comes back
// finds its publisher closed and parks until the process ends, without touching the JVM again.
//
// Internal to the library (hidden visibility).

#include <cstdint>

namespace velmora_bridge::publisher::detail {

// Something that the exit handler closes: a publisher's queue, linked into the list of live ones
// while it exists.
class ExitClosable {
public:
    // Closes for exit; the live list's lock is held. Never waits for Java.
    virtual void closeForExit() noexcept = 0;

protected:
    ExitClosable() = default;
    ~ExitClosable() = default;
    ExitClosable(const ExitClosable&) = delete;
    ExitClosable& operator=(const ExitClosable&) = delete;

private:
    friend void linkLive(ExitClosable&);
    friend void unlinkLive(ExitClosable&) noexcept;
    friend void closeLiveForExit() noexcept;
    ExitClosable* m_previousLive = nullptr;
    ExitClosable* m_nextLive = nullptr;
    std::uint64_t m_liveGeneration = 0;
};

// The number of fork() children between the first process and this one: 0 in the process that
// loaded the library, one more in each child.
std::uint64_t forkGeneration() noexcept;

// Adds to the live list, registering the exit handler on the first call of the process, and notes
// the fork generation of the closable's making.
void linkLive(ExitClosable& closable);
// Removes from the live list (the list's lock is usable in a fork child too).
void unlinkLive(ExitClosable& closable) noexcept;
// Whether the process's exit handler has run.
bool exitHasBegun() noexcept;

} // namespace velmora_bridge::publisher::detail

#endif
