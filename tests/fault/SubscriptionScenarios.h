#ifndef VELMORA_BRIDGE_TESTS_FAULT_SUBSCRIPTION_SCENARIOS_H
#define VELMORA_BRIDGE_TESTS_FAULT_SUBSCRIPTION_SCENARIOS_H

namespace velmora_bridge::fault {

// Handles of the delivery library open and close while threads deliver; no handler is called
// after its close returned.
void subscriptionLifetime();

// The same with membarrier refused by the kernel (a seccomp filter), so that deliveries pay the
// fence instead.
void subscriptionLifetimeWithoutMembarrier();

// A close whose facade unsubscribe finds no environment: the handler stays recorded, and the
// closed handle's deliveries are skipped from then on, also once the handle is gone.
void subscriptionCloseWithoutEnvironment();

} // namespace velmora_bridge::fault

#endif
