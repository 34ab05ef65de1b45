#ifndef VELMORA_WEB_DEMO_MESSAGE_HANDLER_H
#define VELMORA_WEB_DEMO_MESSAGE_HANDLER_H

// The application's definition of the bridge's handler class, which the bridge only declares and
// stores pointers to. The web demo's handlers derive from it; the native delivery method calls
// onMessage on the Java thread that serves the web client's request. A host that has its own
// definition keeps that one.

#include <string>

namespace velmora_bridge {

class MessageHandler {
public:
    explicit MessageHandler(const char* name) : m_name(name) {}
    virtual void onMessage(const std::string& channel, const std::string& message) = 0;
    const char* name() const { return m_name; }

protected:
    ~MessageHandler() = default;

private:
    const char* m_name;
};

} // namespace velmora_bridge

#endif
