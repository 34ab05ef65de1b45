#ifndef VELMORA_BRIDGE_MESSAGE_HANDLER_H
#define VELMORA_BRIDGE_MESSAGE_HANDLER_H

/// \file
/// The declaration of velmora_bridge::MessageHandler, which the application defines.

namespace velmora_bridge {

/// \class velmora_bridge::MessageHandler
/// A handler of the messages of one channel. The library only stores and hands back pointers to
/// handlers; it never calls, copies or deletes one, so the class is defined by the application.
class MessageHandler;

} // namespace velmora_bridge

#endif
