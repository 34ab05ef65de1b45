# The publisher's packages, included by Packaging.cmake when the publisher is built
# (VELMORA_BRIDGE_BUILD_PUBLISHER):
#   .tar.gz  the components velmora_bridge_publisher_runtime and
#            velmora_bridge_publisher_development join the tree.
#   .deb     libzqvelmora-bridge-publisher      velmora_bridge_publisher_runtime:
#                                               bin/kelvix/libvelmora_bridge_publisher.so below
#                                               /opt/velmora_bridge; Depends from dpkg-shlibdeps and
#                                               on the bridge's library package of the same version
#            libzqvelmora-bridge-publisher-dev  velmora_bridge_publisher_development: the headers
#                                               (include/velmora_bridge/publisher), the CMake target
#                                               velmora_bridge::publisher and
#                                               velmora_bridge_publisher.pc; Depends on the library
#                                               package and the bridge's development package
#            each with its copyright file, changelog and lintian overrides as the others have.
# dpkg-shlibdeps does not find libzqvelmora_bridge.so, which the package names itself.

list(APPEND CPACK_COMPONENTS_ALL velmora_bridge_publisher_runtime
  velmora_bridge_publisher_development)
set(VELMORA_BRIDGE_DEB_PUBLISHER_RUNTIME "libzqvelmora-bridge-publisher")
set(VELMORA_BRIDGE_DEB_PUBLISHER_DEVELOPMENT "libzqvelmora-bridge-publisher-dev")
# The groups whose documentation the packaging makes besides the library's three.
list(APPEND VELMORA_BRIDGE_DEB_COMPANION_GROUPS PUBLISHER_RUNTIME PUBLISHER_DEVELOPMENT)

set(CPACK_DEBIAN_PUBLISHER_RUNTIME_PACKAGE_NAME "${VELMORA_BRIDGE_DEB_PUBLISHER_RUNTIME}")
set(CPACK_DEBIAN_PUBLISHER_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PUBLISHER_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PUBLISHER_RUNTIME_PACKAGE_DEPENDS
  "${VELMORA_BRIDGE_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PUBLISHER_RUNTIME_DESCRIPTION
"Native publish and subscribe through a Java class - publisher
The bridge lets the native code of a desktop application publish messages on
channels, subscribe handlers to them and build JSON payloads, through a Java
class that runs in the JVM the same process hosts.
.
This package holds the publisher, a library that queues the messages of a
thread that must never wait for Java (a UI thread) within set bounds, and
hands them to the bridge on a thread of its own. It installs
libvelmora_bridge_publisher.so beside the bridge, in
/opt/velmora_bridge/bin/kelvix.")

set(CPACK_DEBIAN_PUBLISHER_DEVELOPMENT_PACKAGE_NAME "${VELMORA_BRIDGE_DEB_PUBLISHER_DEVELOPMENT}")
set(CPACK_DEBIAN_PUBLISHER_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PUBLISHER_DEVELOPMENT_PACKAGE_DEPENDS
  "${VELMORA_BRIDGE_DEB_PUBLISHER_RUNTIME} (= ${PROJECT_VERSION}), ${VELMORA_BRIDGE_DEB_DEVELOPMENT} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PUBLISHER_DEVELOPMENT_DESCRIPTION
"Native publish and subscribe through a Java class - publisher development
The bridge lets the native code of a desktop application publish messages on
channels, subscribe handlers to them and build JSON payloads, through a Java
class that runs in the JVM the same process hosts.
.
This package holds the publisher's headers, below
/opt/velmora_bridge/include/velmora_bridge/publisher, its CMake target
velmora_bridge::publisher and the pkg-config file
velmora_bridge_publisher.pc.")
