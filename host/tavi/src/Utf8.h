#ifndef TAVI_UTF8_H
#define TAVI_UTF8_H

// UTF-8 to UTF-16 conversion for the Java strings that the library makes. Pure functions without
// any JVM, usable from any thread.
//
// Decoding follows the Unicode practice of replacing each "maximal subpart" of an ill-formed
// sequence by one U+FFFD. The well-formed sequences are exactly these (Unicode table 3-7):
//
//     U+0000..U+007F     00..7F
//     U+0080..U+07FF     C2..DF  80..BF
//     U+0800..U+0FFF     E0      A0..BF  80..BF
//     U+1000..U+CFFF     E1..EC  80..BF  80..BF
//     U+D000..U+D7FF     ED      80..9F  80..BF
//     U+E000..U+FFFF     EE..EF  80..BF  80..BF
//     U+10000..U+3FFFF   F0      90..BF  80..BF  80..BF
//     U+40000..U+FFFFF   F1..F3  80..BF  80..BF  80..BF
//     U+100000..U+10FFFF F4      80..8F  80..BF  80..BF
//
// At each position the decoder takes the longest run of bytes that is a prefix of one of these
// sequences. A complete sequence gives its character (as a surrogate pair above U+FFFF). A run
// that stops short, because the input ends or the next byte is outside the allowed range, gives
// one U+FFFD, and decoding resumes at the byte that broke it. A byte that cannot begin any
// sequence (80..BF, C0, C1, F5..FF) gives one U+FFFD by itself. So overlong forms (C0 80,
// E0 80 80), encoded surrogates (ED A0 80) and code points above U+10FFFF (F4 90 80 80) give one
// U+FFFD per byte, while a truncated but otherwise correct sequence (E2 82 at the end, or E2 82
// followed by "a") gives a single U+FFFD. Zero bytes are ordinary characters here.

#include <cstddef>
#include <string>

namespace tavi::detail {

// The number of bytes 01..7F at the start of the zero-terminated text: the offset of its
// terminator when the text is ASCII throughout, otherwise of its first byte above 7F. The text is
// read in whole aligned blocks of 16 or 32 bytes, the last of which may extend past the terminator
// (never into another page), as the C library's string functions do.
std::size_t asciiPrefixLength(const char* text);

// The same with blocks of 16 bytes only, as asciiPrefixLength does on processors without AVX2.
std::size_t asciiPrefixLengthBy16(const char* text);

// Decodes size bytes into out, which must have room for size code units, as described above, and
// gives the number of code units written. The output is always well-formed UTF-16 and never has
// more code units than the input has bytes.
std::size_t utf16FromUtf8(const char* data, std::size_t size, char16_t* out);

// Appends the decoded bytes to out.
void appendUtf16FromUtf8(const char* data, std::size_t size, std::u16string& out);

} // namespace tavi::detail

#endif
