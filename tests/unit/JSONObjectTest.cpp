/*
 * Builds JSONObject values through set and remove and compares the text that stringify writes with
 * the exact text expected. Most checks go through textOf, which writes into a fresh stream; the
 * tests about repeated writing, stream position and exceptions hold the stream themselves.
 * Together they pin down an object whose keys are unique, compared as whole byte strings and
 * written in sorted order, whatever the order of the calls. The tests share no objects, so they
 * can run in any order; fillNested gives the layout tests and the repeated writing the same nested
 * content.
 */
#include <velmora_bridge/JSONObject.h>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using Poco::Dynamic::Var;
using velmora_bridge::JSONObject;

namespace {

using namespace std::string_literals;

// The new stream on each call means that neither earlier text nor formatting flags can affect the
// result. An indent of 0 gives the compact form on one line.
std::string textOf(const JSONObject& object, unsigned int indent = 0) {
    std::ostringstream out;
    object.stringify(out, indent);
    return out.str();
}

TEST(JSONObjectTest, EmptyObject) {
    const JSONObject object;
    EXPECT_EQ(textOf(object), "{}");
    // POCO's indented layout of an object without members.
    EXPECT_EQ(textOf(object, 2), "{\n}");
}

TEST(JSONObjectTest, MembersAreWrittenInByteOrderOfTheirKeys) {
    // In ascending order of unsigned byte values: a prefix first, upper case before lower case,
    // DEL as the last ASCII byte, then the bytes above 0x7F.
    const std::vector<std::pair<std::string, int>> sorted = {
        {"", 0},  {"Z", 1},    {"a", 2},        {"ab", 3},  {"b", 4},
        {"~", 5}, {"\x7f", 6}, {"\xc3\xa9", 7}, {"\xff", 8}};
    // Comparing bytes as signed values would put \xff and \xc3 ahead of "Z". The bytes above 0x7F
    // are expected as they are, without escapes, even \xff, which is not valid UTF-8.
    const std::string expected =
        "{\"\":0,\"Z\":1,\"a\":2,\"ab\":3,\"b\":4,\"~\":5,\"\x7f\":6,\"\xc3\xa9\":7,\"\xff\":8}";

    // The first round inserts in exactly the reverse order, the other 19 in shuffled ones, so an
    // object that kept the order of insertion would fail at once.
    std::vector<std::pair<std::string, int>> members = sorted;
    std::reverse(members.begin(), members.end());
    // The fixed seed repeats the same orders on each run with a given standard library, so a
    // failing round can be reproduced.
    std::mt19937 shuffler(20240611);
    for (int round = 0; round < 20; ++round) {
        JSONObject object;
        for (const auto& [key, value] : members) {
            object.set(key, value);
        }
        EXPECT_EQ(textOf(object), expected) << "round " << round;
        std::shuffle(members.begin(), members.end(), shuffler);
    }
}

TEST(JSONObjectTest, SetOfAnExistingKeyReplacesItsValue) {
    JSONObject object;
    object.set("k", 1);
    object.set("a", 0);
    // The new value has another type than the old one. A second "k" would show up as a third
    // member, and "k" keeps its sorted place after "a".
    object.set("k", "two");
    EXPECT_EQ(textOf(object), R"({"a":0,"k":"two"})");
    object.set("k", true);
    EXPECT_EQ(textOf(object), R"({"a":0,"k":true})");
}

TEST(JSONObjectTest, RemoveOfAnAbsentKeyChangesNothing) {
    JSONObject object;
    object.set("a", 1);
    object.set("ab", 2);
    const std::string before = textOf(object);
    ASSERT_EQ(before, R"({"a":1,"ab":2})");

    // The absent keys fall all around the present ones: "" and "A" sort before both, "a\0" between
    // them, "abc" and "b" after. The s suffix keeps the zero byte; as a C string "a\0" would be
    // "a", which is present.
    for (const std::string& absent : {"b"s, "A"s, ""s, "a\0"s, "abc"s}) {
        SCOPED_TRACE(absent);
        EXPECT_NO_THROW(object.remove(absent));
        EXPECT_EQ(textOf(object), before);
    }

    object.remove("a");
    EXPECT_EQ(textOf(object), R"({"ab":2})");
    // The key was there a moment ago; removing it a second time must be as harmless as removing
    // one never set.
    EXPECT_NO_THROW(object.remove("a"));
    EXPECT_EQ(textOf(object), R"({"ab":2})");
}

TEST(JSONObjectTest, RemoveLeavesEveryOtherMember) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"", "0"}, {"a", "\"one\""}, {"ab", "true"}, {"b", "2.5"}, {"c", "null"}};
    // Each member is removed once from a newly built object, so the first, the last and the middle
    // ones are all covered.
    for (std::size_t removed = 0; removed < members.size(); ++removed) {
        SCOPED_TRACE(members[removed].first);
        JSONObject object;
        object.set("", 0);
        object.set("a", "one");
        object.set("ab", true);
        object.set("b", 2.5);
        // An empty Var still makes a member, written as null; it does not leave the key out.
        object.set("c", Var());

        object.remove(members[removed].first);
        std::string expected = "{";
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i != removed) {
                // A length above 1 means that a member already follows the brace, so a comma is
                // due. With "" removed, "a" comes first without one:
                // {"a":"one","ab":true,"b":2.5,"c":null}.
                expected += (expected.size() > 1 ? ",\"" : "\"") + members[i].first +
                            "\":" + members[i].second;
            }
        }
        expected += "}";
        EXPECT_EQ(textOf(object), expected);
    }
}

TEST(JSONObjectTest, EmptyKeyIsAKeyLikeAnyOther) {
    JSONObject object;
    object.set("", 1);
    EXPECT_EQ(textOf(object), R"({"":1})");
    object.set("", 2);
    EXPECT_EQ(textOf(object), R"({"":2})");
    object.remove("");
    EXPECT_EQ(textOf(object), "{}");
}

TEST(JSONObjectTest, KeysThatDifferOnlyAfterAZeroByteAreTwoMembers) {
    JSONObject object;
    // Without the s suffix both literals would end at the zero byte, and all three calls would set
    // the one key "k".
    object.set("k\0a"s, 1);
    object.set("k\0b"s, 2);
    object.set("k", 0);
    // POCO writes the zero byte as a \u escape.
    EXPECT_EQ(textOf(object), R"({"k":0,"k\u0000a":1,"k\u0000b":2})");

    // A comparison that stopped at the zero byte could take out "k" or the other long key instead.
    object.remove("k\0a"s);
    EXPECT_EQ(textOf(object), R"({"k":0,"k\u0000b":2})");
    object.remove("k");
    EXPECT_EQ(textOf(object), R"({"k\u0000b":2})");
}

// One row of the table below: what labels a failure, and text is the JSON of the value alone,
// without key or braces.
struct ValueCase {
    const char* what;
    Var value;
    std::string text;
};

TEST(JSONObjectTest, ValuesAreWrittenAsJSON) {
    // 9007199254740993 is 2^53 + 1, which a double would round to ...992, and the largest uint64
    // does not fit a signed 64-bit integer, so both show that integers do not pass through a
    // narrower type. 0.1 must come out in its short form, and the slash is left unescaped.
    const ValueCase cases[] = {
        {"int", 42, "42"},
        {"negative", -7, "-7"},
        {"int64 beyond double precision", Poco::Int64(9007199254740993LL), "9007199254740993"},
        {"largest uint64", Poco::UInt64(18446744073709551615ULL), "18446744073709551615"},
        {"double", 1.5, "1.5"},
        {"double without exact binary form", 0.1, "0.1"},
        {"true", true, "true"},
        {"false", false, "false"},
        {"string", std::string("text"), R"("text")"},
        {"C string", "text", R"("text")"},
        {"string with escapes", std::string("say \"hi\"\\\n\t/"), R"("say \"hi\"\\\n\t/")"},
        {"empty string", std::string(), R"("")"},
        {"UTF-8 string", std::string("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\""},
        {"empty value", Var(), "null"},
    };
    for (const ValueCase& valueCase : cases) {
        SCOPED_TRACE(valueCase.what);
        JSONObject object;
        object.set("v", valueCase.value);
        EXPECT_EQ(textOf(object), "{\"v\":" + valueCase.text + "}");
    }
}

// An object with a nested object and a nested array, the values POCO can write as JSON.
void fillNested(JSONObject& object) {
    // Names are set out of order here and below, "y" before "x" and "obj" before "arr", so that
    // the text shows sorting at both levels, while the array keeps its own order. The Ptr types
    // are Poco's shared pointers and free the nested values.
    Poco::JSON::Object::Ptr inner = new Poco::JSON::Object();
    inner->set("y", 1);
    inner->set("x", "s");
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
    list->add(1);
    list->add("two");
    list->add(true);
    object.set("obj", inner);
    object.set("arr", list);
    object.set("n", 3);
}

struct LayoutCase {
    unsigned int indent;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const LayoutCase& layout, std::ostream* out) {
    *out << "indent " << layout.indent;
}

class JSONObjectLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(JSONObjectLayoutTest, NestedValuesAreLaidOutWithTheIndent) {
    JSONObject object;
    fillNested(object);
    EXPECT_EQ(textOf(object, GetParam().indent), GetParam().text);
}

// The indent counts per level: with 4, members stand at column 4 and nested ones at 8, and a
// closing bracket returns to the level of its key. With 0 there are no line breaks, nor a space
// after the colon.
INSTANTIATE_TEST_SUITE_P(Indents, JSONObjectLayoutTest,
                         ::testing::Values(LayoutCase{0, R"({"arr":[1,"two",true],"n":3,)"
                                                         R"("obj":{"x":"s","y":1}})"},
                                           LayoutCase{2, "{\n"
                                                         "  \"arr\": [\n"
                                                         "    1,\n"
                                                         "    \"two\",\n"
                                                         "    true\n"
                                                         "  ],\n"
                                                         "  \"n\": 3,\n"
                                                         "  \"obj\": {\n"
                                                         "    \"x\": \"s\",\n"
                                                         "    \"y\": 1\n"
                                                         "  }\n"
                                                         "}"},
                                           LayoutCase{4, "{\n"
                                                         "    \"arr\": [\n"
                                                         "        1,\n"
                                                         "        \"two\",\n"
                                                         "        true\n"
                                                         "    ],\n"
                                                         "    \"n\": 3,\n"
                                                         "    \"obj\": {\n"
                                                         "        \"x\": \"s\",\n"
                                                         "        \"y\": 1\n"
                                                         "    }\n"
                                                         "}"}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique; these become Indent0, Indent2 and Indent4.
                             return "Indent" + std::to_string(info.param.indent);
                         });

TEST(JSONObjectTest, WritingTwiceGivesTheSameText) {
    JSONObject object;
    fillNested(object);
    for (const unsigned int indent : {0u, 2u}) {
        SCOPED_TRACE(indent);
        std::ostringstream out;
        object.stringify(out, indent);
        const std::string once = out.str();
        // Goes to the same stream on purpose: formatting left behind by the first writing would
        // change the second, and nothing may be put between the two.
        object.stringify(out, indent);
        EXPECT_EQ(out.str(), once + once);
        EXPECT_EQ(textOf(object, indent), once);
    }
}

TEST(JSONObjectTest, TextGoesToTheStreamsCurrentPosition) {
    JSONObject object;
    object.set("a", 1);

    std::ostringstream appended;
    appended << "payload: ";
    object.stringify(appended);
    EXPECT_EQ(appended.str(), R"(payload: {"a":1})");

    // The seven characters of {"a":1} replace positions 3 to 9, that is the digits 3456789. What
    // stands before and after them stays, so stringify neither rewinds nor truncates the stream.
    std::stringstream overwritten("0123456789abcdef");
    overwritten.seekp(3);
    object.stringify(overwritten);
    EXPECT_EQ(overwritten.str(), R"(012{"a":1}abcdef)");
}

// A value type that POCO holds but cannot turn into text.
struct Opaque {
    int content;
};

TEST(JSONObjectTest, ExceptionFromPocoPassesThrough) {
    JSONObject object;
    object.set("a", 1);
    // Set accepts the value without trying to convert it, so the exception comes only from
    // stringify.
    object.set("opaque", Opaque{7});
    std::ostringstream out;
    EXPECT_THROW(object.stringify(out), Poco::BadCastException);

    // The object is unharmed and can still be written once the value is gone.
    object.remove("opaque");
    EXPECT_EQ(textOf(object), R"({"a":1})");
}

} // namespace
