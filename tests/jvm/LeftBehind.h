#ifndef VELMORA_BRIDGE_TESTS_JVM_LEFT_BEHIND_H
#define VELMORA_BRIDGE_TESTS_JVM_LEFT_BEHIND_H

// What the facade's calls leave behind that the JVM tests look at, on the private harness and on
// the test kit alike: the registry's entries and a Java exception pending on the calling thread.

#include "JniTestSupport.h"

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <string>

namespace velmora_bridge::test {

inline const ChannelHandlerEntry& entryOf(const std::string& channel) {
    return MessageHandlerRegistry::getInstance()->getChannelHandler(channel);
}

// The entry that the registry hands out for every channel without one.
inline const ChannelHandlerEntry* emptyEntry() {
    return &entryOf("no channel is ever called this");
}

// Whether the registry has no entry for the channel.
inline bool hasNoEntry(const std::string& channel) {
    return &entryOf(channel) == emptyEntry();
}

// Whether no Java exception is pending on the calling thread, which must be attached (one that
// is, is cleared).
inline bool nothingPending() {
    return !test_support::takePendingException(test_support::attachedEnv()).has_value();
}

} // namespace velmora_bridge::test

#endif
