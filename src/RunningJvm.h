#ifndef VELMORA_BRIDGE_SRC_RUNNING_JVM_H
#define VELMORA_BRIDGE_SRC_RUNNING_JVM_H

// Whether the process runs a JVM, asked by every facade call until the class is bound, so that a
// thread attached to the JVM by someone else is told apart from its first call on, whatever other
// threads' attempts did before. The bridge does not link libjvm.so: it finds the invocation
// interface's JNI_GetCreatedJavaVMs in the process, as the host library does.
//
// Cost, on any thread: once the JVM has been seen, one acquire load. Before, once libjvm.so is
// loaded, a load and a call of JNI_GetCreatedJavaVMs (HotSpot reads a flag there, under no lock).
// Before libjvm.so is loaded, a load and dl_iterate_phdr stopped at its first object, which gives
// the count of libraries the process has loaded so far: only when that count has grown since the
// last look is the function looked up (dlsym, then dlopen with RTLD_NOLOAD for a libjvm.so loaded
// with RTLD_LOCAL), so a process that has loaded nothing new pays no symbol lookup. Nothing here
// takes a lock of the bridge, attaches a thread or waits for the JVM's creation; dl_iterate_phdr
// and dlsym take the dynamic loader's locks, as any lookup of a symbol does.
//
// Internal to the library (hidden visibility).

#include <jni.h>

namespace velmora_bridge::detail {

// The process's JVM once JNI_GetCreatedJavaVMs has reported it, or null while it reports none.
// Kept once found: a process runs one JVM in its life, and HotSpot's libjvm.so is never unloaded
// (the RTLD_NOLOAD handle, never closed, also pins it). Any thread; never attaches.
JavaVM* createdJavaVM() noexcept;

} // namespace velmora_bridge::detail

#endif
