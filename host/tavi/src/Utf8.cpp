#include "Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavi::detail {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The shape of the sequence that a lead byte starts: how many continuation bytes follow and the
// range allowed for the first of them (the others are always 80..BF). The narrowed first ranges
// are what excludes overlong forms (E0, F0), encoded surrogates (ED) and values above U+10FFFF
// (F4).
struct LeadInfo {
    int continuationCount; // 0: the byte cannot begin a sequence
    std::uint8_t firstLow;
    std::uint8_t firstHigh;
    std::uint32_t initialBits;
};

inline LeadInfo leadInfo(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {1, 0x80, 0xBF, lead & 0x1Fu};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return {2, lead == 0xE0 ? std::uint8_t(0xA0) : std::uint8_t(0x80),
                lead == 0xED ? std::uint8_t(0x9F) : std::uint8_t(0xBF), lead & 0x0Fu};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return {3, lead == 0xF0 ? std::uint8_t(0x90) : std::uint8_t(0x80),
                lead == 0xF4 ? std::uint8_t(0x8F) : std::uint8_t(0xBF), lead & 0x07u};
    }
    return {0, 0, 0, 0};
}

// Decodes the non-ASCII sequence that starts at p (p < end). Returns the code point, or -1 for a
// maximal ill-formed subpart; p is moved past what was consumed in both cases.
inline std::int32_t decodeSequence(const std::uint8_t*& p, const std::uint8_t* end) {
    const LeadInfo info = leadInfo(*p++);
    if (info.continuationCount == 0) {
        return -1;
    }
    std::uint32_t codePoint = info.initialBits;
    std::uint8_t low = info.firstLow;
    std::uint8_t high = info.firstHigh;
    for (int i = 0; i < info.continuationCount; ++i) {
        if (p == end || *p < low || *p > high) {
            return -1; // the byte at p, if any, is decoded afresh
        }
        codePoint = (codePoint << 6) | (*p++ & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return static_cast<std::int32_t>(codePoint);
}

// The end of the run of ASCII bytes that starts at p. Most texts are ASCII throughout, and this
// is on the path of every string made, so it tests 32 bytes per step (8-byte words, read with
// memcpy so that alignment does not matter) before it finishes byte by byte.
inline const std::uint8_t* skipAscii(const std::uint8_t* p, const std::uint8_t* end) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    std::uint64_t words[4];
    while (end - p >= static_cast<std::ptrdiff_t>(sizeof words)) {
        std::memcpy(words, p, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) {
            break;
        }
        p += sizeof words;
    }
    while (end - p >= static_cast<std::ptrdiff_t>(sizeof words[0])) {
        std::memcpy(words, p, sizeof words[0]);
        if ((words[0] & kHighBits) != 0) {
            break;
        }
        p += sizeof words[0];
    }
    while (p != end && *p < 0x80) {
        ++p;
    }
    return p;
}

} // namespace

Utf8Kind classifyUtf8(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    const auto* const end = p + size;
    p = skipAscii(p, end);
    if (p == end) {
        return Utf8Kind::Ascii;
    }
    Utf8Kind kind = Utf8Kind::ValidBmp;
    while (p != end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::int32_t codePoint = decodeSequence(p, end);
        if (codePoint < 0) {
            return Utf8Kind::Invalid;
        }
        if (codePoint > 0xFFFF) {
            kind = Utf8Kind::ValidWithAstral;
        }
    }
    return kind;
}

void appendUtf16FromUtf8(const char* data, std::size_t size, std::u16string& out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    const auto* const end = p + size;
    // Every code unit written consumes at least one byte, a surrogate pair four.
    out.reserve(out.size() + size);
    while (p != end) {
        if (*p < 0x80) {
            out.push_back(static_cast<char16_t>(*p++));
            continue;
        }
        const std::int32_t codePoint = decodeSequence(p, end);
        if (codePoint < 0) {
            out.push_back(kReplacement);
        } else if (codePoint > 0xFFFF) {
            const std::uint32_t offset = static_cast<std::uint32_t>(codePoint) - 0x10000u;
            out.push_back(static_cast<char16_t>(0xD800u + (offset >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00u + (offset & 0x3FFu)));
        } else {
            out.push_back(static_cast<char16_t>(codePoint));
        }
    }
}

} // namespace tavi::detail
