// Runs a sequence of registry operations taken from the input on the process-wide
// MessageHandlerRegistry and checks every result against a std::map model of the channels.
//
// Checked after each operation: the touched channel's lookup (a hit yields the recorded handler and
// flag, a miss the one shared empty entry, at the same address every time); every reference kept
// from an earlier lookup still sits at the same address and shows the channel's current values,
// until that channel is removed or init() replaces the registry; getInstance() keeps returning the
// installed registry. Every channel of the model is looked up every few operations and at the end.

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using velmora_bridge::ChannelHandlerEntry;
using velmora_bridge::MessageHandler;
using velmora_bridge::MessageHandlerRegistry;

void check(bool condition, const char* what, const std::string& channel) {
    if (condition) {
        return;
    }
    std::fprintf(stderr, "registry check failed: %s (channel of %zu bytes:", what, channel.size());
    for (const unsigned char byte : channel) {
        std::fprintf(stderr, " %02x", byte);
    }
    std::fprintf(stderr, ")\n");
    std::abort();
}

// Names that collide often: the empty name, names that differ only in case, only after an embedded
// zero byte or only in their last byte, and names longer than the small-string buffer.
const std::vector<std::string>& namePool() {
    static const std::vector<std::string> pool = {
        std::string(),
        std::string("a"),
        std::string("A"),
        std::string(1, '\0'),
        std::string("a\0b", 3),
        std::string("a\0c", 3),
        std::string("session/4f1c2a/cursor-position"),
        std::string("session/4f1c2a/cursor-positioN"),
        std::string("document/00000000000000000000/selection"),
    };
    return pool;
}

std::string consumeName(FuzzedDataProvider& input) {
    if (input.ConsumeBool()) {
        const auto& pool = namePool();
        return pool[input.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
    }
    return input.ConsumeRandomLengthString(64);
}

// Fake handlers are never dereferenced; each recording gets a value not used before in this input,
// so an overwrite that did not happen shows. Null is recorded too, since the registry stores it.
MessageHandler* fakeHandler(std::uintptr_t serial) {
    return reinterpret_cast<MessageHandler*>(serial * 16);
}

class RegistryModel {
public:
    // Takes the registry that init() has just installed, still empty.
    explicit RegistryModel(MessageHandlerRegistry* registry) : m_registry(registry) {
        // The first input fixes the address of the shared empty entry with a lookup that cannot
        // hit; every later miss must return that same object, and no hit may ever return it.
        const ChannelHandlerEntry& miss = m_registry->getChannelHandler("never recorded");
        if (s_emptyEntry == nullptr) {
            s_emptyEntry = &miss;
        }
        get("never recorded");
    }

    void add(const std::string& channel, MessageHandler* handler, bool flag) {
        m_registry->addChannelHandler(channel, handler, flag);
        m_model[channel] = ChannelHandlerEntry{handler, flag};
    }

    void remove(const std::string& channel) {
        m_registry->removeChannelHandler(channel);
        m_model.erase(channel);
        m_kept.erase(channel);
    }

    // Looks the channel up and checks it against the model; keeps a reference to a hit.
    void get(const std::string& channel) {
        const ChannelHandlerEntry& entry = m_registry->getChannelHandler(channel);
        const auto found = m_model.find(channel);
        if (found == m_model.end()) {
            check(&entry == s_emptyEntry, "a miss yields the shared empty entry", channel);
            check(entry.handler == nullptr, "the empty entry has a null handler", channel);
            check(!entry.subscriptionFlag, "the empty entry has a false flag", channel);
            return;
        }
        check(&entry != s_emptyEntry, "a hit is not the shared empty entry", channel);
        check(entry.handler == found->second.handler, "a hit yields the recorded handler", channel);
        check(entry.subscriptionFlag == found->second.subscriptionFlag,
              "a hit yields the recorded flag", channel);
        const auto kept = m_kept.emplace(channel, &entry);
        check(kept.first->second == &entry, "an entry keeps its address while it exists", channel);
    }

    // init() replaces the registry: every entry is gone and every kept reference is void.
    void reinstall() {
        MessageHandlerRegistry::init();
        m_registry = MessageHandlerRegistry::s_pMessageHandlerRegistry.get();
        m_model.clear();
        m_kept.clear();
        checkInstance();
    }

    void checkInstance() {
        MessageHandlerRegistry* const instance = MessageHandlerRegistry::getInstance();
        check(instance != nullptr, "getInstance() is never null", std::string());
        check(instance == m_registry, "getInstance() returns the installed registry",
              std::string());
    }

    // References from earlier lookups show every later overwrite of their channel.
    void checkKept() const {
        for (const auto& [channel, entry] : m_kept) {
            const auto found = m_model.find(channel);
            check(found != m_model.end(), "a kept reference belongs to a recorded channel",
                  channel);
            check(entry->handler == found->second.handler,
                  "a kept reference shows the current handler", channel);
            check(entry->subscriptionFlag == found->second.subscriptionFlag,
                  "a kept reference shows the current flag", channel);
        }
    }

    void checkAll() {
        std::vector<std::string> channels;
        channels.reserve(m_model.size());
        for (const auto& member : m_model) {
            channels.push_back(member.first);
        }
        for (const auto& channel : channels) {
            get(channel);
        }
        checkKept();
    }

private:
    static const ChannelHandlerEntry* s_emptyEntry;

    MessageHandlerRegistry* m_registry;
    std::map<std::string, ChannelHandlerEntry> m_model;
    std::map<std::string, const ChannelHandlerEntry*> m_kept;
};

const ChannelHandlerEntry* RegistryModel::s_emptyEntry = nullptr;

// kMaxValue is the name FuzzedDataProvider::ConsumeEnum needs.
enum class Operation {
    add,
    get,
    remove,
    init,
    getInstance,
    addMany,
    checkAll,
    kMaxValue = checkAll
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The registry outlives each input; a fresh, empty one makes every input start from the same
    // state. The first getInstance() of the process runs init() itself, so it comes first.
    MessageHandlerRegistry::getInstance();
    MessageHandlerRegistry::init();
    RegistryModel model(MessageHandlerRegistry::getInstance());
    model.checkInstance();

    FuzzedDataProvider input(data, size);
    std::uintptr_t nextHandler = 1;
    unsigned operations = 0;
    while (input.remaining_bytes() > 0) {
        const std::string channel = consumeName(input);
        switch (input.ConsumeEnum<Operation>()) {
        case Operation::add: {
            MessageHandler* const handler =
                input.ConsumeBool() ? nullptr : fakeHandler(nextHandler++);
            model.add(channel, handler, input.ConsumeBool());
            break;
        }
        case Operation::get:
            break;
        case Operation::remove:
            model.remove(channel);
            break;
        case Operation::init:
            model.reinstall();
            break;
        case Operation::getInstance:
            model.checkInstance();
            break;
        case Operation::addMany: {
            // Enough new channels to make the table grow, which must not move existing entries.
            const unsigned count = input.ConsumeIntegralInRange<unsigned>(1, 200);
            for (unsigned i = 0; i < count; ++i) {
                model.add(channel + "/" + std::to_string(i), fakeHandler(nextHandler++),
                          (i & 1) != 0);
            }
            break;
        }
        case Operation::checkAll:
            model.checkAll();
            break;
        }
        model.get(channel);
        model.checkKept();
        if (++operations % 16 == 0) {
            model.checkAll();
        }
    }
    model.checkAll();
    return 0;
}
