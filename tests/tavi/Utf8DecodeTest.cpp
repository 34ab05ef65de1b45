// The UTF-8 decoder on its own, without a JVM.

#include "Utf8.h"
#include "Utf8Cases.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tavi_test {
namespace {

using tavi::detail::Utf8Kind;

Utf8Kind toKind(Expect expect) {
    switch (expect) {
    case Expect::Ascii:
        return Utf8Kind::Ascii;
    case Expect::ValidBmp:
        return Utf8Kind::ValidBmp;
    case Expect::ValidWithAstral:
        return Utf8Kind::ValidWithAstral;
    case Expect::Invalid:
        break;
    }
    return Utf8Kind::Invalid;
}

class Utf8Decode : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decode, AppendsTheExpectedUnitsAndClassifies) {
    const Utf8Case& c = GetParam();
    std::u16string out = u"prefix";
    tavi::detail::appendUtf16FromUtf8(c.bytes.data(), c.bytes.size(), out);
    EXPECT_EQ(out, u"prefix" + c.expected);
    EXPECT_EQ(tavi::detail::classifyUtf8(c.bytes.data(), c.bytes.size()), toKind(c.kind));
    EXPECT_EQ(tavi::detail::isValidUtf8(c.bytes.data(), c.bytes.size()), c.kind != Expect::Invalid);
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
    EXPECT_EQ(tavi::detail::classifyUtf8(bytes, 3), Utf8Kind::Ascii);
    EXPECT_EQ(tavi::detail::classifyUtf8(bytes, 4), Utf8Kind::Invalid);
    EXPECT_EQ(tavi::detail::classifyUtf8(bytes, 5), Utf8Kind::ValidBmp);
}

// Every scalar value, encoded by the test, decodes to itself.
TEST(Utf8DecodeBytes, EveryScalarValueRoundTrips) {
    std::string bytes;
    std::u16string expected;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        if (cp < 0x80) {
            bytes += static_cast<char>(cp);
        } else if (cp < 0x800) {
            bytes += static_cast<char>(0xC0 | (cp >> 6));
            bytes += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            bytes += static_cast<char>(0xE0 | (cp >> 12));
            bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (cp >> 18));
            bytes += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (cp & 0x3F));
        }
        if (cp < 0x10000) {
            expected += static_cast<char16_t>(cp);
        } else {
            expected += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            expected += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    std::u16string out;
    tavi::detail::appendUtf16FromUtf8(bytes.data(), bytes.size(), out);
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(tavi::detail::classifyUtf8(bytes.data(), bytes.size()), Utf8Kind::ValidWithAstral);
}

} // namespace
} // namespace tavi_test
