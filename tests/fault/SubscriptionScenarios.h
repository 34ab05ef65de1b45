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

// The main thread forks while a thread of it is held inside each of two handles' handlers; the
// child closes and destroys one handle and leaves the other to its exit's static destructors,
// which do nothing there, and exits with status 0 within 30 s. The parent then lets its threads go
// and closes both handles as always.
void subscriptionCloseInForkChild();

} // namespace velmora_bridge::fault

#endif
