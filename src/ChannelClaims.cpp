/*
 * Decides, under the registry lock, whether a subscribe or unsubscribe may go ahead, and keeps its
 * claim listed until its registry change. Both checks rely on a RegistryLock that the caller
 * already holds, whereas a ChannelChange takes the lock itself when it ends. It must therefore not
 * end while its own thread holds that lock, since the mutex is not recursive.
 */
#include "ChannelClaims.h"

namespace velmora_bridge::detail {

namespace {

std::mutex s_registryLockMutex;

} // namespace

std::mutex& registryLockMutex() {
    return s_registryLockMutex;
}

std::vector<const ChannelClaim*>& channelClaims() {
    static auto* const claims = new std::vector<const ChannelClaim*>();
    return *claims;
}

ChannelChange::ChannelChange(const RegistryLock& /*held*/, MessageHandlerRegistry& registry,
                             const std::string& channel, Kind kind)
    : m_registry(registry), m_claim{&registry, &channel, kind == Kind::unsubscribe} {
    // The list points into this object, and the claim points to the caller's string, so both must
    // outlive the claim.
    channelClaims().push_back(&m_claim);
}

ChannelChange::~ChannelChange() {
    if (m_finished) {
        return;
    }
    finish([this] {
        const std::string& channel = *m_claim.channel;
        if (m_claim.hidesHandler ||
            (m_madeEntry && m_registry.getChannelHandler(channel).handler == nullptr)) {
            m_registry.removeChannelHandler(channel);
        }
    });
}

bool claimForSubscribe(const RegistryLock& lock, MessageHandlerRegistry& registry,
                       const std::string& channel, const InFlightCall& call,
                       std::optional<ChannelChange>& change) {
    if (isRetired(&registry)) {
        call.count(Outcome::closedForExit);
        return false;
    }
    if (lock.claimOf(channel) != nullptr) {
        call.count(Outcome::channelUnderWay);
        return false;
    }
    if (registry.getChannelHandler(channel).handler != nullptr) {
        call.count(Outcome::channelState);
        return false;
    }
    change.emplace(lock, registry, channel, ChannelChange::Kind::subscribe);
    // An existing entry with a null handler is reused without being marked as made, so a failed
    // subscribe leaves it in place.
    if (!lock.hasEntry(channel)) {
        registry.addChannelHandler(channel, nullptr, false);
        change->madeEntry();
    }
    return true;
}

const ChannelHandlerEntry* unsubscribedEntry(const RegistryLock& lock,
                                             const MessageHandlerRegistry& registry,
                                             const std::string& channel, const InFlightCall& call) {
    if (isRetired(&registry)) {
        call.count(Outcome::closedForExit);
        return nullptr;
    }
    const ChannelHandlerEntry& entry = registry.getChannelHandler(channel);
    // During a subscribe the handler is still null, so an unsubscribe then counts channelState,
    // not channelUnderWay.
    if (entry.handler == nullptr) {
        call.count(Outcome::channelState);
        return nullptr;
    }
    if (lock.claimOf(channel) != nullptr) {
        call.count(Outcome::channelUnderWay);
        return nullptr;
    }
    return &entry;
}

} // namespace velmora_bridge::detail
