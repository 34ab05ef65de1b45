// The scenario launcher (velmora_bridge/testing/Scenarios.h) judged by what it returns and the
// verdict lines it prints, not by CTest's output patterns, which a host's tests need not have.
//
// This program is its own scenario program: run as `<program> --in-process <name>` (as the
// launcher runs its children) it runs one of the small scenarios below; otherwise it runs the
// GoogleTest tests, which launch those scenarios through launchScenario and runScenarioCommand.
// Every scenario process writes a line to a trail file named in the environment when it starts,
// so that a test also sees which scenarios ran, in which process, and in what order. No JVM.

#include <velmora_bridge/testing/Scenarios.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora_bridge::testkit {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Short, so that the hanging scenario costs one second; the launcher counts whole seconds.
constexpr std::chrono::seconds kKillAfter{1};
// How long the hanging scenario sleeps: far longer than kKillAfter, so a launcher that waits for
// it instead of killing it shows in the trail.
constexpr std::chrono::seconds kHang{10};

// The environment variable that names the trail file; children inherit it from the test.
constexpr const char* kTrailVariable = "VELMORA_BRIDGE_LAUNCHER_TEST_TRAIL";

// This program's argv[0], handed to the launcher as the children's argv[0].
const char* g_program = "velmora_bridge_testing_scenario_launcher_test";

// ---------------------------------------------------------------------------------------------
// The trail: one line "<event> <process id>" per event, appended with one write each so that the
// lines of processes one after the other never mix.

struct TrailEntry {
    std::string event;
    pid_t process;
};

void record(const std::string& event, pid_t process = getpid()) {
    const char* path = std::getenv(kTrailVariable);
    if (path == nullptr) {
        return;
    }
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        failScenario(__FILE__, __LINE__, std::string("cannot open the trail: ") + path);
    }
    const std::string line = event + " " + std::to_string(process) + "\n";
    const ssize_t written = write(fd, line.data(), line.size());
    close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
        failScenario(__FILE__, __LINE__, "cannot write to the trail");
    }
}

std::vector<TrailEntry> readTrail() {
    std::vector<TrailEntry> entries;
    const char* path = std::getenv(kTrailVariable);
    if (path == nullptr) {
        return entries;
    }
    std::ifstream in(path);
    TrailEntry entry;
    while (in >> entry.event >> entry.process) {
        entries.push_back(entry);
    }
    return entries;
}

std::vector<std::string> trailEvents() {
    std::vector<std::string> events;
    for (const TrailEntry& entry : readTrail()) {
        events.push_back(entry.event);
    }
    return events;
}

// ---------------------------------------------------------------------------------------------
// The scenarios. Each records its name first.

void passes() {
    record("passes");
    passScenario();
}

// Gives its verdict in an exit handler, after the scenario has returned.
void passesInExitHandler() {
    record("passes_in_exit_handler");
    std::atexit([] { passScenario(); });
}

// Every check holds, but the scenario never says so.
void returnsWithoutPassing() {
    record("returns_without_passing");
}

// Ends its process with status 0 at once, without saying that its checks passed.
void exitsWithoutPassing() {
    record("exits_without_passing");
    std::fflush(nullptr);
    std::_Exit(0);
}

void checkFails() {
    record("check_fails");
    const int answer = std::atoi("41");
    VELMORA_BRIDGE_SCENARIO_CHECK(answer == 42);
    passScenario();
}

void throwsException() {
    record("throws");
    throw std::runtime_error("thrown by the scenario");
}

void abortsAfterPassing() {
    record("aborts_after_passing");
    passScenario();
    std::abort();
}

void exitsThreeAfterPassing() {
    record("exits_3_after_passing");
    passScenario();
    std::exit(3);
}

// A check at exit, after the scenario's own checks, fails.
void failsAtExitAfterPassing() {
    record("fails_at_exit_after_passing");
    passScenario();
    std::atexit([] { failScenario(__FILE__, __LINE__, "the check at exit failed"); });
}

// Says its checks passed, then does not end for far longer than the launcher waits.
void hangsAfterPassing() {
    record("hangs_after_passing");
    passScenario();
    std::this_thread::sleep_for(kHang);
    record("hangs_after_passing_woke");
}

void checkedAfterExit() {
    record("checked_after_exit");
    passScenario();
}

// Runs in the launcher: records that it ran, and passes when it was given the process that ran
// the scenario.
std::string checkGotTheScenarioProcess(pid_t process) {
    const std::vector<TrailEntry> trail = readTrail();
    record("check_after_exit", process);
    if (trail.empty() || trail.back().process != process) {
        return "the check after exit was given process " + std::to_string(process) +
               ", not the scenario's";
    }
    return "";
}

constexpr const char* kCheckAfterExitFailure = "the check after exit found something left behind";

void failsCheckAfterExit() {
    record("fails_check_after_exit");
    passScenario();
}

std::string checkThatFails(pid_t process) {
    record("check_after_exit", process);
    return kCheckAfterExitFailure;
}

// Passes on every run but the second.
void failsOnSecondRun() {
    record("fails_on_second_run");
    int runs = 0;
    for (const TrailEntry& entry : readTrail()) {
        runs += entry.event == "fails_on_second_run" ? 1 : 0;
    }
    VELMORA_BRIDGE_SCENARIO_CHECK(runs != 2);
    passScenario();
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"passes", passes},
        {"passes_in_exit_handler", passesInExitHandler},
        {"returns_without_passing", returnsWithoutPassing},
        {"exits_without_passing", exitsWithoutPassing},
        {"check_fails", checkFails},
        {"throws", throwsException},
        {"aborts_after_passing", abortsAfterPassing},
        {"exits_3_after_passing", exitsThreeAfterPassing},
        {"fails_at_exit_after_passing", failsAtExitAfterPassing},
        {"hangs_after_passing", hangsAfterPassing},
        {"checked_after_exit", checkedAfterExit, checkGotTheScenarioProcess},
        {"fails_check_after_exit", failsCheckAfterExit, checkThatFails},
        {"fails_on_second_run", failsOnSecondRun},
    };
    return all;
}

const Scenario& scenario(const char* name) {
    const Scenario* found = findScenario(scenarios(), name);
    if (found == nullptr) {
        throw std::invalid_argument(std::string("no scenario ") + name);
    }
    return *found;
}

// ---------------------------------------------------------------------------------------------
// Running the launcher with its output captured.

// What a call of the launcher returned and printed on standard output and standard error; the
// children write to the same files.
struct Outcome {
    int result = -1;
    std::vector<std::string> lines;
    std::string errors;
};

std::string readAll(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    return text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Runs `call` with file descriptors 1 and 2 on temporary files, so that both this process's
// output and its children's are captured.
template <typename Call> Outcome captured(Call call) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) {
        throw std::runtime_error("no temporary file for the output");
    }
    std::fflush(nullptr);
    const int savedOut = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    Outcome outcome;
    outcome.result = call();
    std::fflush(nullptr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    outcome.lines = linesOf(readAll(out));
    outcome.errors = readAll(err);
    std::fclose(out);
    std::fclose(err);
    return outcome;
}

Outcome launch(const char* name, int runs = 1) {
    const Scenario& launched = scenario(name);
    return captured([&] { return launchScenario(g_program, launched, runs, kKillAfter); });
}

// runScenarioCommand with this program's name and the arguments.
Outcome command(std::vector<std::string> arguments,
                const std::vector<Scenario>& listed = scenarios()) {
    arguments.insert(arguments.begin(), g_program);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return captured([&] {
        return runScenarioCommand(static_cast<int>(arguments.size()), argv.data(), listed,
                                  kKillAfter);
    });
}

std::string passedLine(const std::string& label) {
    return "scenario " + label + " passed: its checks passed and its process exited with status 0";
}

// Each test gets an empty trail of its own.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* directory = std::getenv("TMPDIR");
        std::string path = std::string(directory != nullptr ? directory : "/tmp") +
                           "/velmora_bridge_launcher_trail.XXXXXX";
        const int fd = mkstemp(path.data());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        close(fd);
        trailPath_ = path;
        setenv(kTrailVariable, trailPath_.c_str(), 1);
    }

    void TearDown() override {
        unsetenv(kTrailVariable);
        if (!trailPath_.empty()) {
            unlink(trailPath_.c_str());
        }
    }

private:
    std::string trailPath_;
};

// ---------------------------------------------------------------------------------------------
// One run of one scenario: what launchScenario returns and the one verdict line it prints.

struct RunCase {
    const char* scenario;
    // 0 when the run passes, else 1.
    int expected;
    // Parts of the verdict line after "scenario <name> passed: " or "... failed: ".
    std::vector<std::string> verdictSays;
};

std::ostream& operator<<(std::ostream& out, const RunCase& run) {
    return out << run.scenario;
}

class LauncherRunTest : public LauncherTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(LauncherRunTest, ReturnsTheVerdictOfHowTheProcessEnded) {
    const RunCase& run = GetParam();
    const Outcome outcome = launch(run.scenario);
    EXPECT_EQ(outcome.result, run.expected) << outcome.errors;
    ASSERT_EQ(outcome.lines.size(), 1U) << ::testing::PrintToString(outcome.lines);
    const std::string& verdict = outcome.lines[0];
    EXPECT_THAT(verdict, StartsWith(std::string("scenario ") + run.scenario +
                                    (run.expected == 0 ? " passed: " : " failed: ")));
    for (const std::string& part : run.verdictSays) {
        EXPECT_THAT(verdict, HasSubstr(part));
    }
    // The scenario did run, in a process of its own.
    const std::vector<TrailEntry> trail = readTrail();
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail[0].event, run.scenario);
    EXPECT_NE(trail[0].process, getpid());
}

const char* const kCleanPass = "its checks passed and its process exited with status 0";

INSTANTIATE_TEST_SUITE_P(
    Scenarios, LauncherRunTest,
    ::testing::Values(
        RunCase{"passes", 0, {kCleanPass}}, RunCase{"passes_in_exit_handler", 0, {kCleanPass}},
        RunCase{"returns_without_passing",
                1,
                {"its process exited with status 0 before its checks had passed"}},
        RunCase{"exits_without_passing",
                1,
                {"its process exited with status 0 before its checks had passed"}},
        RunCase{
            "check_fails", 1, {"its process exited with status 1 before its checks had passed"}},
        RunCase{"throws", 1, {"its process exited with status 1 before its checks had passed"}},
        RunCase{"aborts_after_passing",
                1,
                {"its process was killed by signal 6 (", "after its checks had passed"}},
        RunCase{"exits_3_after_passing",
                1,
                {"its process exited with status 3 after its checks had passed"}},
        RunCase{"fails_at_exit_after_passing",
                1,
                {"its process exited with status 1 after its checks had passed"}},
        RunCase{"checked_after_exit", 0, {kCleanPass}},
        RunCase{"fails_check_after_exit", 1, {kCheckAfterExitFailure}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.scenario); });

TEST_F(LauncherTest, FailedCheckSaysWhichCondition) {
    const Outcome outcome = launch("check_fails");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_THAT(outcome.errors, HasSubstr("scenario failed: answer == 42"));
}

TEST_F(LauncherTest, ExceptionOutOfTheScenarioSaysWhat) {
    const Outcome outcome = launch("throws");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_THAT(outcome.errors,
                HasSubstr("scenario failed: unexpected exception: thrown by the scenario"));
}

// A hung process is killed once killAfter has passed, and reaped, even after its checks passed.
TEST_F(LauncherTest, KillsHungProcessAndFailsTheRun) {
    const Outcome outcome = launch("hangs_after_passing");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre(AllOf(StartsWith("scenario hangs_after_passing failed: "),
                                  HasSubstr("its process had not ended after 1 s and was killed"),
                                  HasSubstr("after its checks had passed"))));
    const std::vector<TrailEntry> trail = readTrail();
    ASSERT_EQ(trail.size(), 1U) << "the process was waited for, not killed";
    EXPECT_EQ(trail[0].event, "hangs_after_passing");
    // Neither running nor left as a zombie.
    const int signalled = kill(trail[0].process, 0);
    const int error = errno;
    EXPECT_EQ(signalled, -1);
    EXPECT_EQ(error, ESRCH);
}

// The check after exit runs in the launcher, with the id of the process that ran the scenario.
TEST_F(LauncherTest, CheckAfterExitGetsTheScenarioProcess) {
    const Outcome outcome = launch("checked_after_exit");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_THAT(outcome.lines, ElementsAre(passedLine("checked_after_exit")));
    const std::vector<TrailEntry> trail = readTrail();
    ASSERT_EQ(trail.size(), 2U);
    EXPECT_EQ(trail[0].event, "checked_after_exit");
    EXPECT_EQ(trail[1].event, "check_after_exit");
    EXPECT_EQ(trail[1].process, trail[0].process);
}

TEST_F(LauncherTest, FailingCheckAfterExitIsTheVerdict) {
    const Outcome outcome = launch("fails_check_after_exit");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_THAT(outcome.lines, ElementsAre(std::string("scenario fails_check_after_exit failed: ") +
                                           kCheckAfterExitFailure));
    EXPECT_THAT(trailEvents(), ElementsAre("fails_check_after_exit", "check_after_exit"));
}

// ---------------------------------------------------------------------------------------------
// Several runs of one scenario.

TEST_F(LauncherTest, RunsEveryRunInAFreshProcess) {
    const Outcome outcome = launch("passes", 3);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_THAT(outcome.lines,
                ElementsAre(passedLine("passes run 1 of 3"), passedLine("passes run 2 of 3"),
                            passedLine("passes run 3 of 3")));
    const std::vector<TrailEntry> trail = readTrail();
    ASSERT_EQ(trail.size(), 3U);
    EXPECT_NE(trail[0].process, trail[1].process);
    EXPECT_NE(trail[1].process, trail[2].process);
    EXPECT_NE(trail[0].process, trail[2].process);
}

TEST_F(LauncherTest, StopsAtTheFirstFailingRun) {
    const Outcome outcome = launch("fails_on_second_run", 4);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre(passedLine("fails_on_second_run run 1 of 4"),
                            StartsWith("scenario fails_on_second_run run 2 of 4 failed: ")));
    EXPECT_THAT(trailEvents(), ElementsAre("fails_on_second_run", "fails_on_second_run"));
}

// ---------------------------------------------------------------------------------------------
// The command line.

TEST_F(LauncherTest, CommandLaunchesTheNamedScenarioOnce) {
    const Outcome outcome = command({"passes"});
    EXPECT_EQ(outcome.result, 0);
    EXPECT_THAT(outcome.lines, ElementsAre(passedLine("passes")));
    EXPECT_THAT(trailEvents(), ElementsAre("passes"));
}

TEST_F(LauncherTest, CommandFailsWhenTheScenarioDoesNotPass) {
    const Outcome outcome = command({"returns_without_passing"});
    EXPECT_EQ(outcome.result, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre(StartsWith("scenario returns_without_passing failed: ")));
    EXPECT_THAT(trailEvents(), ElementsAre("returns_without_passing"));
}

TEST_F(LauncherTest, CommandRunsOptionRepeatsTheScenario) {
    const Outcome outcome = command({"--runs", "2", "passes"});
    EXPECT_EQ(outcome.result, 0);
    EXPECT_THAT(outcome.lines,
                ElementsAre(passedLine("passes run 1 of 2"), passedLine("passes run 2 of 2")));
    EXPECT_THAT(trailEvents(), ElementsAre("passes", "passes"));
}

TEST_F(LauncherTest, CommandRunsOptionStopsAtTheFirstFailingRun) {
    const Outcome outcome = command({"--runs", "5", "fails_on_second_run"});
    EXPECT_EQ(outcome.result, 1);
    EXPECT_THAT(outcome.lines,
                ElementsAre(passedLine("fails_on_second_run run 1 of 5"),
                            StartsWith("scenario fails_on_second_run run 2 of 5 failed: ")));
    EXPECT_THAT(trailEvents(), ElementsAre("fails_on_second_run", "fails_on_second_run"));
}

// Run by hand, in this process, the scenario's pass is printed.
TEST_F(LauncherTest, CommandInProcessRunsTheScenarioHere) {
    const Outcome outcome = command({"--in-process", "passes"});
    EXPECT_EQ(outcome.result, 0);
    EXPECT_THAT(outcome.lines, ElementsAre("scenario checks passed"));
    const std::vector<TrailEntry> trail = readTrail();
    ASSERT_EQ(trail.size(), 1U);
    EXPECT_EQ(trail[0].event, "passes");
    EXPECT_EQ(trail[0].process, getpid());
}

TEST_F(LauncherTest, CommandAllPassesWhenEveryScenarioPasses) {
    const std::vector<Scenario> listed = {scenario("passes"), scenario("passes_in_exit_handler")};
    const Outcome outcome = command({"--all"}, listed);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_THAT(outcome.lines,
                ElementsAre(passedLine("passes"), passedLine("passes_in_exit_handler")));
    EXPECT_THAT(trailEvents(), ElementsAre("passes", "passes_in_exit_handler"));
}

// --all with one failing scenario, at each place among passing ones: it fails, and every
// scenario has run, in the order listed, each with its verdict.
class LauncherAllTest : public LauncherTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LauncherAllTest, FailsAndStillRunsEveryScenario) {
    std::vector<const char*> names = {"passes", "checked_after_exit", "passes_in_exit_handler"};
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(GetParam()),
                 "returns_without_passing");
    std::vector<Scenario> listed;
    std::vector<::testing::Matcher<const std::string&>> verdicts;
    std::vector<std::string> ran;
    for (const char* name : names) {
        listed.push_back(scenario(name));
        ran.emplace_back(name);
        if (std::strcmp(name, "returns_without_passing") == 0) {
            verdicts.push_back(StartsWith("scenario returns_without_passing failed: "));
        } else {
            verdicts.push_back(passedLine(name));
        }
    }
    const Outcome outcome = command({"--all"}, listed);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_THAT(outcome.lines, ::testing::ElementsAreArray(verdicts));
    // checked_after_exit's check records itself in the launcher after its process.
    ran.insert(std::find(ran.begin(), ran.end(), "checked_after_exit") + 1, "check_after_exit");
    EXPECT_THAT(trailEvents(), ::testing::ElementsAreArray(ran));
}

INSTANTIATE_TEST_SUITE_P(FailingScenarioAt, LauncherAllTest, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return info.param == 0   ? std::string("first")
                                    : info.param == 3 ? std::string("last")
                                                      : "place_" + std::to_string(info.param + 1);
                         });

// A wrong command line prints the usage and returns 2, and starts no scenario.
struct BadCommand {
    const char* label;
    std::vector<std::string> arguments;
};

std::ostream& operator<<(std::ostream& out, const BadCommand& bad) {
    return out << bad.label;
}

class LauncherBadCommandTest : public LauncherTest,
                               public ::testing::WithParamInterface<BadCommand> {};

TEST_P(LauncherBadCommandTest, PrintsUsageAndReturnsTwo) {
    const Outcome outcome = command(GetParam().arguments);
    EXPECT_EQ(outcome.result, 2);
    EXPECT_THAT(outcome.errors, StartsWith(std::string("usage: ") + g_program + " "));
    EXPECT_THAT(outcome.errors, HasSubstr("\n  passes\n"));
    EXPECT_THAT(outcome.lines, IsEmpty());
    EXPECT_THAT(trailEvents(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LauncherBadCommandTest,
    ::testing::Values(BadCommand{"no_arguments", {}},
                      BadCommand{"unknown_scenario", {"no_such_scenario"}},
                      BadCommand{"two_scenarios", {"passes", "passes"}},
                      BadCommand{"all_with_a_name", {"--all", "passes"}},
                      BadCommand{"runs_without_a_scenario", {"--runs", "2"}},
                      BadCommand{"runs_zero", {"--runs", "0", "passes"}},
                      BadCommand{"runs_negative", {"--runs", "-1", "passes"}},
                      BadCommand{"runs_not_a_number", {"--runs", "many", "passes"}},
                      BadCommand{"runs_unknown_scenario", {"--runs", "2", "no_such_scenario"}},
                      BadCommand{"runs_with_two_scenarios", {"--runs", "2", "passes", "passes"}},
                      BadCommand{"in_process_without_a_scenario", {"--in-process"}},
                      BadCommand{"in_process_unknown_scenario",
                                 {"--in-process", "no_such_scenario"}},
                      BadCommand{"in_process_extra_argument", {"--in-process", "passes", "extra"}},
                      BadCommand{"in_process_report_option_without_its_pipe",
                                 {"--in-process", "passes", "--report-fd"}}),
    [](const ::testing::TestParamInfo<BadCommand>& info) { return std::string(info.param.label); });

} // namespace
} // namespace velmora_bridge::testkit

int main(int argc, char** argv) {
    using namespace velmora_bridge::testkit;
    // The launcher's children: one scenario in this process.
    if (argc >= 2 && std::strcmp(argv[1], "--in-process") == 0) {
        return runScenarioCommand(argc, argv, scenarios(), kKillAfter);
    }
    g_program = argv[0];
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
