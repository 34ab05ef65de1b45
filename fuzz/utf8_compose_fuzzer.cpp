// Fuzzes the UTF-8 to UTF-16 decoder on texts composed from the input, so that the long runs of
// ASCII and of well-formed characters that take the decoder's quick roads are as common as the
// ill-formed bytes that leave them. The input is read as a list of pieces, each one of:
//  - a run of ASCII (1 to 100 bytes, of any value 01..7F);
//  - a scalar value (any, surrogates excluded), written by the reference encoder;
//  - a run of one scalar value repeated (2 to 64 times);
//  - an ill-formed fragment from a table, with the U+FFFD that it must give, followed by "!" so
//    that no continuation byte of the next piece can extend it.
// The decoder's output must be exactly the reference's (the scalars' UTF-16 from the reference
// encoder, U+FFFD for the fragments). It writes into a heap buffer of exactly one unit per byte,
// so AddressSanitizer reports any write past the room it was given. The ASCII run found in the
// zero-terminated text must end where the composition says.

#include "ReferenceUnicode.h"
#include "Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

[[noreturn]] void failCheck(const char* what) {
    std::fprintf(stderr, "utf8_compose_fuzzer: check failed: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        failCheck(what);
    }
}

struct Fragment {
    const char* bytes;
    int replacements;
};

// Ill-formed sequences and the number of maximal subparts of each, when followed by ASCII.
const Fragment kFragments[] = {
    {"\x80", 1},
    {"\xBF", 1},
    {"\xC0\x80", 2},
    {"\xC1\xBF", 2},
    {"\xC3", 1},
    {"\xE2\x82", 1},
    {"\xE0\x80\x80", 3},
    {"\xE0\x9F", 2},
    {"\xED\xA0\x80", 3},
    {"\xF0\x9F\x98", 1},
    {"\xF0\x8F\xBF\xBF", 4},
    {"\xF4\x90\x80\x80", 4},
    {"\xF5\x80", 2},
    {"\xF8\x88\x80", 3},
    {"\xFF", 1},
    {"\xFE\xFF", 2},
    {"\xE1\x80\xE1\x80", 2},
    {"\xF1\x80\x80", 1},
};

// Reads the input from the front, giving zeros once it is used up.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_next >= m_size; }
    std::uint32_t byte() { return m_next < m_size ? m_data[m_next++] : 0; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_next = 0;
};

std::uint32_t scalarValue(Reader& in) {
    const std::uint32_t raw = (in.byte() << 16) | (in.byte() << 8) | in.byte();
    // Small values are as likely as large ones: the top bits of the first byte choose the length.
    static const std::uint32_t kLimits[] = {0x80, 0x800, 0x10000, 0x110000};
    std::uint32_t value = raw % kLimits[(raw >> 22) & 3u];
    if (value == 0) {
        value = 1; // the text is zero-terminated for the ASCII check
    }
    if (value >= 0xD800 && value <= 0xDFFF) {
        value -= 0x800;
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    std::string bytes;
    std::u16string expected;
    std::size_t asciiEnd = std::string::npos; // where the first non-ASCII byte was written
    while (!in.done() && bytes.size() < 100000) {
        const std::uint32_t kind = in.byte() % 4;
        const std::size_t before = bytes.size();
        if (kind == 0) {
            const std::uint32_t length = 1 + in.byte() % 100;
            const std::uint32_t seed = in.byte();
            for (std::uint32_t i = 0; i < length; ++i) {
                const char16_t unit = static_cast<char16_t>(1 + (seed + i * 37) % 127);
                bytes.push_back(static_cast<char>(unit));
                expected.push_back(unit);
            }
        } else if (kind == 1 || kind == 2) {
            const std::uint32_t value = scalarValue(in);
            const std::uint32_t repeat = kind == 1 ? 1 : 2 + in.byte() % 63;
            for (std::uint32_t i = 0; i < repeat; ++i) {
                velmora_bridge::test::appendUtf8(bytes, value);
                velmora_bridge::test::appendUtf16(expected, value);
            }
        } else {
            const Fragment& fragment = kFragments[in.byte() % std::size(kFragments)];
            bytes += fragment.bytes;
            bytes += '!';
            expected.append(static_cast<std::size_t>(fragment.replacements), u'\uFFFD');
            expected += u'!';
        }
        for (std::size_t i = before; i < bytes.size() && asciiEnd == std::string::npos; ++i) {
            if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
                asciiEnd = i;
            }
        }
    }
    if (asciiEnd == std::string::npos) {
        asciiEnd = bytes.size();
    }

    const std::unique_ptr<char16_t[]> units(new char16_t[bytes.size()]);
    const std::size_t length = tavi::detail::utf16FromUtf8(bytes.data(), bytes.size(), units.get());
    check(std::u16string(units.get(), length) == expected, "output differs from the reference");
    check(tavi::detail::asciiPrefixLength(bytes.c_str()) == asciiEnd, "ASCII run differs");
    check(tavi::detail::asciiPrefixLengthBy16(bytes.c_str()) == asciiEnd,
          "16-byte ASCII run differs");
    return 0;
}
