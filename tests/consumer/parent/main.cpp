// The parent project's program: uses the bridge and checks that the bridge and the host library
// were loaded from the files the parent's build named,
// $<TARGET_FILE:velmora_bridge::velmora_bridge> among them. Exits non-zero on the first mismatch.

#include <velmora_bridge/JSONObject.h>
#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/Version.h>

#include <link.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

// The bridge's headers are C++17, and its target makes every program that links it C++17, also
// one that asks for an older standard.
static_assert(__cplusplus >= 201703L, "the bridge's target did not make this program C++17");

extern "C" const char* libzqvelmora_bridge_version;

namespace velmora_bridge {
class MessageHandler {};
} // namespace velmora_bridge

namespace {

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The loaded file whose name ends in "/" + fileName, resolved, or an empty text.
std::string loadedFile(const std::string& fileName) {
    struct Search {
        std::string suffix;
        std::string found;
    } search{"/" + fileName, std::string()};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const std::string name = info->dlpi_name;
            if (s->found.empty() && name.size() >= s->suffix.size() &&
                name.compare(name.size() - s->suffix.size(), std::string::npos, s->suffix) == 0) {
                s->found = name;
            }
            return 0;
        },
        &search);
    return search.found.empty() ? std::string() : realPath(search.found);
}

} // namespace

int main() {
    int failures = 0;
    auto check = [&failures](bool condition, const std::string& what) {
        if (!condition) {
            std::cerr << "parent_program: " << what << '\n';
            ++failures;
        }
    };

    const std::string bridge = loadedFile("libzqvelmora_bridge.so");
    const std::string host = loadedFile("libzqtavi.so");
    std::cout << "Bridge loaded from: " << bridge << "\nHost library loaded from: " << host << '\n';
    check(!bridge.empty() && bridge == realPath(PARENT_BRIDGE_FILE),
          std::string("the bridge was not loaded from ") + PARENT_BRIDGE_FILE);
    check(!host.empty() && host == realPath(PARENT_HOST_FILE),
          std::string("the host library was not loaded from ") + PARENT_HOST_FILE);

    velmora_bridge::MessageHandler handler;
    velmora_bridge::MessageHandlerRegistry::getInstance()->addChannelHandler("parent/channel",
                                                                             &handler, true);
    check(velmora_bridge::MessageHandlerRegistry::getInstance()
                  ->getChannelHandler("parent/channel")
                  .handler == &handler,
          "the recorded channel was not found");

    velmora_bridge::JSONObject object;
    object.set("parent", true);
    std::ostringstream text;
    object.stringify(text);
    check(text.str() == R"({"parent":true})", "unexpected JSON text " + text.str());

    check(std::string(libzqvelmora_bridge_version) == VELMORA_BRIDGE_VERSION_TEXT,
          "the version record differs from velmora_bridge/Version.h");
    std::cout << "Version " << libzqvelmora_bridge_version << '\n';
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
