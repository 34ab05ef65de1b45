#ifndef VELMORA_BRIDGE_JAVA_INTERFACE_TO_WEB_H
#define VELMORA_BRIDGE_JAVA_INTERFACE_TO_WEB_H

#include <velmora_bridge/Export.h>
#include <velmora_bridge/MessageHandler.h>

#include <string>

/// \file
/// velmora_bridge::JavaInterfaceToWeb, the facade: publish, subscribe and unsubscribe through the
/// Java service.

/// The library's names: the facade JavaInterfaceToWeb, the MessageHandlerRegistry with the
/// application's MessageHandler, JSONObject, and the status (BridgeStatus, readBridgeStatus). The
/// test kit's names are in velmora_bridge::testkit.
namespace velmora_bridge {

/// The door to the Java publish/subscribe service, the class
/// com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub in the JVM that the process runs.
///
/// Each of publish, subscribe and unsubscribe runs on the caller's thread, on any thread, also
/// re-entrantly from inside the service, and makes at most one call of the Java service. None
/// reports a result: a call that cannot reach Java does nothing more, and what the bridge did is
/// counted for readBridgeStatus (BridgeStatus.h). The first call that finds the JVM and the class
/// binds it and calls the service's initialize, once per load of the library; calls before that do
/// nothing and the bridge tries again. A Java exception that the caller had pending is set aside
/// for the call and pending again, unchanged, when it returns. Once unsubscribe(channel) has
/// returned, no lookup that starts afterwards finds the channel's handler. Exceptions of the host
/// library, of memory allocation and of the standard library pass to the caller unchanged.
///
/// The whole contract, written once, is docs/guarantees.md (@ref guarantees): Java exceptions, the
/// registry in step with Java, the handler contract, threads, binding the class and what happens
/// before, the status, exit and unloading, and what the bridge cannot promise.
class VELMORA_BRIDGE_EXPORT JavaInterfaceToWeb {
public:
    /// Not made: every member is static.
    JavaInterfaceToWeb() = delete;

    /// Hands channel, message and extra to the Java publish, in this order, each cut before its
    /// first zero byte. The narrow texts are read as UTF-8. A Java exception is cleared and
    /// dropped.
    static void publish(const std::string& channel, const std::string& message,
                        const std::string& extra);

    /// As above, with the message given as UTF-16 code units, cut before its first U+0000.
    static void publish(const std::string& channel, const std::u16string& message,
                        const std::string& extra);

    /// Subscribes the handler to the channel on the Java side and records it, with the flag, in the
    /// MessageHandlerRegistry: the handler is recorded exactly when Java's subscribe ran without
    /// raising. A channel that already has a non-null handler, or whose subscribe or unsubscribe is
    /// under way, is left as it is, and Java is not called. The channel's name is hashed under the
    /// registry's lock, so a very long name holds up other threads' lookups meanwhile. The
    /// channel's entry is made (with a null handler) before Java is called and removed again if the
    /// call does not succeed, so recording cannot fail for lack of memory after Java has been told.
    /// If the Java subscribe raises an exception (or its string cannot be made), nothing is
    /// recorded and the exception is left pending for the caller's Java frames; when the caller's
    /// own exception was pending at the start, that one is pending afterwards with subscribe's
    /// attached to it as a suppressed exception (Throwable.addSuppressed). A null handler is
    /// subscribed and recorded like any other, but the channel still counts as not subscribed.
    ///
    /// Channel names: Java is told the name up to its first zero byte, and subscribe and
    /// unsubscribe keep and look up the channel's entry in the registry under that same name, so
    /// that the registry holds an entry for a name exactly when Java was told to subscribe that
    /// name and not yet to unsubscribe it. So subscribe("chan\0A") and then subscribe("chan\0B") is
    /// one channel, "chan": the second finds it subscribed and does nothing (channelState); a
    /// lookup of "chan" (copyChannelHandler, getChannelHandler) finds the handler and a lookup of
    /// "chan\0A" does not; unsubscribe("chan\0B") unsubscribes "chan". The registry's own
    /// operations keep whole names (MessageHandlerRegistry.h). A name without a zero byte is not
    /// copied.
    static void subscribe(const std::string& channel, MessageHandler* handler,
                          bool subscriptionFlag);

    /// Unsubscribes the channel's handler on the Java side, passing the flag recorded with it, and
    /// removes its entry from the registry, also when the Java call raises (that exception is
    /// cleared and dropped); the channel is named up to its first zero byte, as for subscribe. From
    /// just before the Java call until the entry is removed, lookups no longer find the handler. A
    /// channel without a non-null handler is left as it is, and Java is not called; so is one whose
    /// unsubscribe is already under way (the handler is then hidden already and goes when that call
    /// ends).
    static void unsubscribe(const std::string& channel);

    /// In place over the whole text (embedded zeros included): every line feed becomes a space,
    /// then every backslash a slash. Nothing else changes; the length stays. No Java call.
    static void replaceNewLineAndBackSlash(std::string& text);

    /// The same over UTF-16 code units.
    static void replaceNewLineAndBackSlash(std::u16string& text);
};

} // namespace velmora_bridge

#endif
