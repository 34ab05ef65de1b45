// Where the recording jar is: beside the kit's library, at the same relative place in the build
// tree as in every installation (VELMORA_BRIDGE_TESTING_JAR_FROM_LIBRARY, from the library's
// folder), so the path is found at run time and no installed file names a folder.

#include <velmora_bridge/testing/ServiceKit.h>

#include <dlfcn.h>

namespace velmora_bridge::testkit {

std::string ServiceKit::recordingJarPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ServiceKit::recordingJarPath), &info) == 0 ||
        info.dli_fname == nullptr) {
        throw KitError("velmora_bridge test kit: the file of its own library is not known");
    }
    std::string library(info.dli_fname);
    const std::size_t slash = library.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : library.substr(0, slash);
    return folder + "/" + VELMORA_BRIDGE_TESTING_JAR_FROM_LIBRARY;
}

} // namespace velmora_bridge::testkit
