# The install rules, in components:
#   velmora_bridge_runtime       bin/kelvix/libzqvelmora_bridge.so and its .debug file
#   velmora_bridge_development   the headers with velmora_bridge/Version.h, the CMake package and
#                                velmora_bridge.pc
#   velmora_bridge_host_stand_in this project's stand-in for the host's libzqtavi.so, in
#                                sys/os/kelvix, and its header (host/tavi/CMakeLists.txt); only when
#                                asked for by name, as it would replace the host's own library
#   velmora_bridge_examples      the demonstration program and its jar (examples/CMakeLists.txt);
#                                only when asked for by name
# No installed file names a folder of the build machine: the CMake package and the .pc file find
# the installation from their own place in it.

include(CMakePackageConfigHelpers)

install(TARGETS velmora_bridge EXPORT velmora_bridgeTargets
  LIBRARY DESTINATION "${VELMORA_BRIDGE_INSTALL_LIBDIR}" COMPONENT velmora_bridge_runtime
  RUNTIME DESTINATION "${VELMORA_BRIDGE_INSTALL_LIBDIR}" COMPONENT velmora_bridge_runtime)
install(FILES "$<TARGET_FILE:velmora_bridge>.debug"
  DESTINATION "${VELMORA_BRIDGE_INSTALL_LIBDIR}" COMPONENT velmora_bridge_runtime)

install(DIRECTORY include/velmora_bridge "${VELMORA_BRIDGE_GENERATED_INCLUDE_DIR}/velmora_bridge"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT velmora_bridge_development)

set(VELMORA_BRIDGE_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/velmora_bridge")
install(EXPORT velmora_bridgeTargets
  NAMESPACE velmora_bridge::
  DESTINATION "${VELMORA_BRIDGE_CMAKEDIR}"
  COMPONENT velmora_bridge_development)
configure_package_config_file(cmake/velmora_bridgeConfig.cmake.in
  "${PROJECT_BINARY_DIR}/velmora_bridgeConfig.cmake"
  INSTALL_DESTINATION "${VELMORA_BRIDGE_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/velmora_bridgeConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/velmora_bridgeConfig.cmake"
  "${PROJECT_BINARY_DIR}/velmora_bridgeConfigVersion.cmake"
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
