// The UTF-8 decoder on its own, without a JVM.

#include "ReferenceUnicode.h"
#include "Utf8.h"
#include "Utf8Cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace tavi_test {
namespace {

class Utf8Decode : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decode, GivesTheExpectedUnits) {
    const Utf8Case& c = GetParam();
    std::u16string out = u"prefix";
    tavi::detail::appendUtf16FromUtf8(c.bytes.data(), c.bytes.size(), out);
    EXPECT_EQ(out, u"prefix" + c.expected);
    // Straight into a buffer of exactly one unit per byte, the least the decoder may be given.
    std::vector<char16_t> units(c.bytes.size());
    const std::size_t length =
        tavi::detail::utf16FromUtf8(c.bytes.data(), c.bytes.size(), units.data());
    EXPECT_EQ(std::u16string(units.data(), length), c.expected);
    EXPECT_EQ(tavi::detail::asciiPrefixLength(c.bytes.c_str()) == c.bytes.size(),
              c.kind == Expect::Ascii);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Decode, ::testing::ValuesIn(utf8Cases()),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) {
                             return std::string(info.param.name);
                         });

TEST(Utf8DecodeBytes, ZeroBytesAreCharactersAndOnlyTheGivenSizeIsRead) {
    const char bytes[] = {'a', '\0', 'b', '\xC3', '\xA9'};
    std::u16string out;
    // The size stops inside the two-byte sequence: its lead is a truncated sequence.
    tavi::detail::appendUtf16FromUtf8(bytes, 4, out);
    EXPECT_EQ(out, std::u16string(u"a\0b\uFFFD", 4));
}

// The ASCII run ends at the terminator or at the first byte above 7F, wherever the text starts
// relative to the 16- and 64-byte blocks that are read, and whatever follows the terminator.
TEST(Utf8DecodeBytes, AsciiPrefixEndsAtTheTerminatorOrTheFirstNonAsciiByte) {
    alignas(64) char buffer[64 + 200 + 64];
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (std::size_t length = 0; length < 200; ++length) {
            for (const char ending : {'\0', '\x80', '\xFF'}) {
                std::memset(buffer, '\xC3', sizeof buffer);
                char* text = buffer + offset;
                for (std::size_t i = 0; i < length; ++i) {
                    text[i] = static_cast<char>(1 + (i * 7) % 127);
                }
                text[length] = ending;
                text[length + 1] = '\0';
                ASSERT_EQ(tavi::detail::asciiPrefixLength(text), length)
                    << "offset " << offset << ", ending " << int(ending);
                ASSERT_EQ(tavi::detail::asciiPrefixLengthBy16(text), length)
                    << "offset " << offset << ", ending " << int(ending);
            }
        }
    }
}

// ASCII runs of every length around the 16-byte steps of the ASCII road, before and after
// characters of every length and ill-formed bytes.
TEST(Utf8DecodeBytes, AsciiRunsOfAnyLengthBetweenOtherCharacters) {
    const std::pair<const char*, std::u16string> others[] = {
        {"\xC3\xA9", u"\u00E9"}, {"\xE2\x82\xAC", u"\u20AC"}, {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xFF", u"\uFFFD"},     {"\xE2\x82", u"\uFFFD"},
    };
    for (const auto& [otherBytes, otherUnits] : others) {
        for (std::size_t run = 0; run < 70; ++run) {
            std::string bytes;
            std::u16string expected;
            for (int repeat = 0; repeat < 3; ++repeat) {
                for (std::size_t i = 0; i < run; ++i) {
                    bytes.push_back(static_cast<char>('!' + (i + repeat) % 90));
                    expected.push_back(static_cast<char16_t>('!' + (i + repeat) % 90));
                }
                bytes += otherBytes;
                expected += otherUnits;
            }
            std::u16string out;
            tavi::detail::appendUtf16FromUtf8(bytes.data(), bytes.size(), out);
            ASSERT_EQ(out, expected)
                << "run " << run << " around " << ::testing::PrintToString(std::string(otherBytes));
        }
    }
}

// Every scalar value, encoded by the test, decodes to itself.
TEST(Utf8DecodeBytes, EveryScalarValueRoundTrips) {
    std::string bytes;
    std::u16string expected;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        velmora_bridge::test::appendUtf8(bytes, cp);
        velmora_bridge::test::appendUtf16(expected, cp);
    }
    std::u16string out;
    tavi::detail::appendUtf16FromUtf8(bytes.data(), bytes.size(), out);
    EXPECT_TRUE(out == expected);
}

} // namespace
} // namespace tavi_test
