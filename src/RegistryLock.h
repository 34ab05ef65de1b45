#ifndef VELMORA_BRIDGE_SRC_REGISTRY_LOCK_H
#define VELMORA_BRIDGE_SRC_REGISTRY_LOCK_H

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace velmora_bridge::detail {

// The lock of the facade's reads and changes of the registry and of
// MessageHandlerRegistry::copyChannelHandler. A std::mutex, constant-initialised and trivially
// destroyed, so that threads may still take and wait for it while the process exits, after the
// other libraries' static objects are gone (a TBB mutex waits through TBB's global state).
std::mutex& registryLockMutex();

// A subscribe or unsubscribe of one channel that is between its registry check and its registry
// change. An unsubscribe's claim hides the channel's handler from every lookup made under the
// registry lock from the moment it is made: its entry goes once Java has been told, whatever Java
// answers.
struct ChannelClaim {
    const MessageHandlerRegistry* registry;
    const std::string* channel;
    bool hidesHandler;
};

// The claims under way, guarded by the registry lock. Rarely more than a few, so a list that keeps
// its capacity (and so allocates nothing once warm) is searched from end to end. Never destroyed:
// a call may still be inside at exit.
std::vector<const ChannelClaim*>& channelClaims();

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

    // The claim under way for the channel of this registry, or null.
    const ChannelClaim* claimOf(const std::string& channel) const {
        const std::vector<const ChannelClaim*>& claims = channelClaims();
        const auto found =
            std::find_if(claims.begin(), claims.end(), [&](const ChannelClaim* claim) {
                return claim->registry == &m_registry && *claim->channel == channel;
            });
        return found == claims.end() ? nullptr : *found;
    }

    // The channel's handler as lookups see it: null while an unsubscribe hides it.
    ChannelHandlerEntry visibleEntry(const std::string& channel) const {
        const ChannelClaim* claim = claimOf(channel);
        if (claim != nullptr && claim->hidesHandler) {
            return ChannelHandlerEntry{nullptr, false};
        }
        return m_registry.getChannelHandler(channel);
    }

private:
    const MessageHandlerRegistry& m_registry;
    std::lock_guard<std::mutex> m_lock;
};

} // namespace velmora_bridge::detail

#endif
