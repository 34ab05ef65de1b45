/*
 * Runs one scenario's checks in two stages, while the scenario runs and again in an exit handler,
 * with a single ExitExpectation carrying the facts from one to the other. beginScenario proves
 * which library is loaded, then installs the release hook and the exit handler; endScenario checks
 * the running part and records what the exit part compares against. At exit the hook captures the
 * registry's state at the moment of release, and verdictAtExit judges it and passes the scenario.
 * The remaining functions turn traces, registry entries and statuses into text, so that a scenario
 * can compare them with plain strings.
 */
#include "ScenarioSupport.h"

#include "TaviDouble.h"

#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/MessageHandlerRegistry.h>

#include <tavi/tavi.h>

#include <dlfcn.h>
#include <link.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

namespace velmora_bridge::fault {
namespace {

// The verdict at exit, filled by beginScenario and endScenario.
struct ExitExpectation {
    ReleaseAtExit release = ReleaseAtExit::None;
    // Kept as a bare pointer and read again at exit, so the string must live until then, as a
    // literal does.
    const char* keptChannel = nullptr;
    // The handler found for keptChannel when endScenario ran; the entry must still hold this same
    // address at the release.
    const MessageHandler* keptHandler = nullptr;
    bool registryAtEnd = false;
    // The double's last global reference when endScenario ran; with TheGlobal, the release at exit
    // must pass exactly this one.
    jobject global = nullptr;
    long releasesWhileRunning = 0;
    // safeGlobalRefDelete calls when endScenario ran; those after it came at exit.
    long releasesAtEnd = 0;
    // Set as the last step of endScenario. Until then both the release hook and the exit verdict
    // return without doing anything.
    bool mainEnded = false;
    // Seen inside safeGlobalRefDelete.
    bool registryAtRelease = false;
    // Stays null when no release came at exit, when the registry was gone by then, or when the
    // channel's entry was.
    const MessageHandler* keptHandlerAtRelease = nullptr;
    void (*afterRelease)() = nullptr;
};

// The object is allocated once and not deleted, so exit handlers can use it whatever order static
// objects are destroyed in.
ExitExpectation& expectation() {
    static ExitExpectation* const instance = new ExitExpectation;
    return *instance;
}

void printVerdictFailure(const std::string& what) {
    // The text is flushed by hand because _Exit skips the remaining exit handlers and need not
    // write out buffered output.
    std::printf("scenario failed at exit: %s\n", what.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

// Runs inside the double's safeGlobalRefDelete. While the scenario runs, endScenario counts the
// calls; at exit only one may come.
void onRelease(jobject reference) {
    ExitExpectation& e = expectation();
    if (!e.mainEnded) {
        return;
    }
    // Counts from the total that endScenario stored: with 1 release before the end, a total of 2
    // is accepted here and 3 fails.
    if (tavi_double::releaseCalls() - e.releasesAtEnd > 1) {
        printVerdictFailure("safeGlobalRefDelete was called again at exit, with " +
                            tavi_double::describe(reference));
    }
    // The state is captured here, during the release, because verdictAtExit runs later and could
    // not tell what the bridge had found at this point.
    MessageHandlerRegistry* registry = MessageHandlerRegistry::s_pMessageHandlerRegistry.get();
    e.registryAtRelease = registry != nullptr;
    if (registry != nullptr && e.keptChannel != nullptr) {
        e.keptHandlerAtRelease = registry->getChannelHandler(e.keptChannel).handler;
    }
}

// Registered before the first facade call, so it runs after the bridge's release, which the
// first facade call registers, and before the registry holder is destroyed.
void verdictAtExit() {
    ExitExpectation& e = expectation();
    // A process that exits before endScenario has finished gets neither a failure nor passScenario
    // from this handler.
    if (!e.mainEnded) {
        return;
    }
    const long releases = tavi_double::releaseCalls() - e.releasesAtEnd;
    const std::string released = tavi_double::describe(tavi_double::lastReleased());
    switch (e.release) {
    case ReleaseAtExit::None:
        if (releases != 0) {
            printVerdictFailure("no release was expected at exit, but safeGlobalRefDelete got " +
                                released);
        }
        break;
    case ReleaseAtExit::TheGlobal:
        if (releases != 1 || tavi_double::lastReleased() != e.global) {
            printVerdictFailure("one safeGlobalRefDelete(" + tavi_double::describe(e.global) +
                                ") was expected; calls: " + std::to_string(releases) +
                                ", last with " + released);
        }
        break;
    }
    // Applies only if a release came and a registry existed at the end of the scenario; one that
    // was never created is not missed.
    if (releases > 0 && e.registryAtEnd && !e.registryAtRelease) {
        printVerdictFailure("the registry holder was empty when the binding was released");
    }
    // Naming a keptChannel also demands a release at exit: without one keptHandlerAtRelease stays
    // null, while endScenario has made sure that keptHandler is not.
    if (e.keptChannel != nullptr && e.keptHandlerAtRelease != e.keptHandler) {
        printVerdictFailure(std::string("the entry of \"") + e.keptChannel +
                            "\" was gone when the binding was released");
    }
    // Runs before the violations are read, so that those caused by the scenario's own late calls
    // fail it too.
    if (e.afterRelease != nullptr) {
        e.afterRelease();
    }
    const std::vector<std::string> violations = tavi_double::violations();
    if (!violations.empty()) {
        printVerdictFailure("violation at exit: " + violations.front());
    }
    if (releases > 0) {
        std::printf("release ok: safeGlobalRefDelete(%s) once, the registry %s\n", released.c_str(),
                    e.registryAtEnd ? "still installed" : "never created");
    }
    // Comes last, since each failed check above has already ended the process.
    test_support::passScenario();
}

// Resolves symbolic links, so that two names of one file compare equal. A path that cannot be
// resolved comes back unchanged. The buffer comes from realpath's own allocation and is freed
// here.
std::string realPath(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// Gives the file of the loaded object that contains the address, or "?" when the dynamic linker
// knows of none.
std::string fileOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return "?";
    }
    return realPath(info.dli_fname);
}

// Called by dl_iterate_phdr once for each loaded object. It compares the name after the last
// slash, so the directory does not matter, and returns 0 because any other value would stop the
// walk.
int collectTaviLibraries(struct dl_phdr_info* info, size_t, void* data) {
    const char* path = info->dlpi_name;
    const char* base = std::strrchr(path, '/');
    base = base == nullptr ? path : base + 1;
    if (std::strcmp(base, "libzqtavi.so") == 0) {
        static_cast<std::vector<std::string>*>(data)->push_back(realPath(path));
    }
    return 0;
}

// The bridge must be bound to the double: one libzqtavi.so in the process, the double, and the
// bridge's own lookup of a host function must land in it.
void requireTheDouble() {
    const std::string doublePath = fileOf(reinterpret_cast<void*>(&tavi_double::takeTrace));
    std::vector<std::string> loaded;
    dl_iterate_phdr(&collectTaviLibraries, &loaded);
    for (const std::string& path : loaded) {
        if (path != doublePath) {
            failScenario(__FILE__, __LINE__,
                         "the host stand-in " + path + " is loaded instead of the double " +
                             doublePath);
        }
    }
    // The loop above passes when nothing was collected, so this check catches an empty list, as
    // well as the same path loaded twice.
    FAULT_CHECK_MESSAGE(loaded.size() == 1, std::to_string(loaded.size()) + " libzqtavi.so loaded");

    using Cleaner = void (*)(std::string&);
    const std::string bridgePath = fileOf(reinterpret_cast<void*>(
        static_cast<Cleaner>(&JavaInterfaceToWeb::replaceNewLineAndBackSlash)));
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the check
    // cannot itself bring in a second copy.
    void* bridge = dlopen(bridgePath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    FAULT_CHECK_MESSAGE(bridge != nullptr, "the bridge " + bridgePath + " is not loaded");
    // Searched in the bridge and then its needed libraries, as the bridge's own calls are bound.
    void* findClass = dlsym(bridge, "_ZN4tavi13dexoFindClassEPKc");
    // Gives back just the reference that dlopen added; the library was loaded before, so findClass
    // remains usable below.
    dlclose(bridge);
    SCENARIO_CHECK(findClass != nullptr);
    FAULT_CHECK_MESSAGE(fileOf(findClass) == doublePath,
                        "the bridge reaches dexoFindClass in " + fileOf(findClass));
    // The executable's own binding is resolved separately from the bridge's, so it is checked as
    // well.
    SCENARIO_CHECK(fileOf(reinterpret_cast<void*>(&tavi::dexoFindClass)) == doublePath);
}

} // namespace

// Copies each line and replaces every "#" followed by digits. Lines "new #17", "new #9", "delete
// #17" become "new #1", "new #2", "delete #1". The numbering is shared by the lines of one call
// and starts afresh with the next, so numbers from two traces must not be matched with each other.
Trace takeTrace() {
    std::map<std::string, int> renumbered;
    Trace trace;
    for (const std::string& line : tavi_double::takeTrace()) {
        std::string result;
        std::size_t at = 0;
        while (at < line.size()) {
            std::size_t digits = at + 1;
            // Moves past the digits only if the current character is "#". If digits has not moved,
            // this is ordinary text or a lone "#", and one character is copied as it is.
            while (line[at] == '#' && digits < line.size() &&
                   std::isdigit(static_cast<unsigned char>(line[digits]))) {
                ++digits;
            }
            if (digits == at + 1) {
                result += line[at++];
                continue;
            }
            auto [entry, added] = renumbered.emplace(line.substr(at + 1, digits - at - 1), 0);
            if (added) {
                // The size already includes the new entry, so the first reference gets 1 and the
                // second 2; a known one keeps its number.
                entry->second = static_cast<int>(renumbered.size());
            }
            result += "#" + std::to_string(entry->second);
            at = digits;
        }
        trace.push_back(std::move(result));
    }
    return trace;
}

std::string show(const Trace& trace) {
    std::string text;
    for (const std::string& line : trace) {
        text += "    " + line + "\n";
    }
    return text;
}

void expectTrace(const char* file, int line, const Trace& actual, const Trace& expected) {
    if (actual == expected) {
        return;
    }
    std::ostringstream message;
    message << "the trace differs from the expected one\n";
    // Runs to the longer trace, so missing or surplus lines show up against "<nothing>".
    const std::size_t lines = std::max(actual.size(), expected.size());
    bool marked = false;
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string got = i < actual.size() ? actual[i] : "<nothing>";
        const std::string want = i < expected.size() ? expected[i] : "<nothing>";
        const bool differs = got != want;
        message << (differs && !marked ? ">>> " : "    ") << got << "\n";
        if (differs && !marked) {
            message << "    expected here: " << want << "\n";
            marked = true;
        }
    }
    message << "expected trace:\n" << show(expected);
    failScenario(file, line, message.str());
}

// One pass over the trace, in which each line can satisfy at most one expected line. Expecting
// "a", "b", the trace "b", "a", "b" passes, while "b", "a" fails and names "b".
void expectInOrder(const char* file, int line, const Trace& actual, const Trace& expected) {
    std::size_t next = 0;
    for (const std::string& got : actual) {
        if (next < expected.size() && got.rfind(expected[next], 0) == 0) {
            ++next;
        }
    }
    if (next < expected.size()) {
        failScenario(file, line,
                     "the trace lacks, in this order: " + expected[next] + "\ntrace:\n" +
                         show(actual));
    }
}

// A line that holds the text twice still counts once.
long countContaining(const Trace& trace, const std::string& text) {
    long count = 0;
    for (const std::string& line : trace) {
        if (line.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Looks into the holder directly, so that asking does not create a registry; "no registry" is thus
// told apart from "none", a registry without a handler for the channel.
std::string registryEntry(const std::string& channel) {
    MessageHandlerRegistry* registry = MessageHandlerRegistry::s_pMessageHandlerRegistry.get();
    if (registry == nullptr) {
        return "no registry";
    }
    return entryText(registry->getChannelHandler(channel));
}

std::string entryText(const ChannelHandlerEntry& entry) {
    if (entry.handler == nullptr) {
        return entry.subscriptionFlag ? "null handler, true" : "none";
    }
    return std::string("handler ") + entry.handler->name() +
           (entry.subscriptionFlag ? ", true" : ", false");
}

void beginScenario(ReleaseAtExit release, const char* keptChannel) {
    // Comes first, because the hook and all later counts mean something only if the bridge calls
    // the double.
    requireTheDouble();
    ExitExpectation& e = expectation();
    e.release = release;
    e.keptChannel = keptChannel;
    tavi_double::setReleaseHook(&onRelease);
    std::atexit(&verdictAtExit);
    countBridgeExitRegistrations();
}

void expectReleasesWhileRunning(long count) {
    expectation().releasesWhileRunning = count;
}

void checkAfterRelease(void (*check)()) {
    // Holds one function; a second call replaces the first.
    expectation().afterRelease = check;
}

void endScenario() {
    const std::vector<std::string> violations = tavi_double::violations();
    FAULT_CHECK_MESSAGE(violations.empty(), violations.empty() ? "" : violations.front());
    ExitExpectation& e = expectation();
    // Taken as the baseline for the exit checks: every release after this point counts as one made
    // at exit.
    e.releasesAtEnd = tavi_double::releaseCalls();
    FAULT_CHECK_MESSAGE(e.releasesAtEnd == e.releasesWhileRunning,
                        "safeGlobalRefDelete was called " + std::to_string(e.releasesAtEnd) +
                            " times while the scenario ran, last with " +
                            tavi_double::describe(tavi_double::lastReleased()));
    const long registrations = e.release == ReleaseAtExit::TheGlobal ? 1 : 0;
    FAULT_CHECK_MESSAGE(bridgeExitRegistrations() == registrations,
                        "the bridge registered " + std::to_string(bridgeExitRegistrations()) +
                            " exit handlers, " + std::to_string(registrations) + " expected");
    // Must be read after the scenario has made its bindings, as it is the reference expected at
    // exit.
    e.global = tavi_double::lastGlobalRef();
    MessageHandlerRegistry* registry = MessageHandlerRegistry::s_pMessageHandlerRegistry.get();
    e.registryAtEnd = registry != nullptr;
    if (e.keptChannel != nullptr) {
        SCENARIO_CHECK(registry != nullptr);
        // The handler must not be null, or a lost entry could not be told from a kept one at exit.
        e.keptHandler = registry->getChannelHandler(e.keptChannel).handler;
        SCENARIO_CHECK(e.keptHandler != nullptr);
    }
    tavi_double::setObserver(nullptr);
    // Last, so that the exit checks start only once all the values they compare with are in place.
    e.mainEnded = true;
}

BridgeStatus readStatus() {
    BridgeStatus status;
    readBridgeStatus(status);
    SCENARIO_CHECK(status.size == sizeof(BridgeStatus));
    // The room that later versions take is zero in this one.
    for (const OperationCounts& counts : status.operations) {
        for (const std::uint64_t word : counts.reserved) {
            SCENARIO_CHECK(word == 0);
        }
    }
    for (const std::uint64_t word : status.lastClearedException.reserved) {
        SCENARIO_CHECK(word == 0);
    }
    return status;
}

std::string bindingText(const BridgeStatus& status) {
    std::string text = bindingStateName(status.binding);
    if (status.missingMethods != 0) {
        text += ", missing";
        const std::pair<std::uint32_t, const char*> methods[] = {
            {kMissingPublish, "publish"},
            {kMissingSubscribe, "subscribe"},
            {kMissingUnsubscribe, "unsubscribe"},
            {kMissingInitialize, "initialize"},
        };
        // Names follow the table's order, whatever order the bits were set in. A set bit that is
        // not in the table leaves ", missing" without a name for it.
        for (const auto& [bit, name] : methods) {
            if ((status.missingMethods & bit) != 0) {
                text += std::string(" ") + name;
            }
        }
    }
    return text + ", attempts " + std::to_string(status.bindingAttempts) + ", retry in " +
           std::to_string(status.retryInNanoseconds) + " ns";
}

// Walks kOperationCountFields, whose entries pair a name with a pointer to member, and prints
// differences rather than totals: calls going from 4 to 7 gives "calls 3".
std::string countsSince(const BridgeStatus& before, const BridgeStatus& after,
                        BridgeOperation operation) {
    const OperationCounts& first = before.operations[static_cast<std::size_t>(operation)];
    const OperationCounts& second = after.operations[static_cast<std::size_t>(operation)];
    std::string text;
    for (const auto& [name, field] : kOperationCountFields) {
        if (second.*field != first.*field) {
            text += (text.empty() ? "" : ", ") + std::string(name) + " " +
                    std::to_string(static_cast<long long>(second.*field - first.*field));
        }
    }
    return text.empty() ? "nothing" : text;
}

std::string clearedText(const BridgeStatus& status) {
    const ClearedJavaException& cleared = status.lastClearedException;
    // A sequence of zero means that no exception has been recorded, so the other fields are not
    // shown.
    if (cleared.sequence == 0) {
        return "none";
    }
    return "#" + std::to_string(cleared.sequence) + " " + bridgeOperationName(cleared.operation) +
           " \"" + cleared.channel + "\"" + (cleared.channelCut ? " (cut)" : "") + " \"" +
           cleared.text + "\"" + (cleared.textCut ? " (cut)" : "");
}

} // namespace velmora_bridge::fault
