#include <velmora_bridge/MessageHandlerRegistry.h>

#include "ChannelClaims.h"
#include "ExitGate.h"

#include <boost/thread/once.hpp>

#include <atomic>
#include <iostream>
#include <mutex>
#include <new>

namespace velmora_bridge {

// Static initialisation registers the holder's destructor to run at exit, before any exit handler
// registered later (the Java class binding's release among them) and so after those have run.
std::unique_ptr<MessageHandlerRegistry> MessageHandlerRegistry::s_pMessageHandlerRegistry;

namespace {

boost::once_flag s_registryOnceFlag = BOOST_ONCE_INIT;

// What getInstance() hands out: the registry that init() installed, then, from the registry's exit
// handler on, the retired registry. An atomic beside the holder, so that getInstance() never reads
// the holder while its destructor writes it at exit. Constant-initialised and trivially destroyed.
std::atomic<MessageHandlerRegistry*> s_handedOut{nullptr};

// The retired registry: empty, never destroyed, and never changed (addChannelHandler and
// removeChannelHandler do nothing on it), so any number of threads may look it up at any time
// until the process is gone. Made when the library is loaded, so that the exit handler only
// publishes it.
alignas(MessageHandlerRegistry) unsigned char s_retiredStorage[sizeof(MessageHandlerRegistry)];

MessageHandlerRegistry* retired() noexcept {
    return std::launder(reinterpret_cast<MessageHandlerRegistry*>(s_retiredStorage));
}

void handOutRetired() noexcept {
    s_handedOut.store(retired(), std::memory_order_release);
}

// Defined after the holder, so its destructor runs just before the holder's. It first makes
// getInstance() hand out the retired registry: no first init() can run after the once flag has
// been passed here, and the registry that the holder is about to destroy is handed out no more.
// Then, when a call of the library was inside at exit (a subscribe or unsubscribe may be using the
// registry), the registry is left to the process instead of being freed under it.
struct KeepRegistryWhileInUse {
    KeepRegistryWhileInUse() noexcept { new (s_retiredStorage) MessageHandlerRegistry(); }
    KeepRegistryWhileInUse(const KeepRegistryWhileInUse&) = delete;
    KeepRegistryWhileInUse& operator=(const KeepRegistryWhileInUse&) = delete;

    ~KeepRegistryWhileInUse() {
        // Waits for a first init() under way; when none has run, the flag is spent on handing out
        // the retired registry, so that no caller of getInstance() finds it set and nothing handed
        // out.
        boost::call_once(s_registryOnceFlag, &handOutRetired);
        handOutRetired();
        if (!detail::closeForExit()) {
            static_cast<void>(MessageHandlerRegistry::s_pMessageHandlerRegistry.release());
            return;
        }
        // No call was inside, so every critical section that read the registry under the registry
        // lock has ended, and none starts again. Taking the lock once orders them before the
        // destruction also for a tool that does not see the gate's process-wide barrier
        // (ThreadSanitizer); nobody holds it, so this does not wait.
        const std::lock_guard<std::mutex> lock(detail::registryLockMutex());
    }
};
KeepRegistryWhileInUse s_keepRegistryWhileInUse;

// Returned for every channel without an entry; never part of a table.
const ChannelHandlerEntry s_emptyChannelHandlerEntry = {nullptr, false};

} // namespace

bool detail::isRetired(const MessageHandlerRegistry* registry) noexcept {
    return registry == retired();
}

MessageHandlerRegistry::MessageHandlerRegistry() = default;

MessageHandlerRegistry::~MessageHandlerRegistry() = default;

void MessageHandlerRegistry::init() {
    // After the registry's exit handler the holder may be destroyed already.
    if (detail::isRetired(s_handedOut.load(std::memory_order_acquire))) {
        return;
    }
    // If the allocation or the construction throws, the holder is untouched. The new registry is
    // handed out before the old one is destroyed by reset().
    auto* registry = new MessageHandlerRegistry();
    s_handedOut.store(registry, std::memory_order_release);
    s_pMessageHandlerRegistry.reset(registry);
}

MessageHandlerRegistry* MessageHandlerRegistry::getInstance() {
    // call_once reopens the flag when init() throws, so the next call tries again.
    boost::call_once(s_registryOnceFlag, &MessageHandlerRegistry::init);
    return s_handedOut.load(std::memory_order_acquire);
}

void MessageHandlerRegistry::addChannelHandler(const std::string& channel, MessageHandler* handler,
                                               bool subscriptionFlag) {
    if (detail::isRetired(this)) {
        return;
    }
    // One lookup for both cases: try_emplace returns an existing entry without allocating, or
    // builds a node with a copy of the name and a default entry before the table grows, so a
    // failure in either step leaves the table as it was.
    ChannelHandlerEntry& entry = m_channelHandlers.try_emplace(channel).first->second;
    entry.handler = handler;
    entry.subscriptionFlag = subscriptionFlag;
}

const ChannelHandlerEntry&
MessageHandlerRegistry::getChannelHandler(const std::string& channel) const {
    const auto found = m_channelHandlers.find(channel);
    return found == m_channelHandlers.end() ? s_emptyChannelHandlerEntry : found->second;
}

ChannelHandlerEntry MessageHandlerRegistry::copyChannelHandler(const std::string& channel) const {
    // Once the library has closed for exit the registry may be gone: nothing is read then.
    const detail::InFlightCall call;
    if (!call.entered()) {
        return s_emptyChannelHandlerEntry;
    }
    const detail::RegistryLock lock(*this);
    return lock.visibleEntry(channel);
}

void MessageHandlerRegistry::removeChannelHandler(const std::string& channel) {
    // The retired registry needs no check here: addChannelHandler keeps its table empty.
    m_channelHandlers.erase(channel);
}

} // namespace velmora_bridge
