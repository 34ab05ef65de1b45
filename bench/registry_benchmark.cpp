// MessageHandlerRegistry::getChannelHandler against a bare boost::unordered_map find, for a hit and
// for a miss, on tables of 10, 1,000 and 100,000 channels.
//
// Both tables hold the same channel names, inserted in the same order into the same container
// type, so they have the same buckets; the difference is what the registry costs beyond the find
// (chiefly the call into the shared library). Each benchmark cycles through many pre-built keys in
// a shuffled order, so that hashing, bucket access and cache misses are measured as a caller would
// meet them, not one key that stays in the cache. Benchmarks named "registry/<case>/<size>" and
// "bare/<case>/<size>" form pairs; bench/ratios.py prints the ratio of their medians.

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <benchmark/benchmark.h>
#include <boost/unordered_map.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using velmora_bridge::ChannelHandlerEntry;
using velmora_bridge::MessageHandler;
using velmora_bridge::MessageHandlerRegistry;

using BareTable = boost::unordered_map<std::string, ChannelHandlerEntry>;

// Lookups cycle through at least this many keys, also on small tables.
constexpr std::size_t minimumKeyCount = 4096;

// Channel names like "session/4f1c2a/cursor-position", 20 to 40 bytes long. The generator is
// std::mt19937_64, whose output the standard fixes, and only its raw output is used, so every run
// and every machine gets the same names.
class ChannelNames {
public:
    explicit ChannelNames(std::uint64_t seed) : m_random(seed) {}

    std::string next() {
        static const char* const areas[] = {"session", "document", "user", "workspace",
                                            "project", "editor",   "panel"};
        static const char* const topics[] = {
            "cursor-position", "selection", "presence",   "chat",   "viewport",
            "status",          "comments",  "undo-stack", "layout", "notifications"};
        for (;;) {
            std::string name = areas[m_random() % std::size(areas)];
            name += '/';
            const std::size_t idLength = 6 + m_random() % 11;
            for (std::size_t i = 0; i < idLength; ++i) {
                name += "0123456789abcdef"[m_random() % 16];
            }
            name += '/';
            name += topics[m_random() % std::size(topics)];
            if (name.size() >= 20 && name.size() <= 40) {
                return name;
            }
        }
    }

    std::mt19937_64& random() { return m_random; }

private:
    std::mt19937_64 m_random;
};

// The two tables of one size and the keys that the benchmarks look up in them.
struct Tables {
    std::unique_ptr<MessageHandlerRegistry> registry;
    BareTable bare;
    // Copies of the channel names, each a std::string of its own, in shuffled order.
    std::vector<std::string> hitKeys;
    // Names of the same shape that no table holds.
    std::vector<std::string> missKeys;
};

// Fisher-Yates on the generator's raw output, for the same reason as above.
void shuffle(std::vector<std::string>& keys, std::mt19937_64& random) {
    for (std::size_t i = keys.size(); i > 1; --i) {
        std::swap(keys[i - 1], keys[random() % i]);
    }
}

std::unique_ptr<Tables> buildTables(std::size_t channelCount) {
    auto tables = std::make_unique<Tables>();
    tables->registry = std::make_unique<MessageHandlerRegistry>();

    ChannelNames names(channelCount);
    std::unordered_set<std::string> used;
    std::vector<std::string> channels;
    while (channels.size() < channelCount) {
        std::string name = names.next();
        if (used.insert(name).second) {
            channels.push_back(std::move(name));
        }
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // Never dereferenced: the registry only stores handler pointers.
        auto* const handler = reinterpret_cast<MessageHandler*>((i + 1) * 16);
        const bool flag = (i & 1) != 0;
        tables->registry->addChannelHandler(channels[i], handler, flag);
        tables->bare.try_emplace(channels[i], ChannelHandlerEntry{handler, flag});
    }

    const std::size_t keyCount = std::max(channelCount, minimumKeyCount);
    tables->hitKeys.reserve(keyCount);
    for (std::size_t i = 0; i < keyCount; ++i) {
        tables->hitKeys.push_back(channels[i % channels.size()]);
    }
    shuffle(tables->hitKeys, names.random());

    tables->missKeys.reserve(keyCount);
    while (tables->missKeys.size() < keyCount) {
        std::string name = names.next();
        if (used.insert(name).second) {
            tables->missKeys.push_back(std::move(name));
        }
    }
    return tables;
}

// Built once per size, before the first benchmark of that size starts timing.
const Tables& tablesOfSize(std::size_t channelCount) {
    static std::map<std::size_t, std::unique_ptr<Tables>> built;
    auto& tables = built[channelCount];
    if (!tables) {
        tables = buildTables(channelCount);
    }
    return *tables;
}

enum class Case { hit, miss };

const std::vector<std::string>& keysFor(const Tables& tables, Case which) {
    return which == Case::hit ? tables.hitKeys : tables.missKeys;
}

void registryLookup(benchmark::State& state, std::size_t channelCount, Case which) {
    const Tables& tables = tablesOfSize(channelCount);
    const MessageHandlerRegistry& registry = *tables.registry;
    const std::vector<std::string>& keys = keysFor(tables, which);
    std::size_t next = 0;
    for (auto _ : state) {
        const ChannelHandlerEntry& entry = registry.getChannelHandler(keys[next]);
        benchmark::DoNotOptimize(&entry);
        if (++next == keys.size()) {
            next = 0;
        }
    }
}

void bareLookup(benchmark::State& state, std::size_t channelCount, Case which) {
    const Tables& tables = tablesOfSize(channelCount);
    const BareTable& bare = tables.bare;
    const std::vector<std::string>& keys = keysFor(tables, which);
    std::size_t next = 0;
    for (auto _ : state) {
        const auto found = bare.find(keys[next]);
        benchmark::DoNotOptimize(found);
        if (++next == keys.size()) {
            next = 0;
        }
    }
}

// The registry and the bare table must give the same answers, or the comparison means nothing.
void checkTablesAgree(std::size_t channelCount) {
    const Tables& tables = tablesOfSize(channelCount);
    for (const Case which : {Case::hit, Case::miss}) {
        for (const std::string& key : keysFor(tables, which)) {
            const ChannelHandlerEntry& entry = tables.registry->getChannelHandler(key);
            const auto found = tables.bare.find(key);
            const bool agree = found == tables.bare.end()
                                   ? which == Case::miss && entry.handler == nullptr
                                   : which == Case::hit && entry.handler == found->second.handler &&
                                         entry.subscriptionFlag == found->second.subscriptionFlag;
            if (!agree) {
                std::fprintf(stderr, "registry and bare table disagree on %s\n", key.c_str());
                std::exit(EXIT_FAILURE);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return EXIT_FAILURE;
    }
    // Each registry benchmark is registered right before its bare counterpart, so the two run
    // back to back under the same conditions.
    for (const std::size_t channelCount : {10, 1000, 100000}) {
        checkTablesAgree(channelCount);
        for (const auto& [name, which] :
             {std::pair{"hit", Case::hit}, std::pair{"miss", Case::miss}}) {
            const std::string suffix = std::string(name) + "/" + std::to_string(channelCount);
            benchmark::RegisterBenchmark(("registry/" + suffix).c_str(), registryLookup,
                                         channelCount, which);
            benchmark::RegisterBenchmark(("bare/" + suffix).c_str(), bareLookup, channelCount,
                                         which);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
