#ifndef VELMORA_BRIDGE_PUBLISHER_SRC_JVM_ATTACHMENT_H
#define VELMORA_BRIDGE_PUBLISHER_SRC_JVM_ATTACHMENT_H

// The publisher's thread attached to the process's JVM under the publisher's own thread name, so
// that the facade's calls on it find the thread attached and the JVM shows it by that name rather
// than by the facade's name for threads it attaches itself.
//
// The library does not link libjvm.so: it finds JNI_GetCreatedJavaVMs in the process, as the host
// library does, looking the symbol up at most once every 10 ms until libjvm.so is loaded, so that
// messages handed over before then (which the facade counts as noEnvironment) cost no symbol
// lookup each; once the symbol is found, every message asks it whether a JVM runs. Once attached,
// the thread stays attached until it ends; it is then detached only while the JVM still runs (after
// DestroyJavaVM there is nothing to detach, and touching the JVM could hang).
//
// Used on the publisher's thread only. Internal to the library (hidden visibility).

#include <jni.h>

#include <chrono>
#include <string>

namespace velmora_bridge::publisher::detail {

class JvmAttachment {
public:
    explicit JvmAttachment(std::string threadName) : m_threadName(std::move(threadName)) {}
    ~JvmAttachment() { detach(); }

    JvmAttachment(const JvmAttachment&) = delete;
    JvmAttachment& operator=(const JvmAttachment&) = delete;

    // Attaches the thread under its name when a JVM runs and the thread is not attached by this
    // object; a thread that the facade attached under its own name meanwhile is attached again
    // under the publisher's. Called before each facade call.
    void attachIfPossible() noexcept;

    // After a facade call: a Java exception left pending on the thread (the facade clears those of
    // its calls, so none should be) is described and cleared, as no Java frame of this thread
    // would ever see it.
    void clearLeftException() noexcept;

    // Detaches the thread if this object attached it and the JVM still runs, and frees what the
    // thread's failed lookups of the JVM left allocated. Called as the thread ends.
    void detach() noexcept;

private:
    std::string m_threadName;
    JavaVM* m_attachedTo = nullptr;
    std::chrono::steady_clock::time_point m_nextLook{};
};

} // namespace velmora_bridge::publisher::detail

#endif
