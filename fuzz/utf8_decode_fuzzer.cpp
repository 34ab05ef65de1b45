// Fuzzes the UTF-8 to UTF-16 decoder against a reference decoder written from the definition of
// UTF-8 rather than from its table of byte ranges. Checks, for every input:
//  - nothing is read outside the input (AddressSanitizer; libFuzzer gives an exact-size buffer);
//  - the output is well-formed UTF-16: every surrogate is part of a high-low pair;
//  - the output is exactly the reference's: each well-formed sequence gives its character and each
//    maximal ill-formed subpart one U+FFFD;
//  - where the input is well-formed, the output encodes back to the input byte for byte;
//  - the ASCII run found in the zero-terminated text ends where the reference says, and appending
//    keeps what the output held before.

#include "ReferenceUnicode.h"
#include "Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void failCheck(const char* what) {
    std::fprintf(stderr, "utf8_decode_fuzzer: check failed: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) {
        failCheck(what);
    }
}

// The length of the sequence that a lead byte announces by its leading one bits (0 for a
// continuation byte or a byte with more than four leading ones), and its payload bits.
int announcedLength(std::uint8_t lead) {
    int ones = 0;
    while (ones < 8 && (lead & (0x80u >> ones)) != 0) {
        ++ones;
    }
    if (ones == 0) {
        return 1;
    }
    return ones >= 2 && ones <= 4 ? ones : 0;
}

// Whether some scalar value needs exactly `length` bytes and lies in [low, high].
bool scalarOfLengthIn(int length, std::uint32_t low, std::uint32_t high) {
    struct Range {
        std::uint32_t first;
        std::uint32_t last;
    };
    // The scalar values that UTF-8 writes with 2, 3 and 4 bytes (the shortest form rule), without
    // the surrogates.
    const Range ranges2[] = {{0x80, 0x7FF}};
    const Range ranges3[] = {{0x800, 0xD7FF}, {0xE000, 0xFFFF}};
    const Range ranges4[] = {{0x10000, 0x10FFFF}};
    const Range* begin = length == 2 ? ranges2 : length == 3 ? ranges3 : ranges4;
    const Range* end = length == 2 ? ranges2 + 1 : length == 3 ? ranges3 + 2 : ranges4 + 1;
    for (const Range* range = begin; range != end; ++range) {
        if (low <= range->last && high >= range->first) {
            return true;
        }
    }
    return false;
}

// Whether bytes[0..count) are a prefix of some well-formed sequence of the announced length:
// the lead and continuation bits have the right shape, and the values that the missing bytes
// could complete include a scalar value whose shortest form has that length.
bool isWellFormedPrefix(const std::uint8_t* bytes, int count, int length) {
    std::uint32_t bits = bytes[0] & (0x7Fu >> length);
    for (int i = 1; i < count; ++i) {
        if ((bytes[i] & 0xC0u) != 0x80u) {
            return false;
        }
        bits = (bits << 6) | (bytes[i] & 0x3Fu);
    }
    const int missing = 6 * (length - count);
    const std::uint32_t low = bits << missing;
    const std::uint32_t high = low | ((1u << missing) - 1u);
    return scalarOfLengthIn(length, low, high);
}

struct Reference {
    std::u16string units;
    bool valid = true;
};

void appendCodePoint(std::u16string& out, std::uint32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
}

Reference referenceDecode(const std::uint8_t* data, std::size_t size) {
    Reference result;
    std::size_t i = 0;
    while (i < size) {
        const int length = announcedLength(data[i]);
        if (length == 1) {
            result.units += static_cast<char16_t>(data[i]);
            ++i;
            continue;
        }
        // The longest prefix of a well-formed sequence that starts here.
        int taken = 0;
        for (int n = 1; n <= length && i + n <= size; ++n) {
            if (!isWellFormedPrefix(data + i, n, length)) {
                break;
            }
            taken = n;
        }
        if (length != 0 && taken == length) {
            std::uint32_t cp = data[i] & (0x7Fu >> length);
            for (int k = 1; k < length; ++k) {
                cp = (cp << 6) | (data[i + k] & 0x3Fu);
            }
            appendCodePoint(result.units, cp);
            i += length;
        } else {
            result.units += u'\uFFFD';
            result.valid = false;
            i += taken == 0 ? 1 : taken;
        }
    }
    return result;
}

bool isWellFormedUtf16(const std::u16string& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                return false;
            }
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

std::string encodeUtf8(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t scalar = units[i];
        if (scalar >= 0xD800 && scalar <= 0xDBFF && i + 1 < units.size()) {
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        velmora_bridge::test::appendUtf8(out, scalar);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const Reference reference = referenceDecode(data, size);

    std::u16string out;
    tavi::detail::appendUtf16FromUtf8(bytes, size, out);
    check(isWellFormedUtf16(out), "output is not well-formed UTF-16");
    check(out.size() <= size, "more code units than input bytes");
    check(out == reference.units, "output differs from the reference decoding");
    if (reference.valid) {
        check(encodeUtf8(out) == std::string(bytes, size), "valid input does not round-trip");
    }

    // As zero-terminated text the input ends at its first zero byte.
    const std::string text(bytes, size);
    std::size_t asciiEnd = 0;
    while (asciiEnd < size && data[asciiEnd] != 0 && data[asciiEnd] < 0x80) {
        ++asciiEnd;
    }
    check(tavi::detail::asciiPrefixLength(text.c_str()) == asciiEnd, "ASCII run differs");
    check(tavi::detail::asciiPrefixLengthBy16(text.c_str()) == asciiEnd,
          "16-byte ASCII run differs");

    std::u16string appended = u"\U0001F600x";
    tavi::detail::appendUtf16FromUtf8(bytes, size, appended);
    check(appended == u"\U0001F600x" + out, "appending changed the existing output");
    return 0;
}
