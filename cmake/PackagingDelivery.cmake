# The delivery library's package, included by Packaging.cmake when the library is built
# (VELMORA_BRIDGE_BUILD_DELIVERY):
#   .tar.gz  the component velmora_bridge_delivery joins the tree.
#   .deb     libzqvelmora-bridge-delivery, the component velmora_bridge_delivery below
#            /opt/velmora_bridge (bin/kelvix/libvelmora_bridge_delivery.so beside the bridge,
#            include/velmora_bridge/delivery, the CMake targets and velmora_bridge_delivery.pc),
#            with its copyright file, changelog and lintian overrides as the others have.
# The library is needed where the host application runs, so the package depends on the bridge's
# library package only, not on its development files: a machine that runs the application needs no
# compiler's headers. dpkg-shlibdeps gives what the library file needs (libstdc++, libc) and warns
# that no package provides libzqvelmora_bridge.so, which the package names itself. Building against
# it takes the bridge's development package, whose CMake package finds the delivery targets, and
# the JNI headers of a JDK: both are suggested.

list(APPEND CPACK_COMPONENTS_ALL velmora_bridge_delivery)
set(VELMORA_BRIDGE_DEB_DELIVERY "libzqvelmora-bridge-delivery")
list(APPEND VELMORA_BRIDGE_DEB_KIT_GROUPS DELIVERY)

set(CPACK_DEBIAN_DELIVERY_PACKAGE_NAME "${VELMORA_BRIDGE_DEB_DELIVERY}")
set(CPACK_DEBIAN_DELIVERY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DELIVERY_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DELIVERY_PACKAGE_DEPENDS "${VELMORA_BRIDGE_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DELIVERY_PACKAGE_SUGGESTS
  "${VELMORA_BRIDGE_DEB_DEVELOPMENT} (= ${PROJECT_VERSION}), default-jdk-headless | openjdk-17-jdk-headless")
set(CPACK_DEBIAN_DELIVERY_DESCRIPTION
"Native publish and subscribe through a Java class - delivery library
The bridge lets the native code of a desktop application publish messages on
channels, subscribe handlers to them and build JSON payloads, through a Java
class that runs in the JVM the same process hosts.
.
This package holds the delivery library, which hands the messages that the
Java service passes to native code to the handlers subscribed through the
bridge, through a native method it registers for the service or a plain C++
call, with no JNI written by the host. It installs below /opt/velmora_bridge
the library beside the bridge in bin/kelvix, its headers, the CMake target
velmora_bridge::delivery and the pkg-config file velmora_bridge_delivery.pc.")
