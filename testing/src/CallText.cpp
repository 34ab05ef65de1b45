// Text of the recorded calls: UTF-8 from the UTF-16 units Java received and UTF-16 from UTF-8 as
// the bridge makes it, and the lines of failure messages.

#include <velmora_bridge/testing/ServiceKit.h>

#include "Utf8FromUtf16.h"

#include <algorithm>
#include <cstdio>

namespace velmora_bridge::testkit {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

using common::isHighSurrogate;
using common::isLowSurrogate;

// Picks the UTF-8 length by the size of the code: one byte below 0x80, then two, three or four. It
// does not check its input, so the caller must keep surrogates and codes above 0x10FFFF out. For
// 0x20AC the three-byte branch gives E2 82 AC.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

void appendCode(std::u16string& out, char32_t code) {
    if (code >= 0x10000) {
        out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(code));
    }
}

// Whether a character shows as itself where a test's output is read: not a control character,
// not a space other than U+0020, not one of the characters that print as nothing or change how
// the text around them is shown (format characters, variation selectors, private use,
// noncharacters). Printable ASCII is the common case; the rest is a list of ranges.
bool showsAsItself(char32_t code) {
    if (code >= 0x20 && code < 0x7F) {
        return true;
    }
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kHidden[] = {
        {0x0000, 0x001F}, {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
        {0x061C, 0x061C}, {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
        {0x180B, 0x180F}, {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
        {0x3000, 0x3000}, {0x3164, 0x3164},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},
        {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
        {0xFFF0, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    for (const Range& range : kHidden) {
        if (code >= range.first && code <= range.last) {
            return false;
        }
    }
    // The last two code points of every plane are noncharacters.
    return (code & 0xFFFE) != 0xFFFE;
}

bool isHexDigit(char16_t unit) {
    return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') ||
           (unit >= u'A' && unit <= u'F');
}

std::string hexEscape(const char* format, unsigned value) {
    char escape[16];
    std::snprintf(escape, sizeof escape, format, value);
    return escape;
}

} // namespace

std::u16string utf16FromUtf8(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // The well-formed sequences: the lead byte says how many bytes follow and the range of
        // the second (which rules out overlong forms, surrogates and values above U+10FFFF); the
        // others are 80..BF. A lead that begins none of them, or a run cut short, gives one
        // U+FFFD for the bytes taken so far (the maximal subpart), and decoding goes on at the
        // byte that broke it.
        int following = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            following = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            following = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            following = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        char32_t code = lead & (following == 1 ? 0x1F : following == 2 ? 0x0F : 0x07);
        std::size_t taken = 1;
        for (int k = 0; k < following; ++k) {
            if (i + taken >= size) {
                break;
            }
            const unsigned char next = bytes[i + taken];
            const bool fits = k == 0 ? next >= low && next <= high : isContinuation(next);
            if (!fits) {
                break;
            }
            code = (code << 6) | (next & 0x3F);
            ++taken;
        }
        if (following == 0 || taken != static_cast<std::size_t>(following) + 1) {
            out.push_back(kReplacement);
        } else {
            appendCode(out, code);
        }
        i += taken;
    }
    return out;
}

std::string quotedText(const std::u16string& units) {
    std::string text = "\"";
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        char32_t code = unit;
        std::size_t length = 1;
        if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            code =
                0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            length = 2;
        }
        if (length == 1 && (isHighSurrogate(unit) || isLowSurrogate(unit))) {
            // A lone surrogate has no character to show: the unit's hexadecimal escape, which a
            // following hex digit would lengthen unless the literal is closed before it.
            text += hexEscape("\\x%04X", unit);
            if (i + 1 < units.size() && isHexDigit(units[i + 1])) {
                text += "\" \"";
            }
            continue;
        }
        switch (code) {
        case u'"':
            text += "\\\"";
            break;
        case u'\\':
            text += "\\\\";
            break;
        case u'\n':
            text += "\\n";
            break;
        case u'\r':
            text += "\\r";
            break;
        case u'\t':
            text += "\\t";
            break;
        default:
            if (showsAsItself(code)) {
                appendUtf8(text, code);
            } else if (code < 0x10000) {
                text += hexEscape("\\u%04X", static_cast<unsigned>(code));
            } else {
                text += hexEscape("\\U%08X", static_cast<unsigned>(code));
            }
        }
        i += length - 1;
    }
    return text + "\"";
}

std::string utf8FromUtf16(const std::u16string& units) {
    std::string out;
    out.reserve(units.size());
    common::appendUtf8FromUtf16(out, units.data(), units.size());
    return out;
}

std::string ServiceCall::channelUtf8() const {
    return utf8FromUtf16(channel);
}

std::string ServiceCall::messageUtf8() const {
    return utf8FromUtf16(message);
}

std::string ServiceCall::extraUtf8() const {
    return utf8FromUtf16(extra);
}

const char* serviceMethodName(ServiceMethod method) noexcept {
    switch (method) {
    case ServiceMethod::initialize:
        return "initialize";
    case ServiceMethod::publish:
        return "publish";
    case ServiceMethod::subscribe:
        return "subscribe";
    case ServiceMethod::unsubscribe:
        return "unsubscribe";
    }
    // Reached only by a value outside the enumerators; with no default case above, a compiler can
    // warn about an enumerator that was left out.
    return "unknown";
}

std::string describeCall(const ServiceCall& call) {
    std::string text = std::string(serviceMethodName(call.method)) + "(";
    switch (call.method) {
    case ServiceMethod::initialize:
        break;
    case ServiceMethod::publish:
        text += quotedText(call.channel) + ", " + quotedText(call.message) + ", " +
                quotedText(call.extra);
        break;
    case ServiceMethod::subscribe:
    case ServiceMethod::unsubscribe:
        text += quotedText(call.channel) + (call.subscriptionFlag ? ", true" : ", false");
        break;
    }
    text += ")";
    if (call.nullArgument) {
        text += " with a null argument";
    }
    return text + " on thread \"" + call.thread.name + "\" (" +
           (call.thread.startedByJava ? "started by Java" : "native") + ")";
}

std::string describeCalls(const std::vector<ServiceCall>& calls) {
    if (calls.empty()) {
        return "  (nothing)\n";
    }
    auto line = [&calls](std::size_t i) {
        return "  " + std::to_string(i + 1) + ". " + describeCall(calls[i]) + "\n";
    };
    std::string text;
    if (calls.size() <= kListedCallsAtStart + kListedCallsAtEnd) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            text += line(i);
        }
        return text;
    }
    for (std::size_t i = 0; i < kListedCallsAtStart; ++i) {
        text += line(i);
    }
    const std::size_t end = calls.size() - kListedCallsAtEnd;
    text += "  ... " + std::to_string(end - kListedCallsAtStart) + " calls left out (" +
            std::to_string(kListedCallsAtStart + 1) + " to " + std::to_string(end) + ") ...\n";
    for (std::size_t i = end; i < calls.size(); ++i) {
        text += line(i);
    }
    return text;
}

std::string describeLeftBehind(const LeftBehind& left) {
    if (left.empty()) {
        return {};
    }
    std::string text = "velmora_bridge test kit: the test left behind what the next test would "
                       "meet:\n";
    if (left.deliveriesRunning != 0) {
        text += "  " + std::to_string(left.deliveriesRunning) +
                " delivery thread(s) of deliver() still running, whose handler had outlived the "
                "delivery's timeout\n    (wait for what the handler does before the test ends; " +
                (left.deliveriesStillRunning == 0
                     ? std::string("the kit waited for them to end)\n")
                     : std::to_string(left.deliveriesStillRunning) + " had still not ended after " +
                           std::to_string(kDefaultWait.count()) +
                           " ms, and their calls may reach the next test)\n");
    }
    if (left.pendingException) {
        text += "  a Java exception pending on its thread: " + *left.pendingException +
                "\n    (a subscribe that Java refused leaves the service's exception pending for "
                "its caller; where the test expects that, take it with takePendingException(); "
                "the kit has taken it)\n";
    }
    for (const std::string& channel : left.channels) {
        const bool undone =
            std::find(left.channelsNotUnsubscribed.begin(), left.channelsNotUnsubscribed.end(),
                      channel) == left.channelsNotUnsubscribed.end();
        text += "  the channel " + quotedText(utf16FromUtf8(channel)) +
                " subscribed in Java\n    (unsubscribe it before the test ends; " +
                (undone ? "the kit has unsubscribed it through the bridge)\n"
                        : "the bridge held no handler to unsubscribe, so the kit only struck it "
                          "from the recording)\n");
    }
    return text;
}

std::string describeStatusChanges(const StatusChanges& changes) {
    std::string text = std::string("  binding: ") + bindingStateName(changes.binding) + "\n";
    for (std::size_t operation = 0; operation < kCountedOperations; ++operation) {
        std::string counts;
        for (const OperationCountField& field : kOperationCountFields) {
            // The table's entry holds a pointer to member, so one loop reads each count of the
            // operation under its printed name.
            const std::uint64_t count = changes.operations[operation].*field.count;
            if (count != 0) {
                counts += (counts.empty() ? "" : ", ") + std::string(field.name) + " " +
                          std::to_string(count);
            }
        }
        // An operation whose counts are all zero gets no line.
        if (!counts.empty()) {
            // The array index doubles as the enumerator's value, so the array must stay in the
            // enumeration's order.
            text += std::string("  ") +
                    bridgeOperationName(static_cast<BridgeOperation>(operation)) + ": " + counts +
                    "\n";
        }
    }
    // The last exception is read only when at least one was cleared in these changes.
    if (changes.clearedExceptions != 0) {
        text += "  cleared Java exceptions: " + std::to_string(changes.clearedExceptions) +
                ", the last in " + bridgeOperationName(changes.lastClearedException.operation) +
                ": " + changes.lastClearedException.text + "\n";
    }
    return text;
}

} // namespace velmora_bridge::testkit
