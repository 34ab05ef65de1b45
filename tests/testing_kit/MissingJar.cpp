// The kit's library without its recording jar beside it (MissingJar.cmake loads a copy of the
// library from a folder of its own): ServiceKit::start() names the file it looked for and where,
// and starts nothing that a later start would trip over. Exits 0 when so.

#include "JniTestSupport.h"

#include <velmora_bridge/testing/ServiceKit.h>

#include <cstdio>
#include <string>

using velmora_bridge::testkit::KitError;
using velmora_bridge::testkit::ServiceKit;

int main() {
    const std::string jar = ServiceKit::recordingJarPath();
    std::string message;
    try {
        ServiceKit::start();
        std::printf("FAILED: the kit started without its jar %s\n", jar.c_str());
        return 1;
    } catch (const KitError& error) {
        message = error.what();
    }
    std::printf("start() said: %s\n", message.c_str());
    int failed = 0;
    for (const std::string& part :
         {"its recording jar " + jar + " is missing", std::string("beside its own library"),
          std::string("share/velmora_bridge/velmora_bridge_testing.jar")}) {
        if (message.find(part) == std::string::npos) {
            std::printf("FAILED: the message does not say \"%s\"\n", part.c_str());
            ++failed;
        }
    }
    if (ServiceKit::isBound() || velmora_bridge::test_support::createdJvm() != nullptr) {
        std::printf("FAILED: a kit or a JVM was left behind\n");
        ++failed;
    }
    return failed == 0 ? 0 : 1;
}
