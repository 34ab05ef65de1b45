#ifndef VELMORA_BRIDGE_TESTS_FAULT_CONCURRENCY_SCENARIOS_H
#define VELMORA_BRIDGE_TESTS_FAULT_CONCURRENCY_SCENARIOS_H

// Scenarios of concurrent facade calls over the double; they also run under ThreadSanitizer.

namespace velmora_bridge::fault {

// 16 threads make their first facade call at once: one build, one initialize, and every thread's
// call uses the binding that it made.
void firstCallRace();

// Threads subscribe, publish and unsubscribe on shared channels at once: the facade's lock keeps
// each subscribe and unsubscribe whole, so the registry and the Java side agree at every step.
void concurrentUse();

} // namespace velmora_bridge::fault

#endif
