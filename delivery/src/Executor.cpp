// The host's executor: each message is put on its channel's queue and a task posted for it; the
// task takes the oldest message of its channel, whichever task it was posted for, so the calls of
// a channel come in the order the library received the messages, whatever order the host runs the
// tasks in. The handler is looked up when the task runs (dispatch).

#include "Executor.h"
#include "DeliveryCounts.h"
#include "Dispatch.h"

#include <velmora_bridge/delivery/Executor.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace velmora_bridge::delivery {

namespace detail {
namespace {

// One setExecutor's options. Never freed, as a HandlerCall: a delivery may still be posting
// through it when a later set replaces it.
struct OptionsNode {
    ExecutorOptions options;
    OptionsNode* older;
};
std::atomic<OptionsNode*> g_madeOptions{nullptr};
std::atomic<const OptionsNode*> g_options{nullptr};

struct Message {
    std::string name;
    std::string text;
    std::uint64_t id;
};

struct ChannelQueue {
    std::deque<Message> messages;
    bool newestOnly = false;
};

// The posted work, under one lock that is never held while the executor or a handler runs. Made
// once and never destroyed, so that a delivery during process exit still finds it.
struct PostedState {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<ChannelQueue>> queues;
    std::unordered_set<std::string> newestOnly;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::uint64_t nextId = 0;
};
PostedState& posted() noexcept {
    static PostedState* const state = new PostedState;
    return *state;
}

std::size_t bytesOf(const Message& message) noexcept {
    return message.name.size() + message.text.size();
}

// Takes the message out of the queue and the totals (the state's lock held).
void forget(PostedState& state, const Message& message) noexcept {
    state.messages -= 1;
    state.bytes -= bytesOf(message);
}

void eraseIfEmpty(PostedState& state, const std::string& name,
                  const std::shared_ptr<ChannelQueue>& queue) noexcept {
    if (queue->messages.empty()) {
        const auto found = state.queues.find(name);
        if (found != state.queues.end() && found->second == queue) {
            state.queues.erase(found);
        }
    }
}

// A task's work: the oldest message of its channel, dispatched on this thread.
void runTask(const std::shared_ptr<ChannelQueue>& queue) noexcept {
    PostedState& state = posted();
    Message message;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (queue->messages.empty()) {
            // Its message was taken by an earlier task, skipped after a close or refused.
            return;
        }
        message = std::move(queue->messages.front());
        queue->messages.pop_front();
        forget(state, message);
        eraseIfEmpty(state, message.name, queue);
    }
    countPostedEnd(dispatch(message.name, message.text, nullptr));
}

} // namespace

bool executorSet() noexcept {
    return g_options.load(std::memory_order_acquire) != nullptr;
}

Outcome post(const std::string& name, const std::string& text, DeliveryResult* result) noexcept {
    const OptionsNode* node = g_options.load(std::memory_order_acquire);
    if (node == nullptr) {
        return dispatch(name, text, result);
    }
    const ExecutorOptions& options = node->options;
    PostedState& state = posted();
    std::shared_ptr<ChannelQueue> queue;
    std::uint64_t id = 0;
    try {
        Message message{name, text, 0};
        const std::size_t bytes = bytesOf(message);
        const std::lock_guard<std::mutex> lock(state.mutex);
        std::shared_ptr<ChannelQueue>& slot = state.queues[name];
        if (!slot) {
            // Not make_shared: its type tag is a unique symbol, which would keep the library from
            // ever being unloaded.
            slot = std::shared_ptr<ChannelQueue>(new ChannelQueue);
            slot->newestOnly = state.newestOnly.count(name) != 0;
        }
        queue = slot;
        if (queue->newestOnly && !queue->messages.empty()) {
            // The waiting message's task takes the newest instead, when the bytes still fit with
            // the newest in the place of the waiting one; otherwise the waiting one stays.
            Message& waiting = queue->messages.back();
            if (state.bytes - bytesOf(waiting) + bytes > options.maxBytes) {
                explain(result, "the posted work is full, so the message to the channel \"", name,
                        "\" was refused");
                return Outcome::droppedWhenFull;
            }
            state.bytes = state.bytes - bytesOf(waiting) + bytes;
            waiting.text = std::move(message.text);
            countPostedEnd(Outcome::replacedByNewer);
            return Outcome::posted;
        }
        const bool full =
            state.messages + 1 > options.maxMessages || state.bytes + bytes > options.maxBytes;
        if (full) {
            // Dropping the channel's oldest message helps only when the new one then fits in its
            // bytes; otherwise the new one is refused and the oldest stays.
            if (options.whenFull == WhenFull::dropOldestOfChannel && !queue->messages.empty() &&
                state.bytes - bytesOf(queue->messages.front()) + bytes <= options.maxBytes) {
                // The oldest message's task takes the next one instead.
                forget(state, queue->messages.front());
                queue->messages.pop_front();
                countPostedEnd(Outcome::droppedWhenFull);
                message.id = ++state.nextId;
                queue->messages.push_back(std::move(message));
                state.messages += 1;
                state.bytes += bytes;
                return Outcome::posted;
            }
            eraseIfEmpty(state, name, queue);
            explain(result, "the posted work is full, so the message to the channel \"", name,
                    "\" was refused");
            return Outcome::droppedWhenFull;
        }
        id = message.id = ++state.nextId;
        queue->messages.push_back(std::move(message));
        state.messages += 1;
        state.bytes += bytes;
    } catch (...) {
        explain(result, "no memory to post the message to the channel \"", name, "\"");
        return Outcome::textUnreadable;
    }
    bool taken = false;
    try {
        taken = options.post([queue] { runTask(queue); });
    } catch (...) {
        taken = false;
    }
    if (taken) {
        return Outcome::posted;
    }
    // Refused: the message goes again. When an earlier task has taken it meanwhile, the newest of
    // the channel goes in its place, so that no message waits for a task that does not exist.
    const std::lock_guard<std::mutex> lock(state.mutex);
    auto& messages = queue->messages;
    for (auto at = messages.begin(); at != messages.end(); ++at) {
        if (at->id == id) {
            forget(state, *at);
            messages.erase(at);
            eraseIfEmpty(state, name, queue);
            explain(result, "the executor refused the task of the channel \"", name, "\"");
            return Outcome::executorRefused;
        }
    }
    if (!messages.empty()) {
        forget(state, messages.back());
        messages.pop_back();
        countPostedEnd(Outcome::executorRefused);
    }
    eraseIfEmpty(state, name, queue);
    return Outcome::posted;
}

void skipPosted(const std::string& name) noexcept {
    PostedState& state = posted();
    const std::lock_guard<std::mutex> lock(state.mutex);
    const auto found = state.queues.find(name);
    if (found == state.queues.end()) {
        return;
    }
    for (const Message& message : found->second->messages) {
        forget(state, message);
        countPostedEnd(Outcome::skippedAfterClose);
    }
    found->second->messages.clear();
    state.queues.erase(found);
}

} // namespace detail

void setExecutor(ExecutorOptions options) {
    if (!options.post) {
        detail::g_options.store(nullptr, std::memory_order_release);
        return;
    }
    auto* node = new detail::OptionsNode{std::move(options), nullptr};
    node->older = detail::g_madeOptions.load(std::memory_order_relaxed);
    while (!detail::g_madeOptions.compare_exchange_weak(node->older, node,
                                                        std::memory_order_relaxed)) {
    }
    detail::g_options.store(node, std::memory_order_release);
}

void setNewestOnly(const std::string& channel, bool newestOnly) {
    const std::string name(channel, 0, channel.find('\0'));
    detail::PostedState& state = detail::posted();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (newestOnly) {
        state.newestOnly.insert(name);
    } else {
        state.newestOnly.erase(name);
    }
    const auto found = state.queues.find(name);
    if (found != state.queues.end()) {
        found->second->newestOnly = newestOnly;
    }
}

PostedWork postedWork() noexcept {
    detail::PostedState& state = detail::posted();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return PostedWork{state.messages, state.bytes};
}

} // namespace velmora_bridge::delivery
