#ifndef VELMORA_BRIDGE_SRC_CHANNEL_CLAIMS_H
#define VELMORA_BRIDGE_SRC_CHANNEL_CLAIMS_H

// How the facade's subscribe and unsubscribe keep the registry and Java in step, and what a lookup
// of a handler sees while they run.
//
// Both change the registry around a Java call that runs without the registry lock. Under the lock,
// once its check found the channel free, a call claims its channel: a ChannelChange on the calling
// thread's stack puts a ChannelClaim in one process-wide list, and takes it out again under the
// lock when it makes its registry change or ends. Another subscribe or unsubscribe of the same
// channel of the same registry finds the claim and does nothing (channelUnderWay). An unsubscribe
// claims only once Java is about to be told, and its claim hides the channel's handler from every
// lookup (copyChannelHandler) from that moment; its entry goes once Java has been told, whatever
// Java answers.
//
// Cost: the list is guarded by the registry lock and searched from end to end; rarely more than a
// few claims are under way, and it keeps its capacity, so once warm a claim allocates nothing. A
// lookup of a handler takes the lock, searches the claims and looks the channel up in the table.
// The lock is held for short critical sections only, never while Java runs.
//
// Internal to the library (hidden visibility).

#include "ExitGate.h"

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora_bridge::detail {

// The name under which the facade keeps a channel, in the registry and in its claims: the name
// that Java is told, the bytes before the first zero byte. A name without a zero byte is used as it
// stands, not copied; only a name with one is copied, up to it (which may throw std::bad_alloc).
class FacadeChannelName {
public:
    explicit FacadeChannelName(const std::string& channel) : m_name(&channel) {
        if (std::memchr(channel.data(), '\0', channel.size()) != nullptr) {
            m_cut.assign(channel.c_str());
            m_name = &m_cut;
        }
    }

    FacadeChannelName(const FacadeChannelName&) = delete;
    FacadeChannelName& operator=(const FacadeChannelName&) = delete;

    const std::string& get() const noexcept { return *m_name; }

private:
    // Empty, and so not allocated, unless the name holds a zero byte.
    std::string m_cut;
    const std::string* m_name;
};

// The lock of the facade's reads and changes of the registry and of
// MessageHandlerRegistry::copyChannelHandler. A std::mutex, constant-initialised and trivially
// destroyed, so that threads may still take and wait for it while the process exits, after the
// other libraries' static objects are gone (a TBB mutex waits through TBB's global state).
std::mutex& registryLockMutex();

// Whether this is the registry that getInstance() hands out once the registry's exit handler has
// run: empty for good, changed by nothing. A subscribe or unsubscribe that meets it does nothing
// and calls no Java, so that Java is told nothing that the registry could not hold.
bool isRetired(const MessageHandlerRegistry* registry) noexcept;

// A subscribe or unsubscribe of one channel that is between its registry check and its registry
// change. An unsubscribe's claim hides the channel's handler from every lookup made under the
// registry lock from the moment it is made.
struct ChannelClaim {
    const MessageHandlerRegistry* registry;
    const std::string* channel;
    bool hidesHandler;
};

// The claims under way, guarded by the registry lock. Never destroyed: a call may still be inside
// at exit.
std::vector<const ChannelClaim*>& channelClaims();

// Holds that lock for a short critical section, never while Java runs.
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

// A subscribe or unsubscribe of one channel, from its registry check to its registry change. It
// claims the channel under the registry lock, once the channel was found not under way, and gives
// the claim up in finish() or at its end, under the registry lock again.
class ChannelChange {
public:
    enum class Kind { subscribe, unsubscribe };

    // Made under the registry lock. May throw std::bad_alloc; nothing is claimed then.
    ChannelChange(const RegistryLock& held, MessageHandlerRegistry& registry,
                  const std::string& channel, Kind kind);

    // Without finish() (an exception on the way): an unsubscribe removes the entry, since Java
    // has been told; a subscribe removes the entry that it made (madeEntry) if that still holds
    // no handler.
    ~ChannelChange();

    ChannelChange(const ChannelChange&) = delete;
    ChannelChange& operator=(const ChannelChange&) = delete;

    void madeEntry() { m_madeEntry = true; }

    // Runs change() under the registry lock and gives the channel up.
    template <typename Change> void finish(Change change) {
        const RegistryLock lock(m_registry);
        m_finished = true;
        std::vector<const ChannelClaim*>& claims = channelClaims();
        *std::find(claims.begin(), claims.end(), &m_claim) = claims.back();
        claims.pop_back();
        change();
    }

private:
    MessageHandlerRegistry& m_registry;
    const ChannelClaim m_claim;
    bool m_madeEntry = false;
    bool m_finished = false;
};

// A subscribe's check and claim, under the registry lock: claims the channel into `change` when
// it has no handler and no claim is under way for it, and gives whether it did; the reason is
// counted when it did not (closedForExit for the retired registry).
// A claim is looked for first: an unsubscribe under way has hidden the handler already. The entry
// is made here, before Java is called, while memory may still be had, so that recording the handler
// after a successful Java subscribe only overwrites it and cannot fail. Until then it holds a null
// handler, so the channel counts as not subscribed.
bool claimForSubscribe(const RegistryLock& lock, MessageHandlerRegistry& registry,
                       const std::string& channel, const InFlightCall& call,
                       std::optional<ChannelChange>& change);

// The channel's entry when an unsubscribe has something to do, under the registry lock; null,
// with the reason counted, when the channel has no handler or a claim is under way for it
// (closedForExit for the retired registry). A claim for a channel with a handler is an
// unsubscribe's (a subscribe claims only channels without one), which hides the handler already
// and removes it.
const ChannelHandlerEntry* unsubscribedEntry(const RegistryLock& lock,
                                             const MessageHandlerRegistry& registry,
                                             const std::string& channel, const InFlightCall& call);

} // namespace velmora_bridge::detail

#endif
