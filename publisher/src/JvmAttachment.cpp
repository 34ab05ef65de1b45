#include "JvmAttachment.h"

#include <dlfcn.h>

#include <atomic>

namespace velmora_bridge::publisher::detail {
namespace {

using GetCreatedJavaVMs = jint (*)(JavaVM**, jsize, jsize*);

constexpr jint kJniVersion = JNI_VERSION_1_8;
constexpr std::chrono::milliseconds kLookInterval{10};

std::atomic<GetCreatedJavaVMs> s_getCreatedJavaVMs{nullptr};

GetCreatedJavaVMs getCreatedJavaVMs() {
    GetCreatedJavaVMs function = s_getCreatedJavaVMs.load(std::memory_order_acquire);
    if (function != nullptr) {
        return function;
    }
    void* symbol = dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs");
    if (symbol == nullptr) {
        // A libjvm.so loaded with RTLD_LOCAL; the handle is kept, which pins it.
        if (void* jvmLibrary = dlopen("libjvm.so", RTLD_NOLOAD | RTLD_LAZY)) {
            symbol = dlsym(jvmLibrary, "JNI_GetCreatedJavaVMs");
        }
    }
    function = reinterpret_cast<GetCreatedJavaVMs>(symbol);
    if (function != nullptr) {
        s_getCreatedJavaVMs.store(function, std::memory_order_release);
    }
    return function;
}

// The JVM that runs now, or null before it is created and after DestroyJavaVM.
JavaVM* runningJavaVM() {
    const GetCreatedJavaVMs function = getCreatedJavaVMs();
    if (function == nullptr) {
        return nullptr;
    }
    JavaVM* vm = nullptr;
    jsize count = 0;
    if (function(&vm, 1, &count) != JNI_OK || count < 1) {
        return nullptr;
    }
    return vm;
}

JNIEnv* attachedEnv(JavaVM* vm) {
    void* env = nullptr;
    if (vm->GetEnv(&env, kJniVersion) != JNI_OK) {
        return nullptr;
    }
    return static_cast<JNIEnv*>(env);
}

} // namespace

void JvmAttachment::attachIfPossible() noexcept {
    if (m_attachedTo != nullptr && attachedEnv(m_attachedTo) != nullptr) {
        return;
    }
    // Until libjvm.so is found, the symbol is looked up at most once per interval; once it is
    // found, asking it whether a JVM runs costs no more than a flag's read, and is done for every
    // message, so that the first message after the JVM's creation already finds it.
    if (s_getCreatedJavaVMs.load(std::memory_order_acquire) == nullptr) {
        const auto now = std::chrono::steady_clock::now();
        if (now < m_nextLook) {
            return;
        }
        m_nextLook = now + kLookInterval;
    }
    JavaVM* vm = runningJavaVM();
    m_attachedTo = nullptr;
    if (vm == nullptr) {
        return;
    }
    if (attachedEnv(vm) != nullptr) {
        // Attached by the facade under its own name: detached here and attached again under the
        // publisher's (the host library finds out at its next guard and leaves it attached).
        vm->DetachCurrentThread();
    }
    JavaVMAttachArgs arguments{};
    arguments.version = kJniVersion;
    arguments.name = const_cast<char*>(m_threadName.c_str());
    arguments.group = nullptr;
    void* env = nullptr;
    if (vm->AttachCurrentThreadAsDaemon(&env, &arguments) == JNI_OK && env != nullptr) {
        m_attachedTo = vm;
    }
}

void JvmAttachment::clearLeftException() noexcept {
    if (m_attachedTo == nullptr) {
        return;
    }
    if (JNIEnv* env = attachedEnv(m_attachedTo); env != nullptr && env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
}

void JvmAttachment::detach() noexcept {
    JavaVM* vm = m_attachedTo;
    m_attachedTo = nullptr;
    if (vm != nullptr && runningJavaVM() == vm && attachedEnv(vm) != nullptr) {
        vm->DetachCurrentThread();
    }
    // A lookup of the JVM's entry point that failed (this object's, or the facade's and the host
    // library's on this thread, while no JVM runs) leaves glibc's record of the error allocated
    // for the thread until the thread has ended, which comes after a stop has seen it end: at the
    // process's exit a leak checker may find it then. The second dlerror() frees it.
    dlerror();
    dlerror();
}

} // namespace velmora_bridge::publisher::detail
