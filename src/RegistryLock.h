#ifndef VELMORA_BRIDGE_SRC_REGISTRY_LOCK_H
#define VELMORA_BRIDGE_SRC_REGISTRY_LOCK_H

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <mutex>
#include <string>

namespace velmora_bridge::detail {

// The lock of the facade's reads and changes of the registry and of
// MessageHandlerRegistry::copyChannelHandler. A std::mutex, constant-initialised and trivially
// destroyed, so that threads may still take and wait for it while the process exits, after the
// other libraries' static objects are gone (a TBB mutex waits through TBB's global state).
std::mutex& registryLockMutex();

// Holds that lock for a short critical section, never while Java runs. Internal to the library.
class RegistryLock {
public:
    explicit RegistryLock(const MessageHandlerRegistry& registry)
        : m_registry(registry), m_lock(registryLockMutex()) {}

    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

    // Whether the channel has an entry, also one with a null handler.
    bool hasEntry(const std::string& channel) const {
        return m_registry.m_channelHandlers.count(channel) != 0;
    }

private:
    const MessageHandlerRegistry& m_registry;
    std::lock_guard<std::mutex> m_lock;
};

} // namespace velmora_bridge::detail

#endif
