// Uses the installed delivery library through its public headers, the JNI one included: a message
// delivered through the plain entry to a handler recorded in the registry, counted in the status.
// Checks that the library was loaded from the installation given on the command line. Exits
// non-zero on the first mismatch.

#include <velmora_bridge/MessageHandlerRegistry.h>
#include <velmora_bridge/delivery/Delivery.h>
#include <velmora_bridge/delivery/DeliveryStatus.h>
#include <velmora_bridge/delivery/NativeDelivery.h>

#include <link.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>

namespace velmora_bridge {
class MessageHandler {
public:
    std::string last;
};
} // namespace velmora_bridge

namespace {

// The real path of the loaded object whose file name is `name`, or "" when none is loaded.
std::string loadedFrom(const std::string& name) {
    struct Search {
        const std::string* name;
        std::string found;
    } search{&name, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const std::string path = info->dlpi_name;
            if (path.size() >= s->name->size() &&
                path.compare(path.size() - s->name->size(), s->name->size(), *s->name) == 0) {
                char real[PATH_MAX];
                if (realpath(path.c_str(), real) != nullptr) {
                    s->found = real;
                }
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <installation prefix>\n";
        return 2;
    }
    velmora_bridge::MessageHandler handler;
    velmora_bridge::MessageHandlerRegistry::getInstance()->addChannelHandler("in", &handler, true);
    velmora_bridge::delivery::setHandlerCall([](velmora_bridge::MessageHandler& h,
                                                const std::string&,
                                                const std::string& message) { h.last = message; });
    const velmora_bridge::delivery::DeliveryResult result =
        velmora_bridge::delivery::deliver("in", "hello");
    velmora_bridge::delivery::DeliveryStatus status;
    velmora_bridge::delivery::readDeliveryStatus(status);
    if (!result || handler.last != "hello" || status.counts.delivered != 1) {
        std::cerr << "delivery consumer: the message was not delivered: " << result.problem << '\n';
        return 1;
    }
    char prefix[PATH_MAX];
    if (realpath(argv[1], prefix) == nullptr) {
        std::cerr << "delivery consumer: no installation at " << argv[1] << '\n';
        return 1;
    }
    const std::string library = loadedFrom("/libvelmora_bridge_delivery.so");
    if (library != std::string(prefix) + "/bin/kelvix/libvelmora_bridge_delivery.so") {
        std::cerr << "delivery consumer: the library was loaded from '" << library << "'\n";
        return 1;
    }
    std::cout << "delivery consumer: delivered through " << library << '\n';
    return 0;
}
