#ifndef VELMORA_BRIDGE_COMMON_UTF8_FROM_UTF16_H
#define VELMORA_BRIDGE_COMMON_UTF8_FROM_UTF16_H

// UTF-16 code units as standard UTF-8, for the companion libraries (the delivery library reads
// Java strings with it, the test kit writes the texts Java received): a surrogate pair becomes its
// 4-byte character, a surrogate without its partner U+FFFD, and U+0000 a zero byte (where
// modified UTF-8, which JNI's GetStringUTFChars gives, has C0 80 and a 6-byte form for each
// supplementary character). Compiled into each library that includes it; never installed.

#include <algorithm>
#include <cstddef>
#include <string>

namespace velmora_bridge::common {

inline bool isHighSurrogate(char16_t unit) noexcept {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

inline bool isLowSurrogate(char16_t unit) noexcept {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Appends the UTF-8 of units[0, count) to `out`. A high surrogate at the end of the range has no
// partner and becomes U+FFFD, so a caller that reads a longer text in pieces ends a piece only
// after a unit that is not a high surrogate. Throws what the string's growth throws
// (std::bad_alloc, std::length_error); `out` then holds a prefix of the text.
inline void appendUtf8FromUtf16(std::string& out, const char16_t* units, std::size_t count) {
    // Encoded a block at a time into a buffer on the stack and appended in one piece: at most 3
    // bytes a unit, and a pair that straddles the block's end takes its second unit along (4
    // bytes for the two).
    constexpr std::size_t kBlock = 256;
    char bytes[kBlock * 3 + 4];
    std::size_t i = 0;
    while (i < count) {
        const std::size_t end = std::min(count, i + kBlock);
        std::size_t length = 0;
        while (i < end) {
            const char32_t unit = units[i];
            if (unit < 0x80) {
                bytes[length++] = static_cast<char>(unit);
                ++i;
                continue;
            }
            char32_t code = unit;
            ++i;
            if (isHighSurrogate(static_cast<char16_t>(unit))) {
                if (i < count && isLowSurrogate(units[i])) {
                    code = 0x10000 + ((unit - 0xD800) << 10) + (units[i] - 0xDC00);
                    ++i;
                } else {
                    code = 0xFFFD;
                }
            } else if (isLowSurrogate(static_cast<char16_t>(unit))) {
                code = 0xFFFD;
            }
            if (code < 0x800) {
                bytes[length++] = static_cast<char>(0xC0 | (code >> 6));
                bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                bytes[length++] = static_cast<char>(0xE0 | (code >> 12));
                bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
            } else {
                bytes[length++] = static_cast<char>(0xF0 | (code >> 18));
                bytes[length++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                bytes[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                bytes[length++] = static_cast<char>(0x80 | (code & 0x3F));
            }
        }
        out.append(bytes, length);
    }
}

} // namespace velmora_bridge::common

#endif
