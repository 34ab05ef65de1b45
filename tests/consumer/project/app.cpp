// The program that the pkg-config command lines of docs/integration.md build and run: it includes
// the public headers, calls the bridge and prints the library file's version record. Exits non-zero
// if the library's text cleaning or its version record is not what the headers say.

#include <velmora_bridge/JSONObject.h>
#include <velmora_bridge/JavaInterfaceToWeb.h>
#include <velmora_bridge/Version.h>

#include <iostream>
#include <string>

extern "C" const char* libzqvelmora_bridge_version;

int main() {
    std::string text = "a\\b\nc";
    velmora_bridge::JavaInterfaceToWeb::replaceNewLineAndBackSlash(text);
    if (text != "a/b c") {
        std::cerr << "app: cleaned text is '" << text << "'\n";
        return 1;
    }
    if (libzqvelmora_bridge_version == nullptr ||
        std::string(libzqvelmora_bridge_version) != VELMORA_BRIDGE_VERSION_TEXT) {
        std::cerr << "app: the library's version record differs from the headers' "
                  << VELMORA_BRIDGE_VERSION_TEXT << '\n';
        return 1;
    }
    std::cout << "app: libzqvelmora_bridge " << libzqvelmora_bridge_version << '\n';
    return 0;
}
