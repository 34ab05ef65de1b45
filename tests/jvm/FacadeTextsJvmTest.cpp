// The facade's texts and subscriptions inside a real JVM (-Xcheck:jni), on the test kit
// (velmora_bridge/testing/GoogleTest.h) with its recording ServerPubSub: what arrives in Java of a
// narrow and of a UTF-16 publish, unit for unit, and what subscribe and unsubscribe tell Java and
// leave in the registry. The fixture is FacadeKitFixture.h's.

#include "FacadeKitFixture.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace velmora_bridge::test {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using testkit::ServiceCall;

// --- Narrow publish: order, cutting at zero bytes, UTF-8 ------------------------------------

struct NarrowPublishCase {
    const char* name;
    std::string channel;
    std::string message;
    std::string extra;
    ::testing::Matcher<const ServiceCall&> expected;
};

const NarrowPublishCase kNarrowPublishCases[] = {
    {"in_parameter_order", "news", "hello world", "meta",
     publishCall(u"news", u"hello world", u"meta")},
    {"empty_texts", "", "", "", publishCall(u"", u"", u"")},
    {"cut_at_first_zero_byte", "ch\0an"s, "mes\0sa\0ge"s, "\0extra"s,
     publishCall(u"ch", u"mes", u"")},
    {"utf8_two_three_four_bytes", "caf\xc3\xa9", "\xe2\x82\xac 5",
     "\xf0\x9f\x98\x80 \xf0\x90\x80\x80",
     publishCall(u"caf\u00e9", u"\u20ac 5", {0xD83D, 0xDE00, u' ', 0xD800, 0xDC00})},
    {"invalid_utf8_becomes_replacement", "\xff", "a\x80z", "\xe2\x82z\xe2\x82",
     publishCall(u"\uFFFD", u"a\uFFFDz", u"\uFFFDz\uFFFD")},
};

class NarrowPublish : public FacadeInJvm,
                      public ::testing::WithParamInterface<NarrowPublishCase> {};

TEST_P(NarrowPublish, ArrivesInJavaAsUtf16) {
    const NarrowPublishCase& c = GetParam();
    JavaInterfaceToWeb::publish(c.channel, c.message, c.extra);
    EXPECT_THAT(kit().calls(), ElementsAre(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Texts, NarrowPublish, ::testing::ValuesIn(kNarrowPublishCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- UTF-16 publish: units arrive as they are, cut at U+0000 -----------------------------------

// `length` units of U+00E9 with a U+0000 at `zeroAt`.
std::u16string withZeroAt(std::size_t zeroAt, std::size_t length) {
    std::u16string text(length, u'\u00e9');
    text[zeroAt] = u'\0';
    return text;
}

struct Utf16PublishCase {
    const char* name;
    std::u16string message;
    std::u16string expected;
};

const Utf16PublishCase kUtf16PublishCases[] = {
    {"ascii", u"hello", u"hello"},
    {"empty", u"", u""},
    {"surrogate_pair", {0xD83D, 0xDE00, u'x'}, {0xD83D, 0xDE00, u'x'}},
    {"lone_high_surrogate", {0xD800, u'a'}, {0xD800, u'a'}},
    {"lone_low_surrogate_at_end", {u'a', 0xDC00}, {u'a', 0xDC00}},
    {"bmp_edges", {0x0001, 0x4E2D, 0xFFFD, 0xFFFF}, {0x0001, 0x4E2D, 0xFFFD, 0xFFFF}},
    {"cut_at_first_u0000", {u'a', 0x0000, u'b', 0x0000}, u"a"},
    {"u0000_first", {0x0000, u'b'}, u""},
    // Long messages are searched for U+0000 many units at a time: a zero in each place of a block
    // and in the tail after the last whole block.
    {"long_without_u0000", std::u16string(100, u'\u00e9'), std::u16string(100, u'\u00e9')},
    {"u0000_last_of_first_block", withZeroAt(31, 100), std::u16string(31, u'\u00e9')},
    {"u0000_first_of_second_block", withZeroAt(32, 100), std::u16string(32, u'\u00e9')},
    {"u0000_inside_a_later_block", withZeroAt(77, 100), std::u16string(77, u'\u00e9')},
    {"u0000_in_the_tail", withZeroAt(97, 100), std::u16string(97, u'\u00e9')},
    // The only U+0000 is the last unit, so the scan must reach the very end: of a message too short
    // for a block, of the one-unit tail after a block, and of a longer tail after three blocks.
    {"u0000_only_as_last_unit_of_short", {u'a', u'b', 0x0000}, u"ab"},
    {"u0000_only_as_last_unit_after_a_block", withZeroAt(32, 33), std::u16string(32, u'\u00e9')},
    {"u0000_only_as_last_unit_of_the_tail", withZeroAt(99, 100), std::u16string(99, u'\u00e9')},
};

class Utf16Publish : public FacadeInJvm, public ::testing::WithParamInterface<Utf16PublishCase> {};

TEST_P(Utf16Publish, ArrivesUnitForUnit) {
    const Utf16PublishCase& c = GetParam();
    JavaInterfaceToWeb::publish("utf16 \xc3\xa9", c.message, "x\0y"s);
    EXPECT_THAT(kit().calls(), ElementsAre(publishCall(u"utf16 \u00e9", c.expected, u"x")));
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf16Publish, ::testing::ValuesIn(kUtf16PublishCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Subscribe and unsubscribe -----------------------------------------------------------------

struct SubscriptionCase {
    const char* name;
    std::string channel;
    bool subscriptionFlag;
    std::u16string javaChannel;
};

const SubscriptionCase kSubscriptionCases[] = {
    {"flag_true", "alerts", true, u"alerts"},
    {"flag_false", "alerts", false, u"alerts"},
    {"empty_channel", "", true, u""},
    {"utf8_channel", "caf\xc3\xa9", false, u"caf\u00e9"},
    // Java sees the name cut before the zero byte, and the facade keeps its entry under that name.
    {"channel_with_zero_byte", "ab\0cd"s, true, u"ab"},
};

class Subscription : public FacadeInJvm, public ::testing::WithParamInterface<SubscriptionCase> {};

TEST_P(Subscription, SubscribeRecordsAndUnsubscribePassesTheRecordedFlag) {
    const SubscriptionCase& c = GetParam();
    MessageHandler handler;

    JavaInterfaceToWeb::subscribe(c.channel, &handler, c.subscriptionFlag);
    EXPECT_THAT(kit().calls(), ElementsAre(subscribeCall(c.javaChannel, c.subscriptionFlag)));
    const std::string javaName = c.channel.c_str();
    const ChannelHandlerEntry& entry = entryOf(javaName);
    EXPECT_EQ(entry.handler, &handler);
    EXPECT_EQ(entry.subscriptionFlag, c.subscriptionFlag);
    if (javaName != c.channel) {
        EXPECT_EQ(&entryOf(c.channel), emptyEntry());
    }

    JavaInterfaceToWeb::unsubscribe(c.channel);
    EXPECT_THAT(kit().calls(), ElementsAre(subscribeCall(c.javaChannel, c.subscriptionFlag),
                                           unsubscribeCall(c.javaChannel, c.subscriptionFlag)));
    EXPECT_EQ(&entryOf(javaName), emptyEntry());
}

INSTANTIATE_TEST_SUITE_P(Channels, Subscription, ::testing::ValuesIn(kSubscriptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace velmora_bridge::test
