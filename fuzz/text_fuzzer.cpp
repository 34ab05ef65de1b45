// Cleans texts taken from the input with both overloads of
// JavaInterfaceToWeb::replaceNewLineAndBackSlash and checks them against a model: the length stays,
// every line feed becomes a space, every backslash a slash, and every other byte or code unit
// (carriage returns, zeros and surrogates included) stays as it was.

#include <velmora_bridge/JavaInterfaceToWeb.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <type_traits>

namespace {

using velmora_bridge::JavaInterfaceToWeb;

template <typename Text> void printUnits(const char* label, const Text& text) {
    using Unit = std::make_unsigned_t<typename Text::value_type>;
    std::fprintf(stderr, "%s (%zu units):", label, text.size());
    for (const auto unit : text) {
        std::fprintf(stderr, " %x", static_cast<unsigned>(static_cast<Unit>(unit)));
    }
    std::fprintf(stderr, "\n");
}

template <typename Text> void fail(const char* what, const Text& before, const Text& after) {
    std::fprintf(stderr, "text check failed: %s\n", what);
    printUnits("before", before);
    printUnits("after", after);
    std::abort();
}

template <typename Text> Text expectedCleaning(const Text& text) {
    Text expected;
    for (const auto unit : text) {
        if (unit == '\n') {
            expected.push_back(' ');
        } else if (unit == '\\') {
            expected.push_back('/');
        } else {
            expected.push_back(unit);
        }
    }
    return expected;
}

template <typename Text> Text clean(const Text& text) {
    Text cleaned = text;
    JavaInterfaceToWeb::replaceNewLineAndBackSlash(cleaned);
    if (cleaned.size() != text.size()) {
        fail("the length stays", text, cleaned);
    }
    if (cleaned != expectedCleaning(text)) {
        fail("only line feeds and backslashes change", text, cleaned);
    }
    return cleaned;
}

// Code units that a cleaning working on the wrong width or on the wrong values would confuse with
// a line feed or a backslash: their neighbours, units whose low or high byte is one of them, and
// the edges of the surrogate ranges.
const char16_t interestingUnits[] = {
    u'\n',  u'\\',  u'\r',  u'\0',  u' ',   u'/',   u'\x0b', u'[',   u']',   0x010A, 0x0A00, 0x0A0A,
    0x015C, 0x5C00, 0x5C5C, 0xFF0A, 0xFF3C, 0xD800, 0xDBFF,  0xDC00, 0xDFFF, 0xFFFD, 0xFFFF,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The narrow overload on the input's bytes as they are.
    const std::string narrow(reinterpret_cast<const char*>(data), size);
    const std::string cleanedNarrow = clean(narrow);

    // The UTF-16 overload on the same bytes widened unit for unit must give the same result unit
    // for unit.
    const std::u16string widened(narrow.begin(), narrow.end());
    const std::u16string cleanedWidened = clean(widened);
    if (cleanedWidened != std::u16string(cleanedNarrow.begin(), cleanedNarrow.end())) {
        fail("both overloads agree unit for unit", widened, cleanedWidened);
    }

    // The UTF-16 overload on units built from the input: each byte either picks one of the units
    // above or, with the next byte, makes any unit.
    FuzzedDataProvider input(data, size);
    std::u16string units;
    while (input.remaining_bytes() > 0) {
        const auto selector = input.ConsumeIntegral<std::uint8_t>();
        if (selector < 0x80) {
            units.push_back(interestingUnits[selector % std::size(interestingUnits)]);
        } else {
            units.push_back(static_cast<char16_t>(input.ConsumeIntegral<std::uint16_t>()));
        }
    }
    clean(units);
    return 0;
}
