#ifndef CHAT_RELAY_MESSAGE_HANDLER_H
#define CHAT_RELAY_MESSAGE_HANDLER_H

// The application's definition of the bridge's handler class: the bridge only stores pointers to
// handlers, and the host's Java delivery calls onMessage with what a web client sent.

#include <string>

namespace velmora_bridge {

class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    // Called on the service's delivering thread.
    virtual void onMessage(const std::string& channel, const std::string& message) = 0;
};

} // namespace velmora_bridge

#endif
