# The install rules, in components:
#   velmora_bridge_runtime       bin/kelvix/libzqvelmora_bridge.so
#   velmora_bridge_debug_info    its .debug file beside it, bin/kelvix/libzqvelmora_bridge.so.debug
#   velmora_bridge_development   the headers with velmora_bridge/Version.h, the CMake package (with
#                                the JDK choice that its test kit component shares with this build)
#                                and velmora_bridge.pc
#   velmora_bridge_host_stand_in this project's stand-in for the host's libzqtavi.so, in
#                                sys/os/kelvix, and its header (host/tavi/CMakeLists.txt); only when
#                                asked for by name, as it would replace the host's own library
#   velmora_bridge_examples      the demonstration program and its jar (examples/CMakeLists.txt);
#                                only when asked for by name
#   velmora_bridge_delivery      the delivery library: its library file beside the bridge, headers
#                                (include/velmora_bridge/delivery), CMake targets and .pc file
#                                (delivery/CMakeLists.txt)
#   velmora_bridge_publisher     the publisher: its library file beside the bridge, headers
#                                (include/velmora_bridge/publisher), CMake targets and .pc file
#                                (publisher/CMakeLists.txt)
#   velmora_bridge_testing       the test kit for hosts' unit tests: its library, headers
#                                (include/velmora_bridge/testing), jar, CMake targets and .pc
#                                file (testing/CMakeLists.txt)
# and, for the .deb only (Packaging.cmake), each asked for by name:
#   velmora_bridge_deb_debug     the .debug file where the debugger looks it up by the library's
#                                build ID, /usr/lib/debug/.build-id/<xx>/<rest>.debug
#   velmora_bridge_deb_doc_<package>  /usr/share/doc/<package>/copyright and changelog.gz, and the
#                                package's lintian overrides
# No installed file names a folder of the build machine: the CMake package and the .pc file find
# the installation from their own place in it.

include(CMakePackageConfigHelpers)

install(TARGETS velmora_bridge EXPORT velmora_bridgeTargets
  LIBRARY DESTINATION "${VELMORA_BRIDGE_INSTALL_LIBDIR}" COMPONENT velmora_bridge_runtime
  RUNTIME DESTINATION "${VELMORA_BRIDGE_INSTALL_LIBDIR}" COMPONENT velmora_bridge_runtime)
install(FILES "$<TARGET_FILE:velmora_bridge>.debug"
  DESTINATION "${VELMORA_BRIDGE_INSTALL_LIBDIR}" COMPONENT velmora_bridge_debug_info)
# The build ID is known once the library is linked, so the file's place is found when installing.
# The destination is absolute: the .deb is staged with DESTDIR.
find_program(VELMORA_BRIDGE_READELF NAMES readelf REQUIRED)
install(CODE "
  set(velmora_bridge_library \"$<TARGET_FILE:velmora_bridge>\")
  set(velmora_bridge_readelf \"${VELMORA_BRIDGE_READELF}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallDebugByBuildId.cmake\")"
  COMPONENT velmora_bridge_deb_debug EXCLUDE_FROM_ALL)

install(DIRECTORY include/velmora_bridge "${VELMORA_BRIDGE_GENERATED_INCLUDE_DIR}/velmora_bridge"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT velmora_bridge_development
  PATTERN testing EXCLUDE PATTERN delivery EXCLUDE PATTERN publisher EXCLUDE)

set(VELMORA_BRIDGE_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/velmora_bridge")
install(EXPORT velmora_bridgeTargets
  NAMESPACE velmora_bridge::
  DESTINATION "${VELMORA_BRIDGE_CMAKEDIR}"
  COMPONENT velmora_bridge_development)
# Where the host's installation has libzqtavi.so, which the bridge's search path reaches from
# bin/kelvix.
set(VELMORA_BRIDGE_HOST_TAVI_INSTALL_DIR "sys/os/kelvix")
configure_package_config_file(cmake/velmora_bridgeConfig.cmake.in
  "${PROJECT_BINARY_DIR}/velmora_bridgeConfig.cmake"
  INSTALL_DESTINATION "${VELMORA_BRIDGE_CMAKEDIR}"
  PATH_VARS VELMORA_BRIDGE_HOST_TAVI_INSTALL_DIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/velmora_bridgeConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
# velmora_bridgeJdk.cmake chooses the JDK for the test kit's component as this build chose its own.
install(FILES
  "${PROJECT_BINARY_DIR}/velmora_bridgeConfig.cmake"
  "${PROJECT_BINARY_DIR}/velmora_bridgeConfigVersion.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/velmora_bridgeJdk.cmake"
  DESTINATION "${VELMORA_BRIDGE_CMAKEDIR}"
  COMPONENT velmora_bridge_development)

# pkg-config: the prefix is reached from the .pc file's own folder.
set(VELMORA_BRIDGE_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH VELMORA_BRIDGE_PC_TO_PREFIX "/root/${VELMORA_BRIDGE_PKGCONFIGDIR}" "/root")
string(REGEX REPLACE "/$" "" VELMORA_BRIDGE_PC_TO_PREFIX "${VELMORA_BRIDGE_PC_TO_PREFIX}")
configure_file(cmake/velmora_bridge.pc.in "${PROJECT_BINARY_DIR}/velmora_bridge.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/velmora_bridge.pc"
  DESTINATION "${VELMORA_BRIDGE_PKGCONFIGDIR}"
  COMPONENT velmora_bridge_development)
