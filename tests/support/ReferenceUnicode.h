#ifndef VELMORA_BRIDGE_TEST_REFERENCE_UNICODE_H
#define VELMORA_BRIDGE_TEST_REFERENCE_UNICODE_H

// Encoders of Unicode scalar values, written straight from the definitions of UTF-8 and UTF-16 and
// independent of the host library's decoder, which the tests and fuzzers check against them.
// Header-only, so that the fuzz targets use it without the test-support libraries.

#include <cstdint>
#include <string>

namespace velmora_bridge::test {

// Appends the UTF-8 form of a scalar value (0 to 0x10FFFF, surrogates excluded).
inline void appendUtf8(std::string& out, std::uint32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// Appends the UTF-16 form of a scalar value: one unit, or a surrogate pair above the BMP.
inline void appendUtf16(std::u16string& out, std::uint32_t scalar) {
    if (scalar < 0x10000) {
        out.push_back(static_cast<char16_t>(scalar));
    } else {
        out.push_back(static_cast<char16_t>(0xD800 + ((scalar - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF)));
    }
}

} // namespace velmora_bridge::test

#endif
