# Packages of the installation tree, made by `cpack` in the build folder (into packages/):
#   .tar.gz  the components velmora_bridge_runtime, velmora_bridge_development and
#            velmora_bridge_host_stand_in: a tree that runs on its own, unpacked anywhere.
#   .deb     velmora_bridge_runtime and velmora_bridge_development only, below /opt/velmora_bridge.
#            It never carries the host-library stand-in, which would take the place of the host's
#            own libzqtavi.so; the host's installation provides that library in sys/os/kelvix.
# The .deb's dependencies are written here: dpkg-shlibdeps cannot resolve libzqtavi.so, which no
# Debian package provides.

set(CPACK_PACKAGE_NAME "velmora_bridge")
set(CPACK_PACKAGE_VENDOR "Quarvel")
set(CPACK_PACKAGE_CONTACT "Quarvel toolbox developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Publish and subscribe from native code on channels served by a Java class")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "velmora_bridge-${PROJECT_VERSION}-Linux-x86_64")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_SOURCE_GENERATOR "")

# One package per generator, of the components listed for it.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL
  velmora_bridge_runtime velmora_bridge_development velmora_bridge_host_stand_in)
set(VELMORA_BRIDGE_DEB_COMPONENTS velmora_bridge_runtime velmora_bridge_development)
set(VELMORA_BRIDGE_DEB_PREFIX "/opt/velmora_bridge")

set(CPACK_DEBIAN_PACKAGE_NAME "libzqvelmora-bridge")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libboost-thread1.74.0, libpocofoundation80, libpocojson80, libtbb12, libstdc++6, libgcc-s1, libc6 (>= 2.34)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libboost-thread-dev, libpoco-dev, libtbb-dev")

# The settings that differ between the generators are taken when cpack runs each of them.
configure_file("${PROJECT_SOURCE_DIR}/cmake/CPackGeneratorSettings.cmake.in"
  "${PROJECT_BINARY_DIR}/CPackGeneratorSettings.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackGeneratorSettings.cmake")

include(CPack)
