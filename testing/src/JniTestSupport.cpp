#include "JniTestSupport.h"

#include <cstdio>

namespace velmora_bridge::test_support {

LocalFrame::LocalFrame(JNIEnv* env, jint capacity) : m_env(env) {
    if (m_env->PushLocalFrame(capacity) != JNI_OK) {
        // The JVM is out of memory; its OutOfMemoryError says nothing more than this.
        m_env->ExceptionClear();
        throw JavaError("PushLocalFrame failed");
    }
}

LocalFrame::~LocalFrame() {
    m_env->PopLocalFrame(nullptr);
}

JavaVM* createCheckedJvm(const std::vector<std::string>& options) {
    std::vector<std::string> texts = {"-Xcheck:jni"};
    texts.insert(texts.end(), options.begin(), options.end());
    return createJvmWithOptions(texts);
}

JavaVM* createJvmWithOptions(const std::vector<std::string>& options) {
    // Native access allowed up front: newer JDKs warn about it otherwise, and the warning would be
    // taken for a JNI warning. JavaVMOption takes the texts as char*.
    std::vector<std::string> texts = {"--enable-native-access=ALL-UNNAMED"};
    texts.insert(texts.end(), options.begin(), options.end());
    std::vector<JavaVMOption> jvmOptions;
    for (std::string& text : texts) {
        jvmOptions.push_back(JavaVMOption{text.data(), nullptr});
    }
    JavaVMInitArgs arguments{};
    arguments.version = JNI_VERSION_1_8;
    arguments.nOptions = static_cast<jint>(jvmOptions.size());
    arguments.options = jvmOptions.data();
    arguments.ignoreUnrecognized = JNI_FALSE;

    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    const jint result = JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &arguments);
    if (result != JNI_OK) {
        throw std::runtime_error("JNI_CreateJavaVM failed with " + std::to_string(result));
    }
    return vm;
}

JNIEnv* attachedEnv() {
    JavaVM* vm = nullptr;
    jsize count = 0;
    if (JNI_GetCreatedJavaVMs(&vm, 1, &count) != JNI_OK || count == 0) {
        throw std::runtime_error("no JVM in the process");
    }
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10) != JNI_OK) {
        throw std::runtime_error("the calling thread is not attached to the JVM");
    }
    return env;
}

std::optional<std::string> takePendingException(JNIEnv* env) {
    if (!env->ExceptionCheck()) {
        return std::nullopt;
    }
    // A local frame may be pushed while an exception is pending; the throwable lives in it.
    LocalFrame frame(env);
    jthrowable throwable = env->ExceptionOccurred();
    env->ExceptionClear();
    jclass clazz = env->GetObjectClass(throwable);
    jmethodID toString = env->GetMethodID(clazz, "toString", "()Ljava/lang/String;");
    std::string text = "<toString failed>";
    if (toString != nullptr) {
        auto javaText = static_cast<jstring>(env->CallObjectMethod(throwable, toString));
        if (!env->ExceptionCheck()) {
            text = modifiedUtf8(env, javaText);
        }
    }
    env->ExceptionClear();
    return text;
}

std::u16string javaStringUnits(JNIEnv* env, jstring text) {
    const jsize length = env->GetStringLength(text);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(units.data()));
    if (auto pending = takePendingException(env)) {
        throw JavaError("GetStringRegion: " + *pending);
    }
    return units;
}

std::string modifiedUtf8(JNIEnv* env, jstring text) {
    if (text == nullptr) {
        return "null";
    }
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (chars == nullptr) {
        env->ExceptionClear();
        return "<no characters>";
    }
    std::string result(chars);
    env->ReleaseStringUTFChars(text, chars);
    return result;
}

std::string describeUnits(const std::u16string& units) {
    std::string text;
    for (char16_t unit : units) {
        if (unit >= 0x20 && unit < 0x7F && unit != u'\\' && unit != u'"') {
            text.push_back(static_cast<char>(unit));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
            text += escape;
        }
    }
    return text;
}

} // namespace velmora_bridge::test_support
