#ifndef VELMORA_BRIDGE_MESSAGE_HANDLER_REGISTRY_H
#define VELMORA_BRIDGE_MESSAGE_HANDLER_REGISTRY_H

#include <velmora_bridge/Export.h>
#include <velmora_bridge/MessageHandler.h>

#include <boost/unordered_map.hpp>
#include <oneapi/tbb/mutex.h>

#include <memory>
#include <string>

/// \file
/// velmora_bridge::MessageHandlerRegistry, the process-wide record of the channels' handlers.

namespace velmora_bridge {

namespace detail {
class RegistryLock;
} // namespace detail

/// What the registry holds for one channel. A value-initialised entry has a null handler and a
/// false flag, which is also what a lookup of a channel without entry yields.
struct ChannelHandlerEntry {
    /// The handler recorded for the channel; not owned, stored unchanged, null included.
    MessageHandler* handler;
    /// The flag given when the handler was recorded; never interpreted by the registry.
    bool subscriptionFlag;
};

/// The process-wide record of which handler is subscribed to which channel.
///
/// Channel names are byte strings: two names are one channel only when they have the same length
/// and the same bytes (case, embedded zero bytes and the empty name all count). An entry keeps its
/// address from the addChannelHandler that creates it to the removeChannelHandler that removes it,
/// whatever happens to other channels, so a reference from getChannelHandler shows every later
/// overwrite of that channel.
///
/// Threads: addChannelHandler, getChannelHandler and removeChannelHandler take no lock.
/// getInstance() may be called from any number of threads at once. Calls of getChannelHandler on
/// one registry may overlap one another. addChannelHandler and removeChannelHandler must not
/// overlap any other call on the same registry, nor any use of a reference that getChannelHandler
/// returned. init() must not overlap any use of the registry at all, getInstance() included.
/// copyChannelHandler may be called on any thread at any time beside the JavaInterfaceToWeb facade:
/// the facade makes its own reads and changes of the registry under one lock of the library, in
/// short critical sections that never contain a Java call, and copyChannelHandler takes the same
/// lock.
///
/// At process exit the registry's exit handler first makes getInstance() hand out a retired
/// registry, which is never destroyed: it has no entries, its lookups give the empty entry, and its
/// addChannelHandler and removeChannelHandler change nothing, so code that fetches the instance
/// during exit (a Java thread delivering a message) still gets a registry to ask. Then the
/// installed registry is freed, unless a call of the library is inside it then; from that moment
/// copyChannelHandler finds no entry, on any registry.
///
/// How lookups beside the facade relate to subscribe and unsubscribe (the handler contract) is
/// docs/guarantees.md (@ref guarantees).
class VELMORA_BRIDGE_EXPORT MessageHandlerRegistry {
public:
    /// An empty table and a new mutex.
    MessageHandlerRegistry();
    /// Frees every entry and its copy of the name; the handlers are not touched.
    ~MessageHandlerRegistry();

    /// Not copyable: entries keep their addresses for the registry's life.
    MessageHandlerRegistry(const MessageHandlerRegistry&) = delete;
    /// Not assignable, for the same reason.
    MessageHandlerRegistry& operator=(const MessageHandlerRegistry&) = delete;

    /// Creates a new, empty registry, installs it in s_pMessageHandlerRegistry and then destroys
    /// the one installed before, if any. If creating it throws (std::bad_alloc), the installed
    /// registry stays as it was. References into the old registry must not be used afterwards.
    /// After the registry's exit handler it does nothing.
    static void init();

    /// The installed registry, never null, also while the process exits: the one that init() last
    /// installed, or the retired registry from the registry's exit handler on (see above). The
    /// first call in the process runs init(), even when a registry was already installed by a
    /// direct init(); concurrent first callers wait for it. If that init() throws, the exception
    /// leaves this call and the next call runs init() again. After the first success this is a flag
    /// test and an atomic read; it never reads the holder.
    static MessageHandlerRegistry* getInstance();

    /// Records the handler and the flag for the channel. An existing entry is overwritten in place
    /// and nothing is allocated. A new entry copies the name; if that or the table's growth runs
    /// out of memory, std::bad_alloc leaves the call and the table is unchanged.
    void addChannelHandler(const std::string& channel, MessageHandler* handler,
                           bool subscriptionFlag);

    /// The channel's entry, or one shared constant empty entry (null handler, false flag) when the
    /// channel has none. Allocates nothing and never changes the table.
    const ChannelHandlerEntry& getChannelHandler(const std::string& channel) const;

    /// Removes the channel's entry if it has one; otherwise does nothing.
    void removeChannelHandler(const std::string& channel);

    /// A copy of the channel's entry (a null handler and a false flag when the channel has none).
    /// Unlike getChannelHandler, any thread may call it at any time alongside the
    /// JavaInterfaceToWeb facade, typically a Java thread of the service that delivers a web
    /// client's message: it is serialised with the facade's changes of the registry by a short
    /// lock of the library's, which is never held while Java runs. A handler found this way
    /// may be called after the facade has unsubscribed it, so a handler must outlive every delivery
    /// that may have copied it. Direct calls of addChannelHandler and removeChannelHandler are not
    /// serialised with it. Allocates nothing. Once the library has closed for process exit it finds
    /// no entry and does not touch the registry, which may be gone.
    ChannelHandlerEntry copyChannelHandler(const std::string& channel) const;

    /// Owns the process-wide registry: empty until the first init(), destroyed at exit. Changed by
    /// init() only: getInstance() hands out what init() installed, not what the holder holds.
    static std::unique_ptr<MessageHandlerRegistry> s_pMessageHandlerRegistry;

private:
    // The facade's short critical sections around its own reads and changes.
    friend class detail::RegistryLock;

    boost::unordered_map<std::string, ChannelHandlerEntry> m_channelHandlers;
    /// Created and destroyed with the registry; no operation locks it. (The lock of
    /// copyChannelHandler and of the facade lives outside the registry, so that it stays usable
    /// while the process exits.)
    tbb::mutex m_mutex;
};

} // namespace velmora_bridge

#endif
