#ifndef VELMORA_BRIDGE_DELIVERY_EXECUTOR_H
#define VELMORA_BRIDGE_DELIVERY_EXECUTOR_H

/// \file
/// Handler calls on the host's own thread: the host gives a function that posts a task onto its
/// thread (a Qt queued call, a GLib idle source, its own loop), and every handler call of the
/// delivery library then runs in such a task. The contract is docs/guarantees.md (@ref guarantees,
/// "Handler calls on the host's thread").

#include <velmora_bridge/delivery/Export.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora_bridge::delivery {

/// A task to run once on the host's thread. Running it takes the next message of its channel,
/// looks the channel's handler up and calls it; it never throws. A task that is never run holds
/// its message's room until the posted work is full.
using Task = std::function<void()>;

/// Posts the task onto the host's thread. Gives false, or throws, to refuse it (counted
/// executorRefused; the message is discarded). Called on the delivering thread, with no lock of
/// the library held.
using Executor = std::function<bool(Task task)>;

/// What to do with a message when the posted work is full.
enum class WhenFull : std::uint32_t {
    /// The new message is refused and counted (droppedWhenFull).
    refuseNewest = 0,
    /// The oldest message of the same channel not yet handled is dropped and counted
    /// (droppedWhenFull), and the new one takes its place; a channel with none, or a new message
    /// that would not fit in maxBytes even then, is refused as above and the oldest stays.
    dropOldestOfChannel = 1,
};

/// The executor and the bounds of the work posted to it.
struct ExecutorOptions {
    /// The posting function; empty means handler calls run inline again, on the delivering thread.
    Executor post;
    /// Most messages posted and not yet taken by their task.
    std::size_t maxMessages = 65536;
    /// Most bytes (channel and message texts) of those messages.
    std::size_t maxBytes = std::size_t{64} << 20;
    /// What happens when either bound is reached.
    WhenFull whenFull = WhenFull::refuseNewest;
};

/// Sets the executor for every later delivery; an empty `post` goes back to inline calls.
/// Messages already posted stay and are handled by their tasks. Throws std::bad_alloc when the
/// copy cannot be made (nothing changes then).
VELMORA_BRIDGE_DELIVERY_EXPORT void setExecutor(ExecutorOptions options);

/// For the channel (named up to its first zero byte), keeps only the newest message not yet
/// handled: a new message replaces the one waiting (counted replacedByNewer), unless it would not
/// fit in maxBytes in its place: then it is refused (droppedWhenFull) and the waiting one stays.
/// For a cursor or a progress value. Throws std::bad_alloc when there is no memory for the name.
VELMORA_BRIDGE_DELIVERY_EXPORT void setNewestOnly(const std::string& channel, bool newestOnly);

/// Messages posted and not yet taken by their task, and their bytes.
struct PostedWork {
    /// Messages waiting for their task.
    std::size_t messages;
    /// Their channels' and texts' bytes.
    std::size_t bytes;
};
/// The work posted and not yet taken, now. Takes the posted work's lock for a moment.
VELMORA_BRIDGE_DELIVERY_EXPORT PostedWork postedWork() noexcept;

} // namespace velmora_bridge::delivery

#endif
