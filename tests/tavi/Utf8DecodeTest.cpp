// The UTF-8 decoder on its own, without a JVM.

#include "ReferenceUnicode.h"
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
        velmora_bridge::test::appendUtf8(bytes, cp);
        velmora_bridge::test::appendUtf16(expected, cp);
    }
    std::u16string out;
    tavi::detail::appendUtf16FromUtf8(bytes.data(), bytes.size(), out);
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(tavi::detail::classifyUtf8(bytes.data(), bytes.size()), Utf8Kind::ValidWithAstral);
}

} // namespace
} // namespace tavi_test
