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
// reference and the method IDs) and calls the service's initialize, once per load of the library
// (see "Unloading" below); from then on every call uses that binding. A call that finds no JVM, gets no JNI environment (a thread that the JVM will
// not attach, such as one with a very small stack) or finds no class does nothing, binds nothing,
// and the bridge tries again later:
//  - A call on a thread attached to a running JVM by anyone but a failed attempt of the bridge (the
//    thread that created the JVM, a Java thread, the thread running a library's JNI_OnLoad, a
//    thread the application attached) makes its own attempt at once, every time, whatever other
//    threads' attempts did before, and is never counted as betweenAttempts: whether it reaches
//    Java depends only on whether its class loader sees the service class. So a host that creates
//    its JVM and then calls on that thread loses nothing, also while other threads call during the
//    JVM's start-up. Each call asks the process whether a JVM now runs, without waiting for the
//    JVM's creation or for another thread's attempt, without a lock of the bridge and without
//    attaching anything (see "Cost" below).
//  - Any other thread, and a thread that a failed attempt of the bridge had the host attach, makes
//    at most one attempt per interval: 10 ms after an attempt that found no JVM or could not attach
//    its thread, 500 ms after one that found no class. Calls between two attempts return at once
//    and do nothing (counted as betweenAttempts). A call on such a thread while another thread's
//    attempt is under way waits for that attempt.
//  - Cost of a call before the class is bound, between attempts: the question whether a JVM runs
//    (before libjvm.so is loaded, dl_iterate_phdr stopped at its first object, and a symbol lookup
//    only when the process has loaded a library since the last one; once it is loaded, a call of
//    JNI_GetCreatedJavaVMs; once a JVM runs, the JVM's GetEnv), then an atomic and the clock. No
//    lock of the bridge, no attaching.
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
// Unloading and loading again: each load of the library (dlopen after dlclose) is a new bridge
// with an empty registry, which binds the class anew and calls the service's initialize again.
// dlclose unloads the library only once every thread that has called it has ended (their
// thread-local clean-up holds it loaded); until then a new dlopen gets the same copy back.
// Java is not told of the unload: the service keeps the subscriptions that the unloaded copy made,
// whose registry and handlers are gone, and the new copy's subscribe of such a channel tells Java
// to subscribe it a second time. A host that unloads the library therefore either unsubscribes
// every channel it subscribed before it unloads (each unsubscribe tells Java, as always), or has
// its service treat initialize as a reset that drops every subscription.
//
// After DestroyJavaVM: every call does nothing and counts as noEnvironment; the first call of the
// bound class that finds the JVM gone sets the status to jvmDestroyed (BridgeStatus.h). The
// registry keeps its entries and handlers (unsubscribe can no longer tell Java, so it removes
// nothing), and lookups still find them; Java's subscriptions and the class reference died with
// the JVM, and no delivery from Java comes any more. HotSpot cannot create a second JVM in the
// process, so the bridge stays unused from then on.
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
//    there): one reference per load and unload. Java's subscriptions made by an unloaded copy stay
//    with the service (see "Unloading" above).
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
