// Text of the recorded calls: UTF-8 from the UTF-16 units Java received, and the lines of failure
// messages.

#include <velmora_bridge/testing/ServiceKit.h>

#include "JniTestSupport.h"

namespace velmora_bridge::testkit {
namespace {

// True for the first half of a surrogate pair, which carries the upper ten bits of a code point
// above 0xFFFF.
bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// True for the second half, which carries the lower ten bits; the two ranges do not overlap, so a
// unit is at most one of the two.
bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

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

// The units in double quotes, written so that a failure message shows exactly what Java received.
std::string quotedUnits(const std::u16string& units) {
    return "\"" + test_support::describeUnits(units) + "\"";
}

} // namespace

// Gives standard UTF-8, unlike modifiedUtf8: a pair becomes one four-byte sequence and a zero unit
// one zero byte.
std::string utf8FromUtf16(const std::u16string& units) {
    std::string out;
    // A lower bound, since a unit alone yields one to three bytes and a pair four; the string may
    // still grow.
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            // Ten bits from each half, above the offset 0x10000: D83D DE00 gives 0x10000 + 0xF400
            // + 0x200 = 0x1F600.
            const char32_t code =
                0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            appendUtf8(out, code);
            // The low half is used up here; without this step the next turn would take it for a
            // lone surrogate.
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            // A lone surrogate has no UTF-8 form, so the replacement character stands for it.
            // Different lone surrogates therefore look alike here; quotedUnits keeps them apart.
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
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

// Writes a call much as source code would show it, for example: subscribe("news", true) on thread
// "worker" (native).
std::string describeCall(const ServiceCall& call) {
    std::string text = std::string(serviceMethodName(call.method)) + "(";
    switch (call.method) {
    case ServiceMethod::initialize:
        break;
    case ServiceMethod::publish:
        text += quotedUnits(call.channel) + ", " + quotedUnits(call.message) + ", " +
                quotedUnits(call.extra);
        break;
    case ServiceMethod::subscribe:
    case ServiceMethod::unsubscribe:
        text += quotedUnits(call.channel) + (call.subscriptionFlag ? ", true" : ", false");
        break;
    }
    text += ")";
    // The string fields cannot express null, so this flag is what tells a null argument from an
    // empty text. It does not say which argument was null.
    if (call.nullArgument) {
        text += " with a null argument";
    }
    return text + " on thread \"" + call.thread.name + "\" (" +
           (call.thread.startedByJava ? "started by Java" : "native") + ")";
}

// Numbers the calls from 1 in the order of the vector, one line each.
std::string describeCalls(const std::vector<ServiceCall>& calls) {
    if (calls.empty()) {
        return "  (nothing)\n";
    }
    std::string text;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        text += "  " + std::to_string(i + 1) + ". " + describeCall(calls[i]) + "\n";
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
