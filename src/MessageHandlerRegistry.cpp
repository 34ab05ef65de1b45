#include <velmora_bridge/MessageHandlerRegistry.h>

#include "ChannelClaims.h"
#include "ExitGate.h"

#include <boost/thread/once.hpp>

#include <iostream>

namespace velmora_bridge {

// Static initialisation registers the holder's destructor to run at exit, before any exit handler
// registered later (the Java class binding's release among them) and so after those have run.
std::unique_ptr<MessageHandlerRegistry> MessageHandlerRegistry::s_pMessageHandlerRegistry;

namespace {

// Defined after the holder, so its destructor runs just before the holder's: when a call of the
// library was inside at exit (a subscribe or unsubscribe may be using the registry), the registry
// is left to the process instead of being freed under it.
struct KeepRegistryWhileInUse {
    KeepRegistryWhileInUse() = default;
    KeepRegistryWhileInUse(const KeepRegistryWhileInUse&) = delete;
    KeepRegistryWhileInUse& operator=(const KeepRegistryWhileInUse&) = delete;

    ~KeepRegistryWhileInUse() {
        if (!detail::closeForExit()) {
            static_cast<void>(MessageHandlerRegistry::s_pMessageHandlerRegistry.release());
        }
    }
};
KeepRegistryWhileInUse s_keepRegistryWhileInUse;

boost::once_flag s_registryOnceFlag = BOOST_ONCE_INIT;

// Returned for every channel without an entry; never part of a table.
const ChannelHandlerEntry s_emptyChannelHandlerEntry = {nullptr, false};

} // namespace

MessageHandlerRegistry::MessageHandlerRegistry() = default;

MessageHandlerRegistry::~MessageHandlerRegistry() = default;

void MessageHandlerRegistry::init() {
    // reset() installs the new registry before it destroys the old one; if the allocation or the
    // construction throws, the holder is untouched.
    s_pMessageHandlerRegistry.reset(new MessageHandlerRegistry());
}

MessageHandlerRegistry* MessageHandlerRegistry::getInstance() {
    // call_once reopens the flag when init() throws, so the next call tries again.
    boost::call_once(s_registryOnceFlag, &MessageHandlerRegistry::init);
    return s_pMessageHandlerRegistry.get();
}

void MessageHandlerRegistry::addChannelHandler(const std::string& channel, MessageHandler* handler,
                                               bool subscriptionFlag) {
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
    m_channelHandlers.erase(channel);
}

} // namespace velmora_bridge
