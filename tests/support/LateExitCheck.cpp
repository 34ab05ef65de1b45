#include "LateExitCheck.h"

#include <atomic>
#include <cstdlib>

namespace velmora_bridge::test_support {
namespace {

std::atomic<void (*)()> g_lateCheck{nullptr};

void runLateCheck(int, void*) {
    if (void (*check)() = g_lateCheck.load()) {
        check();
    }
}

// A handler that atexit registers belongs to the program's own file, whose destructors the loader
// runs first; on_exit's belongs to none.
void registerLateCheck(int, char**, char**) {
    on_exit(runLateCheck, nullptr);
}

using PreinitFunction = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) PreinitFunction g_registerLateCheck =
    registerLateCheck;

} // namespace

void setLateExitCheck(void (*check)()) {
    g_lateCheck.store(check);
}

} // namespace velmora_bridge::test_support
