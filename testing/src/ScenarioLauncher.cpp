#include <velmora_bridge/testing/Scenarios.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

namespace velmora_bridge::testkit {
namespace {

// The option by which the launcher hands its child the pipe on which passScenario reports.
constexpr const char* kReportOption = "--report-fd";

// The child's end of that pipe, or -1 when the scenario was started by hand.
int g_reportFd = -1;

// How one run of a scenario ended.
struct RunEnd {
    bool checksPassed = false;
    bool hung = false;
    int status = 0;
};

// Whether the child reported passScenario on the pipe before it ended. The pipe is read without
// waiting: a process that the child started may still hold the pipe's other end.
bool reportedPass(int readEnd) {
    char byte = 0;
    ssize_t got = 0;
    do {
        got = read(readEnd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
}

std::string describeEnd(const RunEnd& end, std::chrono::seconds killAfter) {
    std::string how;
    if (end.hung) {
        how = "its process had not ended after " + std::to_string(killAfter.count()) +
              " s and was killed";
    } else if (WIFEXITED(end.status)) {
        how = "its process exited with status " + std::to_string(WEXITSTATUS(end.status));
    } else if (WIFSIGNALED(end.status)) {
        how = "its process was killed by signal " + std::to_string(WTERMSIG(end.status)) + " (" +
              strsignal(WTERMSIG(end.status)) + ")";
    } else {
        how = "its process ended with wait status " + std::to_string(end.status);
    }
    return how +
           (end.checksPassed ? " after its checks had passed" : " before its checks had passed");
}

// Starts one child process of the scenario and waits for its end, killing it after `killAfter`.
// Gives false, having said why, when no child could be started.
bool runOnce(const char* program, const char* name, std::chrono::seconds killAfter, RunEnd& end,
             pid_t& child) {
    int report[2];
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe2");
        return false;
    }
    // Made before the fork: between fork and exec the child may only make async-signal-safe calls.
    const std::string reportFd = std::to_string(report[1]);
    // Output buffered before the fork would otherwise be written twice.
    std::fflush(nullptr);
    child = fork();
    if (child < 0) {
        std::perror("fork");
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The write end alone survives the exec; writes to it must never block the child.
        fcntl(report[1], F_SETFD, 0);
        execl("/proc/self/exe", program, "--in-process", name, kReportOption, reportFd.c_str(),
              static_cast<char*>(nullptr));
        std::perror("execl");
        std::_Exit(127);
    }
    close(report[1]);
    // A hung child is killed here, before CTest's own timeout, so that its end is reported.
    const auto deadline = std::chrono::steady_clock::now() + killAfter;
    for (;;) {
        const pid_t done = waitpid(child, &end.status, WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            std::perror("waitpid");
            close(report[0]);
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &end.status, 0);
            end.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    end.checksPassed = reportedPass(report[0]);
    close(report[0]);
    return true;
}

} // namespace

void failScenario(const char* file, int line, const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: scenario failed: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void passScenario() {
    if (g_reportFd < 0) {
        std::printf("scenario checks passed\n");
        std::fflush(stdout);
        return;
    }
    const char byte = 'p';
    ssize_t written = 0;
    do {
        written = write(g_reportFd, &byte, 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1) {
        failScenario(__FILE__, __LINE__, "the pass could not be reported to the launcher");
    }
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

int launchScenario(const char* program, const Scenario& scenario, int runs,
                   std::chrono::seconds killAfter) {
    for (int run = 1; run <= runs; ++run) {
        const std::string label =
            std::string("scenario ") + scenario.name +
            (runs > 1 ? " run " + std::to_string(run) + " of " + std::to_string(runs) : "");
        RunEnd end;
        pid_t child = -1;
        if (!runOnce(program, scenario.name, killAfter, end, child)) {
            std::printf("%s failed: no process could be started\n", label.c_str());
            return 1;
        }
        std::string failure;
        const bool cleanExit = !end.hung && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
        if (!cleanExit || !end.checksPassed) {
            failure = describeEnd(end, killAfter);
        } else if (scenario.checkAfterExit != nullptr) {
            failure = scenario.checkAfterExit(child);
        }
        if (!failure.empty()) {
            std::printf("%s failed: %s\n", label.c_str(), failure.c_str());
            std::fflush(stdout);
            return 1;
        }
        std::printf("%s passed: its checks passed and its process exited with status 0\n",
                    label.c_str());
        std::fflush(stdout);
    }
    return 0;
}

int runScenarioCommand(int argc, char** argv, const std::vector<Scenario>& scenarios,
                       std::chrono::seconds killAfter) {
    const char* usage = "[--runs N] <scenario> | --all | --in-process <scenario>";
    if (argc >= 3 && std::strcmp(argv[1], "--in-process") == 0) {
        const Scenario* scenario = findScenario(scenarios, argv[2]);
        const bool reported = argc == 5 && std::strcmp(argv[3], kReportOption) == 0;
        if (scenario == nullptr || (argc != 3 && !reported)) {
            return printUsage(argv[0], usage, scenarios);
        }
        if (reported) {
            g_reportFd = std::atoi(argv[4]);
        }
        try {
            scenario->run();
        } catch (const std::exception& error) {
            failScenario(__FILE__, __LINE__, std::string("unexpected exception: ") + error.what());
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--all") == 0) {
        int status = 0;
        for (const Scenario& scenario : scenarios) {
            if (launchScenario(argv[0], scenario, 1, killAfter) != 0) {
                status = 1;
            }
        }
        return status;
    }
    int runs = 1;
    int next = 1;
    if (argc == 4 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::atoi(argv[2]);
        next = 3;
    }
    const Scenario* scenario = argc == next + 1 ? findScenario(scenarios, argv[next]) : nullptr;
    if (scenario == nullptr || runs < 1) {
        return printUsage(argv[0], usage, scenarios);
    }
    return launchScenario(argv[0], *scenario, runs, killAfter);
}

} // namespace velmora_bridge::testkit
