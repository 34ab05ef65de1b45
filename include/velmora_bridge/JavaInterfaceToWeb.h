#ifndef VELMORA_BRIDGE_JAVA_INTERFACE_TO_WEB_H
#define VELMORA_BRIDGE_JAVA_INTERFACE_TO_WEB_H

#include <velmora_bridge/Export.h>
#include <velmora_bridge/MessageHandler.h>

#include <string>

namespace velmora_bridge {

// The door to the Java publish/subscribe service.
//
// Each of publish, subscribe and unsubscribe runs on the caller's thread and makes at most one call
// of the Java service, through the host's Java-interface library. None reports a result: a call
// that cannot reach Java does nothing more, and Java exceptions are handled as each call says.
// What the bridge did is counted and can be read at any time with readBridgeStatus
// (BridgeStatus.h). Exceptions of the host library, of memory allocation and of the standard
// library pass to the caller unchanged.
//
// Binding the class. The first call that finds the JVM and the class binds the class (a global
// reference and the method IDs) and calls the service's initialize once; from then on every call
// uses that binding. A call that finds no JVM, gets no JNI environment (a thread that the JVM will
// not attach, such as one with a very small stack) or finds no class does nothing, binds nothing,
// and the bridge tries again later:
//  - A call on a thread attached to the JVM by someone else (a Java thread, the thread running a
//    library's JNI_OnLoad, a thread the application attached) tries at once, every time, so a call
//    made on a thread whose class loader sees the service class reaches Java, whatever calls came
//    before it. The bridge tells such threads apart once an attempt has seen the JVM: in the
//    10 ms after an attempt that found no JVM at all, every call is dropped. Creating a JVM takes
//    longer than that, so a host that calls before it creates its JVM and again afterwards loses
//    nothing but the calls made before.
//  - Any other thread makes at most one attempt per interval: 10 ms after an attempt that found no
//    JVM or could not attach its thread, 500 ms after one that found no class. Calls between two
//    attempts return at once and do nothing (counted as betweenAttempts): they read an atomic and
//    the clock, and, once the bridge has seen the JVM, ask it whether the thread is attached; no
//    lock, no attaching, no library lookup. A call on such a thread while another thread's attempt
//    is under way waits for that attempt.
//  - A thread that the JVM has not started sees only the system class loader. A host whose service
//    class is on an application class loader (a plugin's loader) must make its first call from
//    code that loader defined: a native method of one of its classes, or its library's JNI_OnLoad.
//    Native threads' calls before that are dropped; after it they work.
//
// A Java exception that is pending when a call starts (the caller's own) is set aside for the
// call, which works as if none were pending, and is pending again, unchanged, when it returns.
//
// Threads: every call may come on any thread, attached to the JVM or not, and re-entrantly from
// Java code that the service runs inside a call. Once the class is bound, no call holds a lock of
// the bridge while it is inside Java: calls never wait for each other there, so the service may
// take locks of its own and call back into the facade from its threads. A subscribe of a channel
// whose subscribe or unsubscribe is already under way (on another thread, or further out on the
// same one) returns at once without calling Java; so does an unsubscribe of such a channel, whose
// handler the call under way has then already hidden from lookups. Calls on other threads wait
// while the class is being bound; a call made from inside the service's initialize on the binding
// thread does nothing.
//
// The handler contract: once unsubscribe(channel) has returned, no lookup that starts afterwards
// (MessageHandlerRegistry::copyChannelHandler, or the facade's own) finds the handler the channel
// had when the call started, except when the call could not reach Java (no environment, no
// binding, or the channel's Java string could not be made: then nothing changed), and except that
// a subscribe of the channel that was already under way when the unsubscribe started may still
// record its own handler afterwards. So a host may unsubscribe, wait for the deliveries that had
// already looked the handler up, and then delete it.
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
//  - Virtual threads: while the class is being bound, a facade call on a virtual thread waits in
//    native code and so pins its carrier thread; an initialize that waits for work which needs a
//    carrier then hangs the process once every carrier is pinned. Make the first facade call on a
//    platform thread, and let it return before virtual threads call the facade.
//  - A child made with fork() must not call the bridge: a lock of the registry or of the JVM may
//    have been held by another thread of the parent at the fork.
//  - Code that changes the MessageHandlerRegistry directly (addChannelHandler,
//    removeChannelHandler, init) is not serialised with the facade; lookups beside the facade use
//    MessageHandlerRegistry::copyChannelHandler.
//  - A handler found by a lookup before unsubscribe hid it may still be called after unsubscribe
//    has returned: it must outlive every delivery that had already copied it.
//  - A subscribe with a null handler calls Java's subscribe and records the null, but the channel
//    still counts as not subscribed: unsubscribe then does nothing, so Java keeps that
//    subscription.
//  - Unloading the library while a call is inside it. Unloading it from a thread that the JVM
//    never attached keeps the class's global reference (the JVM's reference cannot be deleted
//    there): one reference per load and unload.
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
    // under way, is left as it is, and Java is not called. The channel's name is hashed under the
    // registry's lock, so a very long name holds up other threads' lookups meanwhile. The channel's
    // entry is made (with a null handler) before Java is called and removed again if the call does
    // not succeed, so recording cannot fail for lack of memory after Java has been told. If the
    // Java subscribe raises an exception (or its string cannot be made), nothing is recorded and
    // the exception is left pending for the caller's Java frames; when the caller's own exception
    // was pending at the start, that one is pending afterwards with subscribe's attached to it as a
    // suppressed exception (Throwable.addSuppressed). A null handler is subscribed and recorded
    // like any other, but the channel still counts as not subscribed.
    //
    // Channel names: Java is told the name up to its first zero byte, and subscribe and unsubscribe
    // keep and look up the channel's entry in the registry under that same name, so that the
    // registry holds an entry for a name exactly when Java was told to subscribe that name and not
    // yet to unsubscribe it. So subscribe("chan\0A") and then subscribe("chan\0B") is one channel,
    // "chan": the second finds it subscribed and does nothing (channelState); a lookup of "chan"
    // (copyChannelHandler, getChannelHandler) finds the handler and a lookup of "chan\0A" does
    // not; unsubscribe("chan\0B") unsubscribes "chan". The registry's own operations keep whole
    // names (MessageHandlerRegistry.h). A name without a zero byte is not copied.
    static void subscribe(const std::string& channel, MessageHandler* handler,
                          bool subscriptionFlag);

    // Unsubscribes the channel's handler on the Java side, passing the flag recorded with it, and
    // removes its entry from the registry, also when the Java call raises (that exception is
    // cleared and dropped); the channel is named up to its first zero byte, as for subscribe. From
    // just before the Java call until the entry is removed, lookups no longer find the handler. A
    // channel without a non-null handler is left as it is, and Java is not called; so is one whose
    // unsubscribe is already under way (the handler is then hidden already and goes when that call
    // ends).
    static void unsubscribe(const std::string& channel);

    // In place over the whole text (embedded zeros included): every line feed becomes a space, then
    // every backslash a slash. Nothing else changes; the length stays. No Java call.
    static void replaceNewLineAndBackSlash(std::string& text);

    // The same over UTF-16 code units.
    static void replaceNewLineAndBackSlash(std::u16string& text);
};

} // namespace velmora_bridge

#endif
