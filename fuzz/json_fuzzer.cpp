// Runs a sequence of set and remove calls taken from the input on a velmora_bridge::JSONObject and
// checks the written text against a std::map model of the members.
//
// The text is read back twice: by POCO's own JSON parser, through a handler that records the
// members in the order they appear, which checks that the text is valid JSON and yields each value;
// and by a small strict reader of the top-level members, which checks every key byte for byte and
// every number as written (see MemberReader for why). Both must give the model's members, in
// ascending unsigned-byte order of their keys. Writing twice must give the same text, and the
// layout must follow the indent.

#include <velmora_bridge/JSONObject.h>

#include "ReferenceUnicode.h"

#include <Poco/JSON/Handler.h>
#include <Poco/JSON/Parser.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

// The kinds of value the fuzzer sets. Integers are held as Int64 whether they were set as int or
// as Int64: JSON text does not keep the difference. A UInt64 or a null can only come from the
// parser and never matches a model value.
struct Null {
    bool operator==(const Null&) const { return true; }
};
using Value = std::variant<Poco::Int64, double, bool, std::string, Poco::UInt64, Null>;

void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "json check failed: %s\ntext (%zu bytes):", what, text.size());
    for (const unsigned char byte : text) {
        std::fprintf(stderr, " %02x", byte);
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

void check(bool condition, const char* what, const std::string& text) {
    if (!condition) {
        fail(what, text);
    }
}

using velmora_bridge::test::appendUtf8;

// Texts for keys and string values: any sequence of Unicode scalar values in UTF-8, zero bytes,
// control characters, quotes and backslashes included. Invalid UTF-8 is left out on purpose: POCO
// writes bytes of 0x80 and above as they are, so an invalid sequence makes text that is not JSON
// (JSON text is UTF-8), and POCO's parser rightly rejects it; such a member cannot be read back.
std::string consumeText(FuzzedDataProvider& input) {
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 24);
    std::string text;
    for (std::size_t i = 0; i < length && input.remaining_bytes() > 0; ++i) {
        const auto byte = input.ConsumeIntegral<std::uint8_t>();
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
            continue;
        }
        // The low bits choose the length of the encoding, the next bytes the code point.
        std::uint32_t codePoint = 0;
        switch (byte & 3) {
        case 0:
            codePoint = 0x80 + input.ConsumeIntegralInRange<std::uint32_t>(0, 0x7FF - 0x80);
            break;
        case 1:
            codePoint = input.ConsumeIntegralInRange<std::uint32_t>(0x800, 0xFFFF - 0x800);
            // Surrogates are not scalar values; move them above the surrogate range.
            if (codePoint >= 0xD800) {
                codePoint += 0x800;
            }
            break;
        case 2:
            codePoint = input.ConsumeIntegralInRange<std::uint32_t>(0x10000, 0x10FFFF);
            break;
        default: {
            static const std::uint32_t edges[] = {0x7F,   0x80,   0x7FF,   0x800,
                                                  0xD7FF, 0xE000, 0x2028,  0xFEFF,
                                                  0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
            codePoint = edges[input.ConsumeIntegralInRange<std::size_t>(0, std::size(edges) - 1)];
            break;
        }
        }
        appendUtf8(text, codePoint);
    }
    return text;
}

// Keys that sort close to one another: empty, prefixes, case, bytes after an embedded zero, the
// characters that need escaping and non-ASCII ones.
std::string consumeKey(FuzzedDataProvider& input) {
    static const std::string pool[] = {
        std::string(),
        std::string("a"),
        std::string("b"),
        std::string("A"),
        std::string("ab"),
        std::string(1, '\0'),
        std::string("a\0", 2),
        std::string("a\0b", 3),
        std::string("a\0c", 3),
        std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f"),
        std::string("\xc3\xa9"),
        std::string("\xf0\x9f\x98\x80"),
        std::string("session/4f1c2a/cursor-position"),
    };
    if (input.ConsumeBool()) {
        return pool[input.ConsumeIntegralInRange<std::size_t>(0, std::size(pool) - 1)];
    }
    return consumeText(input);
}

// A double whose written text reads back as the same value. NaN and the infinities are written as
// "nan" and "inf", which are not JSON, and negative zero is written as "0", so these three kinds of
// value are replaced; every other double must come back exactly.
double consumeDouble(FuzzedDataProvider& input) {
    const auto bits = input.ConsumeIntegral<std::uint64_t>();
    double value;
    static_assert(sizeof value == sizeof bits);
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) {
        return 0.5;
    }
    return value == 0.0 ? 0.0 : value;
}

enum class Kind { int32, int64, real, boolean, text, kMaxValue = text };

std::pair<Poco::Dynamic::Var, Value> consumeValue(FuzzedDataProvider& input) {
    switch (input.ConsumeEnum<Kind>()) {
    case Kind::int32: {
        const int value = input.ConsumeIntegral<int>();
        return {Poco::Dynamic::Var(value), Value(Poco::Int64{value})};
    }
    case Kind::int64: {
        const auto value = input.ConsumeIntegral<Poco::Int64>();
        return {Poco::Dynamic::Var(value), Value(value)};
    }
    case Kind::real: {
        const double value = consumeDouble(input);
        return {Poco::Dynamic::Var(value), Value(value)};
    }
    case Kind::boolean: {
        const bool value = input.ConsumeBool();
        return {Poco::Dynamic::Var(value), Value(value)};
    }
    case Kind::text:
        break;
    }
    const std::string value = consumeText(input);
    return {Poco::Dynamic::Var(value), Value(value)};
}

// Records, in text order, what POCO's parser reports: one object whose members are all scalars.
class MemberRecorder : public Poco::JSON::Handler {
public:
    std::vector<std::string> keys;
    std::vector<Value> values;
    int objects = 0;
    int depth = 0;
    bool unexpected = false;

    void reset() override {}
    void startObject() override {
        ++objects;
        if (++depth > 1) {
            unexpected = true;
        }
    }
    void endObject() override { --depth; }
    void startArray() override { unexpected = true; }
    void endArray() override { unexpected = true; }
    void key(const std::string& k) override { keys.push_back(k); }
    void null() override { values.emplace_back(Null{}); }
    void value(int v) override { values.emplace_back(Poco::Int64{v}); }
    void value(unsigned v) override { values.emplace_back(Poco::Int64{v}); }
    void value(Poco::Int64 v) override { values.emplace_back(v); }
    void value(Poco::UInt64 v) override { values.emplace_back(v); }
    void value(const std::string& v) override { values.emplace_back(v); }
    void value(double d) override { values.emplace_back(d); }
    void value(bool b) override { values.emplace_back(b); }
};

// A member as it stands in the text: its key decoded in full, and its value as written (a string
// value decoded, any other value as its literal).
struct WrittenMember {
    std::string key;
    bool isString;
    std::string value;
};

// A strict reader of the members of a flat JSON object, for two things POCO's parser (1.11) loses:
// it hands each key to its handler cut before the first zero byte (string values keep all their
// bytes), so it cannot tell "a\0b" from "a\0c"; and it reads a negative integer below -2^53
// through a double, so it cannot tell -9007199254740993 from -9007199254740992. The text itself is
// exact in both cases, and this reader checks it as written.
class MemberReader {
public:
    explicit MemberReader(const std::string& text) : m_text(text) {}

    std::vector<WrittenMember> members() {
        std::vector<WrittenMember> found;
        skipSpace();
        expect('{');
        skipSpace();
        if (peek() == '}') {
            ++m_pos;
        } else {
            for (;;) {
                skipSpace();
                WrittenMember member;
                member.key = readString();
                skipSpace();
                expect(':');
                skipSpace();
                member.isString = peek() == '"';
                member.value = member.isString ? readString() : readLiteral();
                found.push_back(std::move(member));
                skipSpace();
                if (peek() == ',') {
                    ++m_pos;
                    continue;
                }
                expect('}');
                break;
            }
        }
        skipSpace();
        check(m_pos == m_text.size(), "nothing follows the object", m_text);
        return found;
    }

private:
    char peek() const {
        check(m_pos < m_text.size(), "the text does not end early", m_text);
        return m_text[m_pos];
    }
    char next() {
        const char c = peek();
        ++m_pos;
        return c;
    }
    void expect(char c) { check(next() == c, "the object's punctuation is in place", m_text); }
    void skipSpace() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\n' ||
                                         m_text[m_pos] == '\r' || m_text[m_pos] == '\t')) {
            ++m_pos;
        }
    }
    std::uint32_t readHex4() {
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = next();
            unit <<= 4;
            if (c >= '0' && c <= '9') {
                unit |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                unit |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                fail("a \\u escape has four hex digits", m_text);
            }
        }
        return unit;
    }
    std::string readString() {
        expect('"');
        std::string out;
        for (;;) {
            const char c = next();
            if (c == '"') {
                return out;
            }
            check(static_cast<unsigned char>(c) >= 0x20, "no raw control character in a string",
                  m_text);
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            switch (next()) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t codePoint = readHex4();
                if (codePoint >= 0xD800 && codePoint < 0xDC00) {
                    expect('\\');
                    expect('u');
                    const std::uint32_t low = readHex4();
                    check(low >= 0xDC00 && low < 0xE000,
                          "a high surrogate is followed by a low one", m_text);
                    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
                } else {
                    check(codePoint < 0xDC00 || codePoint >= 0xE000, "no lone low surrogate",
                          m_text);
                }
                appendUtf8(out, codePoint);
                break;
            }
            default:
                fail("a backslash starts a valid escape", m_text);
            }
        }
    }
    std::string readLiteral() {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] != ',' && m_text[m_pos] != '}' &&
               m_text[m_pos] != ' ' && m_text[m_pos] != '\n') {
            ++m_pos;
        }
        return m_text.substr(start, m_pos - start);
    }

    const std::string& m_text;
    std::size_t m_pos = 0;
};

// Ascending order of unsigned byte values, a key that is a prefix of another first; written out
// here rather than taken from std::string so that the check does not rest on the model's own order.
bool bytewiseLess(const std::string& a, const std::string& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y;
        }
    }
    return a.size() < b.size();
}

// What the parser read against the model, where the parser can be exact (see MemberReader).
bool sameValue(const Value& parsed, const Value& expected) {
    constexpr Poco::Int64 exactNegativeLimit = -(Poco::Int64{1} << 53);
    if (std::holds_alternative<Poco::Int64>(expected) &&
        std::get<Poco::Int64>(expected) < exactNegativeLimit) {
        return std::holds_alternative<Poco::Int64>(parsed);
    }
    // Integral doubles are written without a fraction ("-5") and so come back as integers.
    if (std::holds_alternative<double>(expected) && std::holds_alternative<Poco::Int64>(parsed)) {
        return static_cast<double>(std::get<Poco::Int64>(parsed)) == std::get<double>(expected);
    }
    return parsed == expected;
}

// The value as written: integers in plain decimal, booleans as true or false, strings byte for
// byte. Doubles are left to the parser, which reads them exactly.
void checkWrittenValue(const WrittenMember& member, const Value& expected,
                       const std::string& text) {
    if (const auto* integer = std::get_if<Poco::Int64>(&expected)) {
        check(!member.isString && member.value == std::to_string(*integer),
              "an integer is written in decimal", text);
    } else if (const auto* boolean = std::get_if<bool>(&expected)) {
        check(!member.isString && member.value == (*boolean ? "true" : "false"),
              "a boolean is written as true or false", text);
    } else if (const auto* string = std::get_if<std::string>(&expected)) {
        check(member.isString && member.value == *string, "a string is written byte for byte",
              text);
    } else {
        check(!member.isString, "a double is written as a number", text);
    }
}

void checkLayout(const std::string& text, unsigned indent, std::size_t members) {
    if (indent == 0) {
        check(text.find('\n') == std::string::npos, "indent 0 writes one line", text);
        check(text.front() == '{' && text.back() == '}', "one line holds the whole object", text);
        return;
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    check(lines.size() == members + 2, "one line per member between the braces", text);
    check(lines.front() == "{" && lines.back() == "}", "the braces stand on lines of their own",
          text);
    const std::string prefix(indent, ' ');
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        check(lines[i].compare(0, indent + 1, prefix + '"') == 0,
              "each member line starts with the indent and its key", text);
    }
}

void checkText(const velmora_bridge::JSONObject& object, const std::map<std::string, Value>& model,
               unsigned indent) {
    std::ostringstream first;
    object.stringify(first, indent);
    const std::string text = first.str();
    std::ostringstream second;
    object.stringify(second, indent);
    check(second.str() == text, "writing twice gives the same text", text);

    checkLayout(text, indent, model.size());

    Poco::SharedPtr<MemberRecorder> recorder(new MemberRecorder);
    Poco::JSON::Parser parser(recorder);
    try {
        parser.parse(text);
    } catch (const Poco::Exception& error) {
        std::fprintf(stderr, "POCO's parser: %s\n", error.displayText().c_str());
        fail("POCO's parser reads the text", text);
    }
    check(recorder->objects == 1 && !recorder->unexpected, "the text is one flat object", text);
    check(recorder->keys.size() == model.size(), "the parser finds every member once", text);
    check(recorder->values.size() == model.size(), "the parser finds one value per member", text);

    const std::vector<WrittenMember> written = MemberReader(text).members();
    check(written.size() == model.size(), "the text holds one key per member", text);
    std::size_t i = 0;
    for (const auto& [key, value] : model) {
        check(written[i].key == key, "the text holds the member's key byte for byte", text);
        checkWrittenValue(written[i], value, text);
        check(recorder->keys[i] == key.substr(0, key.find('\0')),
              "the parser reads the key up to its first zero byte", text);
        check(sameValue(recorder->values[i], value), "the parser reads the member's value", text);
        if (i > 0) {
            check(bytewiseLess(written[i - 1].key, written[i].key),
                  "keys ascend in unsigned byte order", text);
        }
        ++i;
    }
}

enum class Operation { set, remove, write, kMaxValue = write };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const unsigned indent = input.ConsumeIntegralInRange<unsigned>(0, 4);

    velmora_bridge::JSONObject object;
    std::map<std::string, Value> model;
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeEnum<Operation>()) {
        case Operation::set: {
            std::string key = consumeKey(input);
            auto [var, value] = consumeValue(input);
            object.set(key, var);
            model[std::move(key)] = std::move(value);
            break;
        }
        case Operation::remove: {
            const std::string key = consumeKey(input);
            object.remove(key);
            model.erase(key);
            break;
        }
        case Operation::write:
            checkText(object, model, indent);
            break;
        }
    }
    checkText(object, model, indent);
    return 0;
}
