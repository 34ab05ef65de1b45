#ifndef TAVI_TESTS_UTF8CASES_H
#define TAVI_TESTS_UTF8CASES_H

// UTF-8 inputs and the UTF-16 text that each must become, shared by the decoder's own tests and
// the tests of the Java strings made from them. No input holds a zero byte, so each is also a
// complete zero-terminated text.

#include <string>
#include <vector>

namespace tavi_test {

enum class Expect { Ascii, ValidBmp, ValidWithAstral, Invalid };

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::u16string expected;
    Expect kind;
};

inline const std::vector<Utf8Case>& utf8Cases() {
    static const std::vector<Utf8Case> cases = {
        {"Empty", "", u"", Expect::Ascii},
        {"Ascii", "Hello, world!\t~\x7F", u"Hello, world!\t~\x7F", Expect::Ascii},
        {"TwoByte", "caf\xC3\xA9 \xC2\x80\xDF\xBF", u"caf\u00E9 \u0080\u07FF", Expect::ValidBmp},
        {"ThreeByte", "\xE2\x82\xAC\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
         u"\u20AC\u0800\uD7FF\uE000\uFFFF", Expect::ValidBmp},
        {"ByteOrderMarkKept", "\xEF\xBB\xBFx", u"\uFEFFx", Expect::ValidBmp},
        {"FourByte", "a\xF0\x9F\x98\x80z", u"a\U0001F600z", Expect::ValidWithAstral},
        {"FourByteBounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF",
         Expect::ValidWithAstral},
        // Overlong forms: each byte of them is its own maximal subpart.
        {"OverlongTwoByte", "\xC0\x80\xC1\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", Expect::Invalid},
        {"OverlongSlash", "\xC0\xAF", u"\uFFFD\uFFFD", Expect::Invalid},
        {"OverlongThreeByte", "\xE0\x80\xAF\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD",
         Expect::Invalid},
        {"OverlongFourByte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", Expect::Invalid},
        // Encoded surrogates, alone and as a CESU-8 pair.
        {"EncodedHighSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", Expect::Invalid},
        {"EncodedLowSurrogate", "x\xED\xBF\xBFy", u"x\uFFFD\uFFFD\uFFFDy", Expect::Invalid},
        {"EncodedSurrogatePair", "\xED\xA0\xBD\xED\xB8\x80",
         u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", Expect::Invalid},
        // Beyond U+10FFFF, including the old 5- and 6-byte forms.
        {"AboveMaximum", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", Expect::Invalid},
        {"LeadF5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", Expect::Invalid},
        {"LeadF7", "\xF7\xBF\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", Expect::Invalid},
        {"FiveByteForm", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD",
         Expect::Invalid},
        {"SixByteForm", "\xFC\x84\x80\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD",
         Expect::Invalid},
        // A truncated sequence is one maximal subpart, whatever its length.
        {"TruncatedTwoByteAtEnd", "a\xC3", u"a\uFFFD", Expect::Invalid},
        {"TruncatedThreeByteAtEnd", "a\xE2\x82", u"a\uFFFD", Expect::Invalid},
        {"TruncatedFourByteAtEnd", "a\xF0\x9F\x98", u"a\uFFFD", Expect::Invalid},
        {"LeadAloneAtEnd", "\xF4", u"\uFFFD", Expect::Invalid},
        {"TruncatedBeforeAscii",
         "\xE2\x82"
         "a\xF0\x9F\x98"
         "b",
         u"\uFFFDa\uFFFDb", Expect::Invalid},
        {"TruncatedBeforeLead", "\xF0\x9F\xE2\x82\xAC\xC3\xF0\x9F\x98\x80",
         u"\uFFFD\u20AC\uFFFD\U0001F600", Expect::Invalid},
        {"TwoTruncatedInARow", "\xE1\x80\xE1\x80", u"\uFFFD\uFFFD", Expect::Invalid},
        // Continuation bytes without a lead byte.
        {"StrayContinuation", "\x80", u"\uFFFD", Expect::Invalid},
        {"StrayContinuations",
         "a\x80\xBF"
         "b",
         u"a\uFFFD\uFFFDb", Expect::Invalid},
        {"ExtraContinuation", "\xC3\xA9\xA9", u"\u00E9\uFFFD", Expect::Invalid},
        {"ContinuationAfterFourByte", "\xF0\x9F\x98\x80\x80", u"\U0001F600\uFFFD", Expect::Invalid},
        // Bytes that never begin a sequence.
        {"NeverLeadBytes",
         "\xC0"
         "a\xC1"
         "b\xF5"
         "c\xFE"
         "d\xFF",
         u"\uFFFDa\uFFFDb\uFFFDc\uFFFDd\uFFFD", Expect::Invalid},
        {"AllFF", "\xFF\xFF\xFF", u"\uFFFD\uFFFD\uFFFD", Expect::Invalid},
        // The example of the Unicode standard's discussion of U+FFFD substitution.
        {"UnicodeExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd", Expect::Invalid},
        {"ValidAroundInvalid", "\xE2\x82\xAC\xFF\xF0\x9F\x98\x80", u"\u20AC\uFFFD\U0001F600",
         Expect::Invalid},
    };
    return cases;
}

} // namespace tavi_test

#endif
