#ifndef VELMORA_BRIDGE_MESSAGE_HANDLER_H
#define VELMORA_BRIDGE_MESSAGE_HANDLER_H

namespace velmora_bridge {

/// A handler of the messages of one channel. The library only stores and hands back pointers to
/// handlers; it never calls, copies or deletes one, so the class is defined by the application.
class MessageHandler;

} // namespace velmora_bridge

#endif
