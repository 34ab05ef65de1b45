// Uses the installed bridge through its public headers and checks what it gets back: a channel
// recorded in the process-wide registry, a JSON object written as text, cleaned text and the
// version record. It also checks that the bridge and the host library it needs were loaded from the
// installation given on the command line. Exits non-zero on the first mismatch.

#include <velmora_bridge/JSONObject.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/LibraryIdentity.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/Version.h>

#include <link.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// The bridge's headers are C++17, and its target makes every program that links it C++17, also
// one that asks for an older standard.
static_assert(__cplusplus >= 201703L, "the bridge's target did not make this program C++17");

namespace velmora_bridge {
// The application defines its handlers; the bridge only keeps pointers to them.
class MessageHandler {};
} // namespace velmora_bridge

namespace {

// Failed checks add up here instead of ending the run, so one run reports every mismatch that its
// checks meet; main turns the total into the exit status.
int g_failures = 0;

void check(bool condition, const std::string& what) {
    if (!condition) {
        std::cerr << "consumer: " << what << '\n';
        ++g_failures;
    }
}

// Resolves symbolic links and relative parts so that two spellings of one file compare equal. A
// path that can't be resolved, such as a missing file, gives an empty text, so callers must rule
// out empty before they compare two results.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Copies the loader's names into strings, so the list stays usable after the iteration ends.
std::vector<std::string> loadedObjects() {
    std::vector<std::string> names;
    // The callback is a plain C function pointer, so the lambda can't capture anything; the vector
    // reaches it through the void pointer passed as the last argument.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
            // Zero tells dl_iterate_phdr to go on; any other value would end the walk after this
            // object.
            return 0;
        },
        &names);
    return names;
}

// The file that the loader loaded under that file name, resolved, or an empty text.
std::string loadedFile(const std::string& fileName) {
    for (const std::string& name : loadedObjects()) {
        // The length test comes first because the unsigned subtraction below would wrap for a
        // shorter name and make compare throw. The added slash demands a whole file name: for
        // "libzqtavi.so" (12 characters) in a 31-character path, the comparison starts at position
        // 18, on the slash, so "/x/mylibzqtavi.so" doesn't match.
        if (name.size() >= fileName.size() + 1 &&
            name.compare(name.size() - fileName.size() - 1, std::string::npos, "/" + fileName) ==
                0) {
            return realPath(name);
        }
    }
    return std::string();
}

// Takes one channel through recording, lookup and removal. The handler is a local object, so its
// entry has to be removed before this function returns, or the process-wide registry would keep a
// dangling pointer.
void checkRegistry() {
    velmora_bridge::MessageHandler handler;
    velmora_bridge::MessageHandlerRegistry* registry =
        velmora_bridge::MessageHandlerRegistry::getInstance();
    check(registry != nullptr, "getInstance() gave null");
    check(registry == velmora_bridge::MessageHandlerRegistry::getInstance(),
          "getInstance() gave two registries");
    registry->addChannelHandler("consumer/channel", &handler, true);
    const velmora_bridge::ChannelHandlerEntry& entry =
        registry->getChannelHandler("consumer/channel");
    check(entry.handler == &handler && entry.subscriptionFlag,
          "the recorded channel was not found");
    // Looking up a channel that was never recorded must still give an entry, with a null handler
    // and the flag unset.
    const velmora_bridge::ChannelHandlerEntry& other =
        registry->getChannelHandler("consumer/other");
    check(other.handler == nullptr && !other.subscriptionFlag,
          "a channel without entry has a handler");
    registry->removeChannelHandler("consumer/channel");
    check(registry->getChannelHandler("consumer/channel").handler == nullptr,
          "the removed channel is still recorded");
}

void checkJsonObject() {
    velmora_bridge::JSONObject object;
    object.set("name", std::string("velmora"));
    object.set("count", 3);
    object.set("enabled", true);
    // Set and then removed, so that the expected text also proves that remove() leaves no trace of
    // the member.
    object.set("dropped", std::string("gone"));
    object.remove("dropped");
    std::ostringstream text;
    object.stringify(text);
    std::cout << "JSON object: " << text.str() << '\n';
    // The members are expected in alphabetical order, not in the order they were set: "name" was
    // set first and comes last.
    check(text.str() == R"({"count":3,"enabled":true,"name":"velmora"})",
          "unexpected JSON text " + text.str());
}

void checkTextCleaning() {
    // In memory this text holds one newline and two single backslashes. The newline becomes a
    // space and each backslash a slash, so the length stays the same.
    std::string narrow = "line one\nC:\\dir\\file";
    velmora_bridge::JavaInterfaceToWeb::replaceNewLineAndBackSlash(narrow);
    check(narrow == "line one C:/dir/file", "unexpected cleaned text " + narrow);
    // The same rules through the UTF-16 overload.
    std::u16string wide = u"a\nb\\c";
    velmora_bridge::JavaInterfaceToWeb::replaceNewLineAndBackSlash(wide);
    check(wide == u"a b/c", "unexpected cleaned UTF-16 text");
}

void checkVersion() {
    check(libzqvelmora_bridge_version != nullptr, "the version record is null");
    // Building a std::string from a null pointer is undefined, so the comparisons run only when
    // the record exists.
    if (libzqvelmora_bridge_version != nullptr) {
        std::cout << "Version record: " << libzqvelmora_bridge_version << '\n';
        check(std::string(libzqvelmora_bridge_version) == VELMORA_BRIDGE_PACKAGE_VERSION,
              std::string("the version record differs from the package version ") +
                  VELMORA_BRIDGE_PACKAGE_VERSION);
        check(std::string(libzqvelmora_bridge_version) == VELMORA_BRIDGE_VERSION_TEXT,
              std::string("the version record differs from velmora_bridge/Version.h, ") +
                  VELMORA_BRIDGE_VERSION_TEXT);
    }
    const std::string fromNumbers = std::to_string(VELMORA_BRIDGE_VERSION_MAJOR) + "." +
                                    std::to_string(VELMORA_BRIDGE_VERSION_MINOR) + "." +
                                    std::to_string(VELMORA_BRIDGE_VERSION_PATCH) + "." +
                                    std::to_string(VELMORA_BRIDGE_VERSION_TWEAK);
    check(fromNumbers == VELMORA_BRIDGE_VERSION_TEXT, "the version macros give " + fromNumbers +
                                                          ", the version text " +
                                                          VELMORA_BRIDGE_VERSION_TEXT);
    // Checked while compiling, so a mismatch stops the build. Minor, patch and tweak take two
    // decimal digits each: 1, 2, 3 and 4 would give 1020304. A part of 100 or more would spill
    // into the one before it.
    static_assert(VELMORA_BRIDGE_VERSION == VELMORA_BRIDGE_VERSION_MAJOR * 1000000 +
                                                VELMORA_BRIDGE_VERSION_MINOR * 10000 +
                                                VELMORA_BRIDGE_VERSION_PATCH * 100 +
                                                VELMORA_BRIDGE_VERSION_TWEAK,
                  "the version number differs from its parts");
}

void checkLoadedFrom(const std::string& prefix) {
    const std::string bridge = loadedFile("libzqvelmora_bridge.so");
    const std::string host = loadedFile("libzqtavi.so");
    std::cout << "Bridge loaded from: " << bridge << '\n'
              << "Host library loaded from: " << host << '\n';
    // Without the empty test, a library that isn't loaded and a file missing from the installation
    // would both resolve to an empty text and pass as equal.
    check(!bridge.empty() && bridge == realPath(prefix + "/bin/kelvix/libzqvelmora_bridge.so"),
          "the bridge was not loaded from the installation");
    check(!host.empty() && host == realPath(prefix + "/sys/os/kelvix/libzqtavi.so"),
          "the host library was not loaded from the installation");
}

} // namespace

// Status 2 marks a wrong command line, apart from the failure status of the checks.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s installation-root\n", argv[0]);
        return 2;
    }
    checkLoadedFrom(argv[1]);
    checkRegistry();
    checkJsonObject();
    checkTextCleaning();
    checkVersion();
    // The count itself isn't returned, because an exit status keeps only its low 8 bits and 256
    // failures would read as success.
    return g_failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
