#ifndef VELMORA_BRIDGE_TESTS_TEST_HANDLERS_H
#define VELMORA_BRIDGE_TESTS_TEST_HANDLERS_H

#include <velmora_bridge/MessageHandler.h>

// The application defines its handlers; the registry only stores their addresses, so for its tests
// a handler needs nothing but an address of its own.
namespace velmora_bridge {
class MessageHandler {};
} // namespace velmora_bridge

#endif
