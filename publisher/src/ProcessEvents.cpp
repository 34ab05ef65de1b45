#include "ProcessEvents.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace velmora_bridge::publisher::detail {
namespace {

// All trivially destructible, so that they stay usable while the process exits, whatever order
// the exit handlers and static destructors run in.
std::atomic<std::uint64_t> s_forkGeneration{0};
std::atomic<bool> s_exitBegun{false};
pthread_mutex_t s_liveLock = PTHREAD_MUTEX_INITIALIZER;
ExitClosable* s_live = nullptr;

// The live list's lock is taken before fork() and given back on both sides, so that the child's
// exit handler and its publishers' destructors find it free, whatever another thread of the parent
// was doing with it.
void beforeFork() {
    pthread_mutex_lock(&s_liveLock);
}
void afterForkInParent() {
    pthread_mutex_unlock(&s_liveLock);
}
void afterForkInChild() {
    s_forkGeneration.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&s_liveLock);
}

const int s_atforkRegistered = pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);

} // namespace

void closeLiveForExit() noexcept {
    pthread_mutex_lock(&s_liveLock);
    s_exitBegun.store(true, std::memory_order_relaxed);
    const std::uint64_t generation = s_forkGeneration.load(std::memory_order_relaxed);
    for (ExitClosable* closable = s_live; closable != nullptr; closable = closable->m_nextLive) {
        // A child's copies of the parent's publishers are left alone: their locks may be held.
        if (closable->m_liveGeneration == generation) {
            closable->closeForExit();
        }
    }
    pthread_mutex_unlock(&s_liveLock);
}

namespace {
void closeLiveAtExit() {
    closeLiveForExit();
}
} // namespace

std::uint64_t forkGeneration() noexcept {
    static_cast<void>(s_atforkRegistered);
    return s_forkGeneration.load(std::memory_order_relaxed);
}

void linkLive(ExitClosable& closable) {
    // Registered when the first publisher is made, inside its constructor: a publisher that is a
    // static object registers its own destructor after that, so the destructor runs first and
    // stops it as any destructor does; the handler closes whatever is still alive after it.
    static const bool registered = [] {
        if (std::atexit(&closeLiveAtExit) != 0) {
            throw std::bad_alloc();
        }
        return true;
    }();
    static_cast<void>(registered);
    pthread_mutex_lock(&s_liveLock);
    closable.m_liveGeneration = s_forkGeneration.load(std::memory_order_relaxed);
    closable.m_previousLive = nullptr;
    closable.m_nextLive = s_live;
    if (s_live != nullptr) {
        s_live->m_previousLive = &closable;
    }
    s_live = &closable;
    pthread_mutex_unlock(&s_liveLock);
}

void unlinkLive(ExitClosable& closable) noexcept {
    pthread_mutex_lock(&s_liveLock);
    if (closable.m_previousLive != nullptr) {
        closable.m_previousLive->m_nextLive = closable.m_nextLive;
    } else {
        s_live = closable.m_nextLive;
    }
    if (closable.m_nextLive != nullptr) {
        closable.m_nextLive->m_previousLive = closable.m_previousLive;
    }
    pthread_mutex_unlock(&s_liveLock);
}

bool exitHasBegun() noexcept {
    return s_exitBegun.load(std::memory_order_relaxed);
}

} // namespace velmora_bridge::publisher::detail
