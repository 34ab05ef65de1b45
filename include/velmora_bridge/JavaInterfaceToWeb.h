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
// Threads: publish may be called on any number of threads at once, alongside everything else.
// subscribe and unsubscribe are serialised with each other by one lock of the facade, held from
// the registry lookup to the registry change; the lock is re-entrant, so Java code that calls back
// into them on the same thread does not deadlock. Code that changes the MessageHandlerRegistry
// directly must still not overlap them, nor any other use of the registry.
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
    // MessageHandlerRegistry. A channel that already has a non-null handler is left as it is, and
    // Java is not called. If the Java subscribe raises an exception, nothing is recorded and the
    // exception is left pending for the caller's Java frames. A null handler is subscribed and
    // recorded like any other, but the channel still counts as not subscribed.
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
