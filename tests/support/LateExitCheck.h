#ifndef VELMORA_BRIDGE_TESTS_SUPPORT_LATE_EXIT_CHECK_H
#define VELMORA_BRIDGE_TESTS_SUPPORT_LATE_EXIT_CHECK_H

// A check that a scenario runs after every exit handler of the libraries: after the dynamic
// loader's clean-up, which runs the static destructors of every library (the bridge's registry
// holder, the registry's exit handler and the exit gate's verdict among them). A program that
// uses it gets a preinit function that registers the process's first exit handler with on_exit,
// which ties it to no library, before any library is initialised; that handler runs last, and
// runs the check that was set, if any.

namespace velmora_bridge::test_support {

// Sets the check to run after every exit handler, replacing one set before; null runs none. Any
// thread, any time before the exit handlers begin.
void setLateExitCheck(void (*check)());

} // namespace velmora_bridge::test_support

#endif
