#ifndef VELMORA_BRIDGE_SRC_REGISTRY_LOCK_H
#define VELMORA_BRIDGE_SRC_REGISTRY_LOCK_H

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <oneapi/tbb/mutex.h>

#include <string>

namespace velmora_bridge::detail {

// Holds the registry's own lock for a short critical section: the facade's reads and changes of
// the registry, serialised with MessageHandlerRegistry::copyChannelHandler. Never held while Java
// runs. Internal to the library.
class RegistryLock {
public:
    explicit RegistryLock(const MessageHandlerRegistry& registry)
        : m_registry(registry), m_lock(registry.m_mutex) {}

    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

    // Whether the channel has an entry, also one with a null handler.
    bool hasEntry(const std::string& channel) const {
        return m_registry.m_channelHandlers.count(channel) != 0;
    }

private:
    const MessageHandlerRegistry& m_registry;
    tbb::mutex::scoped_lock m_lock;
};

} // namespace velmora_bridge::detail

#endif
