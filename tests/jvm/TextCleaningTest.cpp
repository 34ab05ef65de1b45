// JavaInterfaceToWeb::replaceNewLineAndBackSlash, both overloads. No JVM: the operation never
// reaches Java.

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <gtest/gtest.h>

#include <string>

namespace velmora_bridge {
namespace {

using namespace std::string_literals;

struct CleaningCase {
    const char* name;
    std::string text;
    std::string expected;
};

const CleaningCase kCleaningCases[] = {
    {"letter_backslash_letter_linefeed_letter", "a\\b\nc", "a/b c"},
    {"carriage_return_line_feed", "\r\n", "\r "},
    {"empty", "", ""},
    {"zero_byte_does_not_stop_it", "x\0\\\n\0\n"s, "x\0/ \0 "s},
    {"runs_of_both", "\\\\\n\n", "//  "},
    {"everything_else_unchanged", "\r\t/ ok", "\r\t/ ok"},
    {"utf8_bytes_unchanged", "caf\xc3\xa9\\\xe2\x82\xac\n", "caf\xc3\xa9/\xe2\x82\xac "},
};

// The same text as UTF-16, one unit per byte.
std::u16string widened(const std::string& bytes) {
    std::u16string units;
    for (char byte : bytes) {
        units.push_back(static_cast<unsigned char>(byte));
    }
    return units;
}

class Cleaning : public ::testing::TestWithParam<CleaningCase> {};

TEST_P(Cleaning, NarrowOverloadReplacesInPlace) {
    std::string text = GetParam().text;
    JavaInterfaceToWeb::replaceNewLineAndBackSlash(text);
    EXPECT_EQ(text, GetParam().expected);
    EXPECT_EQ(text.size(), GetParam().text.size());
}

TEST_P(Cleaning, Utf16OverloadGivesTheSameUnits) {
    std::u16string text = widened(GetParam().text);
    JavaInterfaceToWeb::replaceNewLineAndBackSlash(text);
    EXPECT_EQ(text, widened(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Texts, Cleaning, ::testing::ValuesIn(kCleaningCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CleaningUtf16, OnlyWholeUnitsAreReplaced) {
    // Units whose low or high byte is a line feed or a backslash, and surrogates, stay as they are.
    std::u16string text = {0x010A, 0x0A00, 0x5C00, 0x015C, 0xD83D,
                           0xDE00, 0xDC0A, 0xD85C, u'\\',  u'\n'};
    std::u16string expected = text;
    expected[8] = u'/';
    expected[9] = u' ';
    JavaInterfaceToWeb::replaceNewLineAndBackSlash(text);
    EXPECT_EQ(text, expected);
}

} // namespace
} // namespace velmora_bridge
