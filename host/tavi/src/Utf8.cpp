#include "Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define TAVI_HAVE_AVX2_SCAN 1
#endif

namespace tavi::detail {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The first byte of the text in the lowest bits.
inline std::uint32_t littleEndian(std::uint32_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(word);
#else
    return word;
#endif
}

inline bool isContinuation(std::uint8_t byte) {
    return (byte & 0xC0u) == 0x80u;
}

// Writes the run of ASCII bytes that starts at p (at least one) as code units and moves p and out
// past it. Most texts are mostly ASCII, so the run is widened 16 bytes at a time. A block that
// holds a non-ASCII byte is still written whole, and only the units before that byte are kept: the
// caller's buffer has room for them, since out never runs ahead of p (every unit written so far
// consumed at least one byte) and the block lies within the input.
inline void widenAscii(const std::uint8_t*& p, const std::uint8_t* end, char16_t*& out) {
    // A single ASCII byte between other characters, as in "é à é", is not worth a block.
    *out++ = static_cast<char16_t>(*p++);
    if (p == end || *p >= 0x80) {
        return;
    }
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
        const unsigned nonAscii = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (nonAscii != 0) {
            const int kept = __builtin_ctz(nonAscii);
            p += kept;
            out += kept;
            return;
        }
        p += 16;
        out += 16;
    }
#endif
    while (p != end && *p < 0x80) {
        *out++ = static_cast<char16_t>(*p++);
    }
}

} // namespace

// The scans below read whole aligned blocks: a block never crosses a page boundary, so the bytes it
// holds past the terminator are readable, though they belong to no object. The sanitizers would
// report those reads, which are harmless and whose values are never used, so they do not watch
// these functions, and the loads stay in them.
#define TAVI_READS_WHOLE_BLOCKS __attribute__((no_sanitize("address", "thread")))

#if defined(TAVI_HAVE_AVX2_SCAN)
namespace {

// The bytes of a block that end an ASCII run, as bits.
__attribute__((target("avx2"))) inline unsigned endingBytes(__m256i bytes) {
    return ~static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpgt_epi8(bytes, _mm256_setzero_si256())));
}

// The scan below, 32 bytes a block and 128 a step, for processors with AVX2.
__attribute__((target("avx2"))) TAVI_READS_WHOLE_BLOCKS std::size_t
asciiPrefixLengthAvx2(const char* text) {
    const __m256i zero = _mm256_setzero_si256();
    const auto start = reinterpret_cast<std::uintptr_t>(text);
    const auto* block = reinterpret_cast<const __m256i*>(start & ~std::uintptr_t{31});
    unsigned ending = endingBytes(_mm256_load_si256(block)) & (~0u << (start & 31u));
    while (ending == 0) {
        ++block;
        if ((reinterpret_cast<std::uintptr_t>(block) & 127u) == 0) {
            for (;;) {
                const __m256i a = _mm256_cmpgt_epi8(_mm256_load_si256(block), zero);
                const __m256i b = _mm256_cmpgt_epi8(_mm256_load_si256(block + 1), zero);
                const __m256i c = _mm256_cmpgt_epi8(_mm256_load_si256(block + 2), zero);
                const __m256i d = _mm256_cmpgt_epi8(_mm256_load_si256(block + 3), zero);
                const __m256i all =
                    _mm256_and_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, d));
                if (_mm256_movemask_epi8(all) != -1) {
                    break;
                }
                block += 4;
            }
        }
        ending = endingBytes(_mm256_load_si256(block));
    }
    return static_cast<std::size_t>(reinterpret_cast<const char*>(block) + __builtin_ctz(ending) -
                                    text);
}

// Reads what the compiler's runtime found out about the processor when the library was loaded.
bool hasAvx2() {
    return __builtin_cpu_supports("avx2");
}

} // namespace
#endif

std::size_t asciiPrefixLength(const char* text) {
#if defined(TAVI_HAVE_AVX2_SCAN)
    if (hasAvx2()) {
        return asciiPrefixLengthAvx2(text);
    }
#endif
    return asciiPrefixLengthBy16(text);
}

TAVI_READS_WHOLE_BLOCKS std::size_t asciiPrefixLengthBy16(const char* text) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Bytes 01..7F are greater than zero as signed bytes; the terminator and 80..FF are not.
    auto endingBytes = [zero](__m128i bytes) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, zero))) ^ 0xFFFFu;
    };
    const auto start = reinterpret_cast<std::uintptr_t>(text);
    const auto* block = reinterpret_cast<const __m128i*>(start & ~std::uintptr_t{15});
    unsigned ending = endingBytes(_mm_load_si128(block)) & (0xFFFFu << (start & 15u));
    while (ending == 0) {
        ++block;
        // Four blocks per step once they are aligned together to 64 bytes, so that they lie in
        // one page too.
        if ((reinterpret_cast<std::uintptr_t>(block) & 63u) == 0) {
            for (;;) {
                const __m128i a = _mm_cmpgt_epi8(_mm_load_si128(block), zero);
                const __m128i b = _mm_cmpgt_epi8(_mm_load_si128(block + 1), zero);
                const __m128i c = _mm_cmpgt_epi8(_mm_load_si128(block + 2), zero);
                const __m128i d = _mm_cmpgt_epi8(_mm_load_si128(block + 3), zero);
                const __m128i all = _mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d));
                if (_mm_movemask_epi8(all) != 0xFFFF) {
                    break;
                }
                block += 4;
            }
        }
        ending = endingBytes(_mm_load_si128(block));
    }
    return static_cast<std::size_t>(reinterpret_cast<const char*>(block) + __builtin_ctz(ending) -
                                    text);
#else
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0 && *p < 0x80) {
        ++p;
    }
    return static_cast<std::size_t>(reinterpret_cast<const char*>(p) - text);
#endif
}

std::size_t utf16FromUtf8(const char* data, std::size_t size, char16_t* out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    const auto* const end = p + size;
    char16_t* const first = out;
    while (p != end) {
        const std::uint8_t lead = *p;
        if (lead < 0x80) {
            widenAscii(p, end, out);
            continue;
        }
        const std::size_t left = static_cast<std::size_t>(end - p);
        // Well-formed characters the quick way: four bytes read at once, the shape of the
        // sequence checked with one mask, the value decoded and then checked against the range
        // that its length may hold (which rules out overlong forms, surrogates and values above
        // U+10FFFF). Anything else, and the last bytes of the text, take the careful road below.
        if (left >= 4) {
            std::uint32_t word;
            std::memcpy(&word, p, sizeof word);
            word = littleEndian(word);
            if ((word & 0xC0E0u) == 0x80C0u) {
                const std::uint32_t value = ((word & 0x1Fu) << 6) | ((word >> 8) & 0x3Fu);
                if (value >= 0x80u) {
                    *out++ = static_cast<char16_t>(value);
                    p += 2;
                    continue;
                }
            } else if ((word & 0xC0C0F0u) == 0x8080E0u) {
                const std::uint32_t value =
                    ((word & 0x0Fu) << 12) | ((word >> 2) & 0xFC0u) | ((word >> 16) & 0x3Fu);
                if (value >= 0x800u && value - 0xD800u >= 0x800u) {
                    *out++ = static_cast<char16_t>(value);
                    p += 3;
                    continue;
                }
            } else if ((word & 0xC0C0C0F8u) == 0x808080F0u) {
                const std::uint32_t value = ((word & 0x07u) << 18) | ((word << 4) & 0x3F000u) |
                                            ((word >> 10) & 0xFC0u) | ((word >> 24) & 0x3Fu);
                if (value - 0x10000u < 0x100000u) {
                    out[0] = static_cast<char16_t>(0xD800u + ((value - 0x10000u) >> 10));
                    out[1] = static_cast<char16_t>(0xDC00u + ((value - 0x10000u) & 0x3FFu));
                    out += 2;
                    p += 4;
                    continue;
                }
            }
        }
        // Each branch either writes a complete character and continues, or falls through to the
        // U+FFFD of the maximal subpart, whose length it has set.
        std::size_t subpart = 1;
        if (lead < 0xE0) {
            if (lead >= 0xC2 && left >= 2 && isContinuation(p[1])) {
                *out++ = static_cast<char16_t>(((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu));
                p += 2;
                continue;
            }
        } else if (lead < 0xF0) {
            // E0 excludes overlong forms, ED the surrogates.
            const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
            const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
            if (left >= 2 && p[1] >= low && p[1] <= high) {
                if (left >= 3 && isContinuation(p[2])) {
                    *out++ = static_cast<char16_t>(((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) |
                                                   (p[2] & 0x3Fu));
                    p += 3;
                    continue;
                }
                subpart = 2;
            }
        } else if (lead <= 0xF4) {
            // F0 excludes overlong forms, F4 what lies above U+10FFFF.
            const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
            const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
            if (left >= 2 && p[1] >= low && p[1] <= high) {
                subpart = 2;
                if (left >= 3 && isContinuation(p[2])) {
                    subpart = 3;
                    if (left >= 4 && isContinuation(p[3])) {
                        const std::uint32_t offset =
                            (((lead & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                             ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu)) -
                            0x10000u;
                        out[0] = static_cast<char16_t>(0xD800u + (offset >> 10));
                        out[1] = static_cast<char16_t>(0xDC00u + (offset & 0x3FFu));
                        out += 2;
                        p += 4;
                        continue;
                    }
                }
            }
        }
        *out++ = kReplacement;
        p += subpart;
    }
    return static_cast<std::size_t>(out - first);
}

void appendUtf16FromUtf8(const char* data, std::size_t size, std::u16string& out) {
    const std::size_t start = out.size();
    out.resize(start + size);
    out.resize(start + utf16FromUtf8(data, size, &out[start]));
}

} // namespace tavi::detail
