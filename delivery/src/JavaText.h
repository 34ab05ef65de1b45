#ifndef VELMORA_BRIDGE_DELIVERY_SRC_JAVA_TEXT_H
#define VELMORA_BRIDGE_DELIVERY_SRC_JAVA_TEXT_H

// A Java string read as standard UTF-8 (common/Utf8FromUtf16.h): every supplementary character as
// its 4 bytes, an unpaired surrogate as U+FFFD, U+0000 as a zero byte. GetStringUTFChars would
// give modified UTF-8 instead, which differs in all three.
//
// The units are copied out with GetStringRegion a piece at a time into a buffer on the stack: no
// critical region that would hold the garbage collector off while a long text is converted, no
// pinned or copied array in the JVM, and no JNI call that can fail for lack of memory. Internal
// to the library; the delivery benchmark's hand-written baseline compiles it too.

#include <jni.h>

#include <string>

namespace velmora_bridge::delivery::detail {

// Replaces `out` with the UTF-8 of `text`, which is not null, on a thread with no Java exception
// pending. Throws std::bad_alloc (or std::length_error) when the text does not fit in memory.
void readJavaText(JNIEnv* env, jstring text, std::string& out);

} // namespace velmora_bridge::delivery::detail

#endif
