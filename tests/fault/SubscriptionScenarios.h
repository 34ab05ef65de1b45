#ifndef VELMORA_BRIDGE_TESTS_FAULT_SUBSCRIPTION_SCENARIOS_H
#define VELMORA_BRIDGE_TESTS_FAULT_SUBSCRIPTION_SCENARIOS_H

namespace velmora_bridge::fault {

// Handles of the delivery library open and close while threads deliver; no handler is called
// after its close returned.
void subscriptionLifetime();

} // namespace velmora_bridge::fault

#endif
