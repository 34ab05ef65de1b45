/*
 * Checks how a handler registry stores, finds, overwrites and removes channels, including which
 * object a lookup refers to. A shared fixture gives each test a new registry, a second one that
 * stays unfilled, and two handlers whose addresses tell them apart. Its two helpers compare
 * addresses as well as values, since a recorded entry may hold the same values as the empty one.
 * Tests keep references from earlier lookups and compare later ones with them, which relies on an
 * entry staying in place until its own channel is removed.
 */
#include "TestHandlers.h"

#include <velmora_bridge/MessageHandlerRegistry.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using velmora_bridge::ChannelHandlerEntry;
using velmora_bridge::MessageHandler;
using velmora_bridge::MessageHandlerRegistry;

namespace {

using namespace std::string_literals;

class RegistryTest : public ::testing::Test {
protected:
    // Where a channel without entry leads: asked of another registry, so that a match also shows
    // that all registries share the one empty entry.
    const ChannelHandlerEntry& emptyEntry() const {
        return neverFilled.getChannelHandler("no channel has this name");
    }

    // Checks the address first because the values alone prove little: a channel recorded with a
    // null handler and a false flag reads the same as the empty entry.
    void expectEmpty(const ChannelHandlerEntry& entry) {
        EXPECT_EQ(&entry, &emptyEntry());
        EXPECT_EQ(entry.handler, nullptr);
        EXPECT_FALSE(entry.subscriptionFlag);
    }

    // The address check matters when handler is null and flag is false, where the two value checks
    // would also pass on the shared empty entry.
    void expectEntry(const ChannelHandlerEntry& entry, MessageHandler* handler, bool flag) {
        EXPECT_NE(&entry, &emptyEntry());
        EXPECT_EQ(entry.handler, handler);
        EXPECT_EQ(entry.subscriptionFlag, flag);
    }

    MessageHandlerRegistry registry;
    // Being const, it accepts only const calls such as the lookup, so no test can record a channel
    // in it by accident.
    const MessageHandlerRegistry neverFilled;
    // Both handlers are members of one object, so their addresses differ even though the class has
    // no data.
    MessageHandler first;
    MessageHandler second;
};

TEST_F(RegistryTest, EveryMissOnANewRegistryYieldsTheOneEmptyEntry) {
    // The s suffix keeps the zero byte as a name of length one; as a plain literal it would
    // convert to the empty string, already in the list.
    const std::string names[] = {"news", "", "\0"s, "News",
                                 "a channel name too long to be stored inline"};
    const ChannelHandlerEntry& firstMiss = registry.getChannelHandler(names[0]);
    EXPECT_EQ(firstMiss.handler, nullptr);
    EXPECT_FALSE(firstMiss.subscriptionFlag);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(&registry.getChannelHandler(name), &firstMiss);
        // Asking again finds nothing that the first lookup could have left behind.
        EXPECT_EQ(&registry.getChannelHandler(name), &firstMiss);
        // Here the removal meets a registry without any entry and must leave lookups as they were.
        registry.removeChannelHandler(name);
        EXPECT_EQ(&registry.getChannelHandler(name), &firstMiss);
    }
    EXPECT_EQ(&emptyEntry(), &firstMiss);
}

TEST_F(RegistryTest, RecordingAfterAMissMakesAnEntryOfItsOwn) {
    const ChannelHandlerEntry& miss = registry.getChannelHandler("news");
    registry.addChannelHandler("news", &first, true);
    const ChannelHandlerEntry& hit = registry.getChannelHandler("news");
    expectEntry(hit, &first, true);
    // The shared empty entry was not written to.
    EXPECT_NE(&hit, &miss);
    EXPECT_EQ(miss.handler, nullptr);
    EXPECT_FALSE(miss.subscriptionFlag);
    expectEmpty(registry.getChannelHandler("other"));
}

TEST_F(RegistryTest, RecordingAgainOverwritesTheEntryInPlace) {
    registry.addChannelHandler("news", &first, true);
    const ChannelHandlerEntry& entry = registry.getChannelHandler("news");

    struct Record {
        MessageHandler* handler;
        bool flag;
    };
    // The entry starts as first with true. The first three records change both fields, the last
    // changes the flag alone, so an overwrite that skipped either field would show.
    const Record records[] = {{&second, false}, {nullptr, true}, {&first, false}, {&first, true}};
    for (const Record& record : records) {
        registry.addChannelHandler("news", record.handler, record.flag);
        // The reference taken before shows the new values: one entry, changed where it stands.
        EXPECT_EQ(entry.handler, record.handler);
        EXPECT_EQ(entry.subscriptionFlag, record.flag);
        EXPECT_EQ(&registry.getChannelHandler("news"), &entry);
    }
}

TEST_F(RegistryTest, NullHandlerIsRecordedAsARealEntry) {
    for (const bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        registry.addChannelHandler("news", nullptr, flag);
        // Even with the empty entry's own values it is an entry of the channel, not the empty one.
        expectEntry(registry.getChannelHandler("news"), nullptr, flag);
        // Without this removal the second pass would overwrite the entry of the first instead of
        // creating one that starts out null and false.
        registry.removeChannelHandler("news");
        expectEmpty(registry.getChannelHandler("news"));
    }
}

// The text in what becomes the suffix of the test's name, so it must be unique in the list and
// made of letters, digits or underscores.
struct DistinctNames {
    const char* what;
    std::string one;
    std::string other;
};

// GoogleTest finds this overload through the argument's type and uses it to print the parameter,
// which keeps zero bytes in the names out of the output.
void PrintTo(const DistinctNames& names, std::ostream* out) {
    *out << names.what;
}

class RegistryDistinctChannelsTest : public RegistryTest,
                                     public ::testing::WithParamInterface<DistinctNames> {};

TEST_P(RegistryDistinctChannelsTest, NamesAreSeparateChannels) {
    const DistinctNames& names = GetParam();
    registry.addChannelHandler(names.one, &first, true);
    // With one name recorded, the other must still miss; a table that confused the two would
    // return the first handler here.
    expectEmpty(registry.getChannelHandler(names.other));
    registry.addChannelHandler(names.other, &second, false);

    const ChannelHandlerEntry& one = registry.getChannelHandler(names.one);
    const ChannelHandlerEntry& other = registry.getChannelHandler(names.other);
    expectEntry(one, &first, true);
    expectEntry(other, &second, false);
    EXPECT_NE(&one, &other);

    // From here on the reference one is dead and must not be read, while other has to stay valid
    // and unchanged.
    registry.removeChannelHandler(names.one);
    expectEmpty(registry.getChannelHandler(names.one));
    EXPECT_EQ(&registry.getChannelHandler(names.other), &other);
    expectEntry(other, &second, false);

    registry.removeChannelHandler(names.other);
    expectEmpty(registry.getChannelHandler(names.other));
}

// The pairs target comparisons that stop at a zero byte or ignore case. For example, both names of
// AfterZeroByteSameLength have 8 characters and agree up to and including the zero byte, so length
// cannot separate them either.
INSTANTIATE_TEST_SUITE_P(
    Names, RegistryDistinctChannelsTest,
    ::testing::Values(DistinctNames{"LetterCase", "News", "news"},
                      DistinctNames{"AfterZeroByteSameLength", "chan\0one"s, "chan\0two"s},
                      DistinctNames{"AfterZeroByteLonger", "chan", "chan\0more"s},
                      DistinctNames{"TrailingZeroByte", "chan", "chan\0"s},
                      DistinctNames{"EmptyAndZeroByte", "", "\0"s},
                      DistinctNames{"EmptyAndOther", "", "news"}),
    [](const ::testing::TestParamInfo<DistinctNames>& info) { return info.param.what; });

TEST_F(RegistryTest, EntryStaysPutWhileManyOtherChannelsComeAndGo) {
    constexpr int kOtherChannels = 100000;
    registry.addChannelHandler("kept", &first, true);
    const ChannelHandlerEntry& kept = registry.getChannelHandler("kept");

    std::vector<std::string> others;
    others.reserve(kOtherChannels);
    for (int i = 0; i < kOtherChannels; ++i) {
        others.push_back("channel-" + std::to_string(i));
    }
    // Handlers alternate with period 2 and flags with period 3, so neighbouring channels always
    // differ: channel 3 gets second with true, channel 4 gets first with false.
    auto handlerOf = [this](int i) { return i % 2 == 0 ? &first : &second; };

    for (int i = 0; i < kOtherChannels; ++i) {
        registry.addChannelHandler(others[i], handlerOf(i), i % 3 == 0);
        // Overwrites the kept channel after insertion 50000, in the middle of the growth, so the
        // update must reach the same entry in a table that is already large.
        if (i == kOtherChannels / 2) {
            registry.addChannelHandler("kept", &second, false);
        }
    }
    // An assertion that ends the test, because the reads through kept below make sense only if the
    // channel still has that entry.
    ASSERT_EQ(&registry.getChannelHandler("kept"), &kept);
    EXPECT_EQ(kept.handler, &second);
    EXPECT_FALSE(kept.subscriptionFlag);
    for (int i = 0; i < kOtherChannels; ++i) {
        const ChannelHandlerEntry& entry = registry.getChannelHandler(others[i]);
        // A plain comparison with a break reports the first damaged channel instead of up to
        // 100000 failures.
        if (entry.handler != handlerOf(i) || entry.subscriptionFlag != (i % 3 == 0)) {
            ADD_FAILURE() << others[i] << " lost its values";
            break;
        }
    }

    for (const std::string& name : others) {
        registry.removeChannelHandler(name);
    }
    // Writing through the registry and reading through the old reference shows that the mass
    // removal did not move the entry either.
    registry.addChannelHandler("kept", nullptr, true);
    ASSERT_EQ(&registry.getChannelHandler("kept"), &kept);
    EXPECT_EQ(kept.handler, nullptr);
    EXPECT_TRUE(kept.subscriptionFlag);
    expectEmpty(registry.getChannelHandler(others.front()));
    expectEmpty(registry.getChannelHandler(others.back()));
}

TEST_F(RegistryTest, RemovingAnAbsentNameChangesNothing) {
    registry.addChannelHandler("news", &first, true);
    registry.addChannelHandler("weather", &second, false);
    const ChannelHandlerEntry& news = registry.getChannelHandler("news");
    const ChannelHandlerEntry& weather = registry.getChannelHandler("weather");

    // Apart from the unrelated and empty names, these are near misses of news: another case, one
    // extra zero byte, and a prefix one letter short.
    for (const std::string& absent : {"sports"s, "News"s, ""s, "news\0"s, "new"s}) {
        SCOPED_TRACE(absent);
        registry.removeChannelHandler(absent);
        EXPECT_EQ(&registry.getChannelHandler("news"), &news);
        EXPECT_EQ(&registry.getChannelHandler("weather"), &weather);
        expectEntry(news, &first, true);
        expectEntry(weather, &second, false);
    }
}

TEST_F(RegistryTest, RemovedChannelYieldsTheEmptyEntry) {
    registry.addChannelHandler("news", &first, true);
    registry.addChannelHandler("weather", &second, false);
    const ChannelHandlerEntry& weather = registry.getChannelHandler("weather");

    registry.removeChannelHandler("news");
    expectEmpty(registry.getChannelHandler("news"));
    // A second removal of the same name must be harmless, now that its entry is gone.
    registry.removeChannelHandler("news");
    expectEmpty(registry.getChannelHandler("news"));
    EXPECT_EQ(&registry.getChannelHandler("weather"), &weather);
    expectEntry(weather, &second, false);

    // The channel can be recorded again afterwards.
    registry.addChannelHandler("news", &second, true);
    expectEntry(registry.getChannelHandler("news"), &second, true);
}

} // namespace
