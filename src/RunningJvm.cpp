#include "RunningJvm.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstddef>

namespace velmora_bridge::detail {
namespace {

using GetCreatedJavaVMs = jint (*)(JavaVM**, jsize, jsize*);

std::atomic<JavaVM*> s_javaVM{nullptr};
std::atomic<GetCreatedJavaVMs> s_getCreatedJavaVMs{nullptr};

// The dynamic loader's count of objects loaded, as it stood at the last lookup of the function;
// the loader's count starts above zero, so zero means "not looked yet".
std::atomic<unsigned long long> s_loadsAtLastLookup{0};

// Reads the count of loaded objects from the first object and stops the walk there.
int readLoadCount(dl_phdr_info* info, std::size_t size, void* count) {
    if (size < offsetof(dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds) {
        return -1;
    }
    *static_cast<unsigned long long*>(count) = info->dlpi_adds;
    return 1;
}

GetCreatedJavaVMs lookUpGetCreatedJavaVMs() {
    unsigned long long loads = 0;
    if (dl_iterate_phdr(&readLoadCount, &loads) == 1 &&
        loads == s_loadsAtLastLookup.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    void* symbol = dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs");
    if (symbol == nullptr) {
        // A libjvm.so loaded with RTLD_LOCAL; the handle is kept, which pins it.
        if (void* jvmLibrary = dlopen("libjvm.so", RTLD_NOLOAD | RTLD_LAZY)) {
            symbol = dlsym(jvmLibrary, "JNI_GetCreatedJavaVMs");
        }
    }
    const auto function = reinterpret_cast<GetCreatedJavaVMs>(symbol);
    if (function != nullptr) {
        s_getCreatedJavaVMs.store(function, std::memory_order_release);
    } else {
        // Recorded only once this lookup has failed, so that a call that meets another thread's
        // lookup under way looks for itself rather than taking the function for missing. The
        // count was read before the lookup: a library loaded meanwhile is looked at by the next
        // call.
        s_loadsAtLastLookup.store(loads, std::memory_order_relaxed);
    }
    return function;
}

JavaVM* reportedJavaVM(GetCreatedJavaVMs getCreatedJavaVMs) {
    JavaVM* vm = nullptr;
    jsize count = 0;
    if (getCreatedJavaVMs(&vm, 1, &count) != JNI_OK || count < 1) {
        return nullptr;
    }
    return vm;
}

} // namespace

JavaVM* createdJavaVM() noexcept {
    if (JavaVM* vm = s_javaVM.load(std::memory_order_acquire)) {
        return vm;
    }
    GetCreatedJavaVMs getCreatedJavaVMs = s_getCreatedJavaVMs.load(std::memory_order_acquire);
    if (getCreatedJavaVMs == nullptr) {
        getCreatedJavaVMs = lookUpGetCreatedJavaVMs();
        if (getCreatedJavaVMs == nullptr) {
            return nullptr;
        }
    }
    JavaVM* vm = reportedJavaVM(getCreatedJavaVMs);
    if (vm != nullptr) {
        s_javaVM.store(vm, std::memory_order_release);
    }
    return vm;
}

} // namespace velmora_bridge::detail
