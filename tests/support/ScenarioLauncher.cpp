/*
 * Runs a named scenario in a process of its own and turns the way that process ends into an exit
 * code. Given a name alone, runScenarioCommand looks it up, then forks and executes the same
 * program again with --in-process, and that second run calls the scenario directly. The parent
 * polls until the child ends or its time is up.
 */
#include "ScenarioLauncher.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

namespace velmora_bridge::test_support {

// Ends the process with _Exit, which runs no exit handlers or static destructors, so the streams
// are flushed by hand first.
void failScenario(const char* file, int line, const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: scenario failed: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

const Scenario* findScenario(const std::vector<Scenario>& scenarios, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const Scenario& scenario : scenarios) {
        if (std::strcmp(scenario.name, name) == 0) {
            return &scenario;
        }
    }
    return nullptr;
}

int printUsage(const char* program, const char* arguments, const std::vector<Scenario>& scenarios) {
    std::fprintf(stderr, "usage: %s %s\nscenarios:\n", program, arguments);
    for (const Scenario& scenario : scenarios) {
        std::fprintf(stderr, "  %s\n", scenario.name);
    }
    return 2;
}

int launchScenarioProcess(const char* program, const char* name, std::chrono::seconds killAfter) {
    // Output buffered before the fork would otherwise be written twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        // Has the kernel kill the child if its parent dies first; the setting survives the execl
        // below.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // /proc/self/exe names the running binary whatever argv[0] holds or the working directory
        // is. The cast matters because a variadic call needs a null of pointer type to end the
        // list.
        execl("/proc/self/exe", program, "--in-process", name, static_cast<char*>(nullptr));
        std::perror("execl");
        std::_Exit(127);
    }
    // A hung child is killed here, before CTest's own timeout, so that its end is reported.
    const auto deadline = std::chrono::steady_clock::now() + killAfter;
    int status = 0;
    for (;;) {
        // With WNOHANG the result is 0 while the child still runs, so the loop goes on to the
        // deadline check and sleeps 5 ms.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0) {
            std::perror("waitpid");
            return 1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Blocks until the killed child is reaped, so that no zombie is left.
            waitpid(child, &status, 0);
            std::printf("scenario process hung and was killed\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Any nonzero status becomes 1: a child that exits with 127 after a failed execl gives 1 here.
    if (WIFEXITED(status)) {
        std::printf("scenario process exited with status %d\n", WEXITSTATUS(status));
        return WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    std::printf("scenario process killed by signal %d\n", WTERMSIG(status));
    return 1;
}

int runScenarioCommand(int argc, char** argv, const std::vector<Scenario>& scenarios,
                       std::chrono::seconds killAfter) {
    const bool inProcess = argc == 3 && std::strcmp(argv[1], "--in-process") == 0;
    // Any other argument count leaves the name null, which findScenario answers with null, so
    // usage is printed and 2 returned before anything is forked.
    const char* name = inProcess ? argv[2] : argc == 2 ? argv[1] : nullptr;
    const Scenario* scenario = findScenario(scenarios, name);
    if (scenario == nullptr) {
        return printUsage(argv[0], "[--in-process] <scenario>", scenarios);
    }
    if (!inProcess) {
        return launchScenarioProcess(argv[0], name, killAfter);
    }
    try {
        scenario->run();
    } catch (const std::exception& error) {
        failScenario(__FILE__, __LINE__, std::string("unexpected exception: ") + error.what());
    }
    return 0;
}

} // namespace velmora_bridge::test_support
