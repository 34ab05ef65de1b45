#include "JavaText.h"

#include "Utf8FromUtf16.h"

#include <algorithm>

namespace velmora_bridge::delivery::detail {

void readJavaText(JNIEnv* env, jstring text, std::string& out) {
    const jsize length = env->GetStringLength(text);
    out.clear();
    // Exactly enough for ASCII; other text grows it as it goes.
    out.reserve(static_cast<std::size_t>(length));
    constexpr jsize kPiece = 1024;
    char16_t units[kPiece];
    for (jsize start = 0; start < length;) {
        jsize count = std::min(kPiece, length - start);
        env->GetStringRegion(text, start, count, reinterpret_cast<jchar*>(units));
        // A high surrogate that ends the piece is read again with the next one, where its partner
        // may be; only at the end of the text is it unpaired.
        if (start + count < length && common::isHighSurrogate(units[count - 1])) {
            --count;
        }
        common::appendUtf8FromUtf16(out, units, static_cast<std::size_t>(count));
        start += count;
    }
}

} // namespace velmora_bridge::delivery::detail
