# The test kit's package, included by Packaging.cmake when the kit is built
# (VELMORA_BRIDGE_BUILD_TESTING_KIT):
#   .tar.gz  the component velmora_bridge_testing joins the tree.
#   .deb     libzqvelmora-bridge-testing-dev, the component velmora_bridge_testing below
#            /opt/velmora_bridge (lib/libvelmora_bridge_testing.so, include/velmora_bridge/testing,
#            share/velmora_bridge/velmora_bridge_testing.jar, the CMake targets and
#            velmora_bridge_testing.pc), with its copyright file, changelog and lintian overrides
#            as the others have.
# Its Depends: dpkg-shlibdeps gives what the kit's library file needs (libstdc++, libc); the
# package names the rest itself. The library leaves the JVM's entry points to the test program,
# which links libjvm.so of a JDK: no package provides a libjvm.so that dpkg-shlibdeps could map
# (each JDK keeps it in a folder of its own), so the package depends on a JDK by name, Debian's
# default headless JDK or OpenJDK 17, the oldest the kit runs on; the JDK also brings the JNI
# headers and the java tools a host's test build uses. It needs the development package of the
# same version, whose CMake package finds the kit's targets, and on the delivery library of the same
# version, which the kit's deliver() is built on.

list(APPEND CPACK_COMPONENTS_ALL velmora_bridge_testing)
set(VELMORA_BRIDGE_DEB_TESTING "libzqvelmora-bridge-testing-dev")
list(APPEND VELMORA_BRIDGE_DEB_KIT_GROUPS TESTING)

set(CPACK_DEBIAN_TESTING_PACKAGE_NAME "${VELMORA_BRIDGE_DEB_TESTING}")
set(CPACK_DEBIAN_TESTING_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TESTING_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TESTING_PACKAGE_DEPENDS
  "${VELMORA_BRIDGE_DEB_DEVELOPMENT} (= ${PROJECT_VERSION}), ${VELMORA_BRIDGE_DEB_DELIVERY} (= ${PROJECT_VERSION}), default-jdk-headless | openjdk-17-jdk-headless")
# Only the header-only GoogleTest layer (velmora_bridge/testing/GoogleTest.h) needs GoogleMock.
set(CPACK_DEBIAN_TESTING_PACKAGE_SUGGESTS libgmock-dev)
set(CPACK_DEBIAN_TESTING_DESCRIPTION
"Native publish and subscribe through a Java class - test kit
The bridge lets the native code of a desktop application publish messages on
channels, subscribe handlers to them and build JSON payloads, through a Java
class that runs in the JVM the same process hosts.
.
This package holds the test kit that a host links into its unit tests: a
library that starts a JVM in the test process with a recording stand-in of the
service class, and reads back what the service received, with a header-only
layer for GoogleTest and GoogleMock. It installs below
/opt/velmora_bridge the library, its headers, the recording jar, the CMake
target velmora_bridge::testing and the pkg-config file
velmora_bridge_testing.pc.")
