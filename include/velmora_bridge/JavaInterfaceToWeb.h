#ifndef VELMORA_BRIDGE_JAVA_INTERFACE_TO_WEB_H
#define VELMORA_BRIDGE_JAVA_INTERFACE_TO_WEB_H

#include <velmora_bridge/Export.h>
#include <velmora_bridge/MessageHandler.h>

#include <string>

namespace velmora_bridge {

// The door to the Java publish/subscribe service.
//
// Each of publish, subscribe and unsubscribe runs on the caller's thread and makes at most one call
// of the Java service, through the host's Java-interface library; the first of them in the process
// binds the Java class (and calls its initialize once). None reports a result: without Java (no
// JVM, class or method) a call does nothing more, and Java exceptions are handled as each call
// says. Exceptions of the host library, of memory allocation and of the standard library pass to
// the caller unchanged.
//
// A Java exception that is pending when a call starts (the caller's own) is set aside for the
// call, which works as if none were pending, and is pending again, unchanged, when it returns.
//
// Threads: every call may come on any thread, attached to the JVM or not, and re-entrantly from
// Java code that the service runs inside a call. Once the class is bound, no call holds a lock of
// the bridge while it is inside Java: calls never wait for each other there, so the service may
// take locks of its own and call back into the facade from its threads. A subscribe or unsubscribe
// of a channel whose subscribe or unsubscribe is already under way (on another thread, or further
// out on the same one) returns at once without calling Java. The first call binds the class:
// calls on other threads wait for that; a call made from inside the service's initialize on the
// binding thread does nothing.
//
// Process exit: the bridge releases the class reference at exit or unload only when no call is
// inside it then; otherwise it leaves everything as it is and never waits. Calls that start after
// that release do nothing.
//
// What the bridge cannot promise, and is left to the caller:
//  - Threads that are inside a call when DestroyJavaVM runs stay blocked in the JVM, as the JVM
//    arranges for every attached daemon thread; they return only if the process goes on.
//  - A service initialize that waits for another Java thread which itself calls the facade
//    deadlocks: that thread waits for the binding that initialize is building.
//  - Code that changes the MessageHandlerRegistry directly (addChannelHandler,
//    removeChannelHandler, init) is not serialised with the facade; lookups beside the facade use
//    MessageHandlerRegistry::copyChannelHandler.
//  - A handler found by a lookup may still be called after unsubscribe has returned: it must
//    outlive every delivery that may have copied it.
//  - Unloading the library while a call is inside it.
class VELMORA_BRIDGE_EXPORT JavaInterfaceToWeb {
public:
    JavaInterfaceToWeb() = delete;

    // Hands channel, message and extra to the Java publish, in this order, each cut before its
    // first zero byte. The narrow texts are read as UTF-8. A Java exception is cleared and dropped.
    static void publish(const std::string& channel, const std::string& message,
                        const std::string& extra);

    // As above, with the message given as UTF-16 code units, cut before its first U+0000.
    static void publish(const std::string& channel, const std::u16string& message,
                        const std::string& extra);

    // Subscribes the handler to the channel on the Java side and records it, with the flag, in the
    // MessageHandlerRegistry: the handler is recorded exactly when Java's subscribe ran without
    // raising. A channel that already has a non-null handler, or whose subscribe or unsubscribe is
    // under way, is left as it is, and Java is not called. The channel's entry is made (with a null
    // handler) before Java is called and removed again if the call does not succeed, so recording
    // cannot fail for lack of memory after Java has been told. If the Java subscribe raises an
    // exception (or its string cannot be made), nothing is recorded and the exception is left
    // pending for the caller's Java frames; when the caller's own exception was pending at the
    // start, that one is pending afterwards with subscribe's attached to it as a suppressed
    // exception (Throwable.addSuppressed). A null handler is subscribed and recorded like any
    // other, but the channel still counts as not subscribed.
    static void subscribe(const std::string& channel, MessageHandler* handler,
                          bool subscriptionFlag);

    // Unsubscribes the channel's handler on the Java side, passing the flag recorded with it, and
    // removes its entry from the registry, also when the Java call raises (that exception is
    // cleared and dropped). A channel without a non-null handler is left as it is, and Java is not
    // called.
    static void unsubscribe(const std::string& channel);

    // In place over the whole text (embedded zeros included): every line feed becomes a space, then
    // every backslash a slash. Nothing else changes; the length stays. No Java call.
    static void replaceNewLineAndBackSlash(std::string& text);

    // The same over UTF-16 code units.
    static void replaceNewLineAndBackSlash(std::u16string& text);
};

} // namespace velmora_bridge

#endif
