#include "AllocationControl.h"
#include "TestHandlers.h"

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

using allocation_control::AllocationCounter;
using velmora_bridge::ChannelHandlerEntry;
using velmora_bridge::MessageHandler;
using velmora_bridge::MessageHandlerRegistry;

namespace {

// Longer than any string the standard library keeps inline, so that copying it allocates.
std::string longName(const std::string& base) {
    return base + " is a channel name long enough to be copied to the heap";
}

class RegistryAllocationTest : public ::testing::Test {
protected:
    void TearDown() override { allocation_control::failNthAllocation(0); }

    MessageHandlerRegistry registry;
    MessageHandler first;
    MessageHandler second;
};

TEST_F(RegistryAllocationTest, LookupsAndOverwritesAllocateNothing) {
    // Every name exists before counting starts, so that only the registry's own work is counted.
    const std::string shortHit = "news";
    const std::string longHit = longName("news");
    const std::string shortMiss = "sports";
    const std::string longMiss = longName("sports");
    const std::string fresh = longName("fresh");
    registry.addChannelHandler(shortHit, &first, true);
    registry.addChannelHandler(longHit, &first, true);

    {
        AllocationCounter counter;
        for (const std::string* name : {&shortHit, &longHit, &shortMiss, &longMiss}) {
            registry.getChannelHandler(*name);
        }
        registry.addChannelHandler(shortHit, &second, false);
        registry.addChannelHandler(longHit, nullptr, true);
        EXPECT_EQ(counter.allocations(), 0u);
        EXPECT_EQ(counter.deallocations(), 0u);
    }
    EXPECT_EQ(registry.getChannelHandler(shortHit).handler, &second);
    EXPECT_EQ(registry.getChannelHandler(longHit).handler, nullptr);

    // The counter does see the registry's allocations: a new channel needs at least its node.
    AllocationCounter counter;
    registry.addChannelHandler(fresh, &first, true);
    EXPECT_GE(counter.allocations(), 1u);
}

TEST_F(RegistryAllocationTest, MissLeavesNoEntryBehind) {
    const std::string recorded = longName("recorded");
    const std::string missed = longName("missed");
    registry.addChannelHandler(recorded, &first, true);
    registry.getChannelHandler(missed);

    {
        // Removing a channel that has an entry frees it ...
        AllocationCounter counter;
        registry.removeChannelHandler(recorded);
        EXPECT_GE(counter.deallocations(), 1u);
    }
    {
        // ... so removing the missed one would free something had the lookup made an entry.
        AllocationCounter counter;
        registry.removeChannelHandler(missed);
        EXPECT_EQ(counter.deallocations(), 0u);
    }
    {
        // And recording it builds a new entry instead of overwriting one.
        AllocationCounter counter;
        registry.addChannelHandler(missed, &second, false);
        EXPECT_GE(counter.allocations(), 1u);
    }
}

TEST_F(RegistryAllocationTest, AddThatRunsOutOfMemoryLeavesTheTableAsItWas) {
    struct Recorded {
        std::string name;
        const ChannelHandlerEntry* address;
        MessageHandler* handler;
        bool flag;
    };
    // Enough channels for the table to grow several times; every fourth name is short enough to be
    // kept inline, so its entry needs no allocation for the name.
    constexpr int kChannels = 64;
    std::vector<std::string> names;
    for (int i = 0; i < kChannels; ++i) {
        names.push_back(i % 4 == 3 ? "ch" + std::to_string(i) : longName(std::to_string(i)));
    }
    std::vector<Recorded> recorded;
    recorded.reserve(kChannels);
    const ChannelHandlerEntry& empty = registry.getChannelHandler(longName("never recorded"));

    std::size_t mostAllocationsOfOneAdd = 0;
    for (int i = 0; i < kChannels; ++i) {
        const std::string& name = names[i];
        MessageHandler* const handler = i % 2 == 0 ? &first : &second;
        const bool flag = i % 3 == 0;
        SCOPED_TRACE(name);

        // Fail the first allocation of the call, then the second, and so on, until the call
        // needs fewer allocations than the one set to fail and succeeds.
        std::size_t n = 1;
        for (;; ++n) {
            ASSERT_LT(n, 16u) << "addChannelHandler never succeeded";
            bool threw = false;
            allocation_control::failNthAllocation(n);
            try {
                registry.addChannelHandler(name, handler, flag);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            const bool pending = allocation_control::failurePending();
            allocation_control::failNthAllocation(0);
            if (!threw) {
                // The failure set up was still to come: none was swallowed on the way.
                EXPECT_TRUE(pending) << "allocation " << n << " failed without an exception";
                break;
            }
            EXPECT_EQ(&registry.getChannelHandler(name), &empty) << "failed at allocation " << n;
            for (const Recorded& before : recorded) {
                const ChannelHandlerEntry& now = registry.getChannelHandler(before.name);
                ASSERT_EQ(&now, before.address) << before.name << " moved; failed at " << n;
                ASSERT_EQ(now.handler, before.handler) << before.name;
                ASSERT_EQ(now.subscriptionFlag, before.flag) << before.name;
            }
        }
        const std::size_t allocationsOfThisAdd = n - 1;
        // A new entry needs at least its node, and a long name needs its copy too.
        const bool nameIsInline = name.size() <= std::string().capacity();
        EXPECT_GE(allocationsOfThisAdd, nameIsInline ? 1u : 2u);
        mostAllocationsOfOneAdd = std::max(mostAllocationsOfOneAdd, allocationsOfThisAdd);

        const ChannelHandlerEntry& entry = registry.getChannelHandler(name);
        ASSERT_NE(&entry, &empty);
        EXPECT_EQ(entry.handler, handler);
        EXPECT_EQ(entry.subscriptionFlag, flag);
        recorded.push_back({name, &entry, handler, flag});
    }
    // Some of the calls also had to grow the table, and a failure there was covered as well.
    EXPECT_GE(mostAllocationsOfOneAdd, 3u);

    for (const Recorded& entry : recorded) {
        registry.removeChannelHandler(entry.name);
        EXPECT_EQ(&registry.getChannelHandler(entry.name), &empty);
    }
}

} // namespace
