// Java strings made by the library, checked on what the JVM holds.

#include "TaviTestHarness.h"
#include "Utf8Cases.h"

#include <tavi/tavi.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace tavi_test {
namespace {

class Utf8StringTest : public JvmTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(Utf8StringTest, JavaStringHoldsTheDecodedText) {
    const Utf8Case& c = GetParam();
    LocalRef<jstring> string(env, tavi::dexoCreateStringNative(env, c.bytes.c_str()));
    expectNoPendingException(env, "dexoCreateStringNative");
    ASSERT_NE(string.get(), nullptr);
    EXPECT_EQ(javaStringUnits(env, string.get()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8StringTest, ::testing::ValuesIn(utf8Cases()),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) {
                             return std::string(info.param.name);
                         });

// Java's own UTF-8 decoder also replaces each maximal ill-formed subpart by one U+FFFD, so it is an
// independent judge of the library's decoding. It departs from that rule only for encoded
// surrogates (ED followed by A0..BF), which it takes as one unit; those are left to the table
// above, and no fragment below can form them. The texts are random mixtures of valid characters of
// every length and of bytes that break sequences, so that both the NewStringUTF and the NewString
// roads are taken.
class Utf8StringAgreement : public JvmTest {
protected:
    std::u16string javaDecoding(const std::string& bytes) {
        LocalRef<jclass> stringClass(env, env->FindClass("java/lang/String"));
        LocalRef<jbyteArray> array(env, env->NewByteArray(static_cast<jsize>(bytes.size())));
        env->SetByteArrayRegion(array.get(), 0, static_cast<jsize>(bytes.size()),
                                reinterpret_cast<const jbyte*>(bytes.data()));
        LocalRef<jstring> charset(env, env->NewStringUTF("UTF-8"));
        jmethodID constructor =
            env->GetMethodID(stringClass.get(), "<init>", "([BLjava/lang/String;)V");
        expectNoPendingException(env, "GetMethodID");
        LocalRef<jstring> decoded(
            env, static_cast<jstring>(
                     env->NewObject(stringClass.get(), constructor, array.get(), charset.get())));
        expectNoPendingException(env, "new String(byte[], String)");
        return javaStringUnits(env, decoded.get());
    }
};

TEST_F(Utf8StringAgreement, RandomTextsDecodeAsJavaDecodesThem) {
    static const char* const fragments[] = {"a",
                                            "Z",
                                            " ",
                                            "\x7F",
                                            "\xC3\xA9",
                                            "\xDF\xBF",
                                            "\xE2\x82\xAC",
                                            "\xED\x9F\xBF",
                                            "\xEF\xBF\xBF",
                                            "\xF0\x9F\x98\x80",
                                            "\xF4\x8F\xBF\xBF",
                                            "\x80",
                                            "\xBF",
                                            "\xC0",
                                            "\xC1",
                                            "\xC3",
                                            "\xE0",
                                            "\xE0\x80",
                                            "\xF0",
                                            "\xF0\x8F",
                                            "\xF4\x90",
                                            "\xF5",
                                            "\xFF"};
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes;
        for (int n = length(random); n > 0; --n) {
            bytes += fragments[pick(random)];
        }
        LocalRef<jstring> string(env, tavi::dexoCreateStringNative(env, bytes.c_str()));
        expectNoPendingException(env, "dexoCreateStringNative");
        ASSERT_NE(string.get(), nullptr);
        ASSERT_EQ(javaStringUnits(env, string.get()), javaDecoding(bytes))
            << "input " << ::testing::PrintToString(bytes);
    }
}

class JavaStringTest : public JvmTest {};

TEST_F(JavaStringTest, NativeTextEndsAtTheFirstZeroAndNullIsEmpty) {
    const std::string withZero("ab\0cd", 5);
    LocalRef<jstring> cut(env, tavi::dexoCreateStringNative(env, withZero.c_str()));
    LocalRef<jstring> empty(env, tavi::dexoCreateStringNative(env, nullptr));
    expectNoPendingException(env, "dexoCreateStringNative");
    ASSERT_NE(cut.get(), nullptr);
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(javaStringUnits(env, cut.get()), u"ab");
    EXPECT_EQ(javaStringUnits(env, empty.get()), u"");
}

// Texts of each kind around the size up to which the library decodes on the stack, and far
// beyond it, where it decodes into memory of its own for the call.
TEST_F(JavaStringTest, LongTextsOfEveryKind) {
    const std::pair<const char*, std::u16string> units[] = {
        {"a", u"a"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xFF", u"\uFFFD"},
    };
    for (const std::size_t size : {2047u, 2048u, 2049u, 4099u, 100000u}) {
        for (const auto& [unitBytes, unitText] : units) {
            std::string bytes;
            std::u16string expected;
            while (bytes.size() + std::strlen(unitBytes) <= size) {
                bytes += unitBytes;
                expected += unitText;
            }
            expected.append(size - bytes.size(), u'x');
            bytes.resize(size, 'x');
            LocalRef<jstring> string(env, tavi::dexoCreateStringNative(env, bytes.c_str()));
            expectNoPendingException(env, "dexoCreateStringNative");
            ASSERT_NE(string.get(), nullptr);
            EXPECT_TRUE(javaStringUnits(env, string.get()) == expected)
                << size << " bytes of " << ::testing::PrintToString(std::string(unitBytes));
        }
    }
}

TEST_F(JavaStringTest, UStringKeepsEveryCodeUnit) {
    const std::u16string cases[] = {
        u"",
        u"plain",
        u"\u00E9\u20AC\U0001F600",
        std::u16string(u"a\0b", 3),
        std::u16string{u'x', char16_t(0xD800), u'y', char16_t(0xDC00)}, // unpaired surrogates
    };
    for (const std::u16string& text : cases) {
        LocalRef<jstring> string(env, tavi::dexoCreateStringFromUString(env, text));
        expectNoPendingException(env, "dexoCreateStringFromUString");
        ASSERT_NE(string.get(), nullptr);
        EXPECT_EQ(javaStringUnits(env, string.get()), text);
    }
}

} // namespace
} // namespace tavi_test
