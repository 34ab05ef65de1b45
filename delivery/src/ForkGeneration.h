#ifndef VELMORA_BRIDGE_DELIVERY_SRC_FORK_GENERATION_H
#define VELMORA_BRIDGE_DELIVERY_SRC_FORK_GENERATION_H

// Which process a handle was made in, so that a handle made before fork() does nothing in the
// child.
//
// The child of a fork() has only the thread that forked. A parent's thread that was delivering at
// the fork left its call slot marked for ever, a lock that one held stays held, and Java is not
// there for the child. So a close in the child would wait for a call that never ends. A handle
// notes the process's generation when it is made; a pthread_atfork handler moves the generation on
// in every child, and a handle that finds another generation than its own touches neither a lock,
// nor the bridge, nor the slots: it says inForkChild.
//
// Cost: one relaxed atomic read where a handle asks (its making, state() and close()); none on a
// delivery's path, and none at fork() beyond one relaxed add in the child.
//
// Internal to the library (hidden visibility).

#include <cstdint>

namespace velmora_bridge::delivery::detail {

// 0 in a process that loaded the library before any fork() since, one more in each child.
std::uint64_t forkGeneration() noexcept;

} // namespace velmora_bridge::delivery::detail

#endif
