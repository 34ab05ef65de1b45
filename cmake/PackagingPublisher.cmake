# The publisher's package, included by Packaging.cmake when the publisher is built
# (VELMORA_BRIDGE_BUILD_PUBLISHER):
#   .tar.gz  the component velmora_bridge_publisher joins the tree.
#   .deb     libzqvelmora-bridge-publisher, the component velmora_bridge_publisher below
#            /opt/velmora_bridge (bin/kelvix/libvelmora_bridge_publisher.so beside the bridge,
#            include/velmora_bridge/publisher, the CMake targets and velmora_bridge_publisher.pc),
#            with its copyright file, changelog and lintian overrides as the others have.
# As the delivery library's, the package is needed where the host application runs, so it depends
# on the bridge's library package only; building against it takes the bridge's development package,
# whose CMake package finds the publisher's targets, which it suggests. dpkg-shlibdeps gives what
# the library file needs (libstdc++, libc) and warns that no package provides
# libzqvelmora_bridge.so, which the package names itself.

list(APPEND CPACK_COMPONENTS_ALL velmora_bridge_publisher)
set(VELMORA_BRIDGE_DEB_PUBLISHER "libzqvelmora-bridge-publisher")
# The group whose documentation the packaging makes and whose component the .deb's settings put in
# a package of its own (Packaging.cmake, CPackGeneratorSettings.cmake.in).
list(APPEND VELMORA_BRIDGE_DEB_COMPANION_GROUPS PUBLISHER)

set(CPACK_DEBIAN_PUBLISHER_PACKAGE_NAME "${VELMORA_BRIDGE_DEB_PUBLISHER}")
set(CPACK_DEBIAN_PUBLISHER_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PUBLISHER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PUBLISHER_PACKAGE_DEPENDS "${VELMORA_BRIDGE_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PUBLISHER_PACKAGE_SUGGESTS "${VELMORA_BRIDGE_DEB_DEVELOPMENT} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PUBLISHER_DESCRIPTION
"Native publish and subscribe through a Java class - publisher
The bridge lets the native code of a desktop application publish messages on
channels, subscribe handlers to them and build JSON payloads, through a Java
class that runs in the JVM the same process hosts.
.
This package holds the publisher, a library that queues the messages of a
thread that must never wait for Java (a UI thread) within set bounds, and
hands them to the bridge on a thread of its own. It installs below
/opt/velmora_bridge the library beside the bridge in bin/kelvix, its headers,
the CMake target velmora_bridge::publisher and the pkg-config file
velmora_bridge_publisher.pc.")
