# What every companion library of the bridge (the delivery library, the test kit, the publisher)
# is built and installed with, so that they stay alike: a shared library of C++17 that exports only
# what its headers mark (its <NAME>_BUILDING definition turns the marks into exports), keeps its
# search path as DT_RPATH, carries only its dynamic symbols, and is installed as a component of its
# own with its headers, its CMake targets and its pkg-config file.

# velmora_bridge_companion_library(<target> EXPORT_NAME <name> LIBRARY_DIR <dir> INSTALL_RPATH <path>
#                                  [UNDEFINED_ALLOWED] SOURCES <file>...)
# Makes the shared library <target> and its alias velmora_bridge::<name>, with the project's
# headers, its own folder src and the companions' shared helpers of common/, linked to the bridge
# (the in-tree target is the imported file that programs need by its plain name; the installed
# package's target has the same name). LIBRARY_DIR is the folder
# below the output root (and below the installation's prefix) where it lies; INSTALL_RPATH its
# search path, in the build tree as in an installation. UNDEFINED_ALLOWED leaves symbols undefined
# that the program provides (the JVM's entry points, for the test kit).
function(velmora_bridge_companion_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "UNDEFINED_ALLOWED" "EXPORT_NAME;LIBRARY_DIR;INSTALL_RPATH"
    "SOURCES")
  add_library(${target} SHARED ${arg_SOURCES})
  add_library(velmora_bridge::${arg_EXPORT_NAME} ALIAS ${target})
  target_include_directories(${target}
    PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE src "${PROJECT_SOURCE_DIR}/common")
  target_link_libraries(${target}
    PUBLIC
      $<BUILD_INTERFACE:velmora_bridge::velmora_bridge>
      $<INSTALL_INTERFACE:velmora_bridge>)
  string(TOUPPER "${target}" definition_prefix)
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_compile_definitions(${target} PRIVATE ${definition_prefix}_BUILDING)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic ${VELMORA_BRIDGE_PATH_MAPS})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${arg_EXPORT_NAME}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${VELMORA_BRIDGE_OUTPUT_ROOT}/${arg_LIBRARY_DIR}"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${arg_INSTALL_RPATH}")
  target_link_options(${target} PRIVATE LINKER:--disable-new-dtags)
  if(NOT arg_UNDEFINED_ALLOWED)
    target_link_options(${target} PRIVATE ${VELMORA_BRIDGE_NO_UNDEFINED})
  endif()
  # An installed library carries its dynamic symbols only.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${VELMORA_BRIDGE_OBJCOPY}" --strip-unneeded "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()

# velmora_bridge_install_companion(<target> LIBRARY_DIR <dir> HEADERS <folder>)
# Component <target>: the library in LIBRARY_DIR, the headers of include/velmora_bridge/<folder>,
# the CMake targets (velmora_bridge::<name>, read by velmora_bridgeConfig.cmake when present) and
# <target>.pc, made from <target>.pc.in of the calling folder.
function(velmora_bridge_install_companion target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LIBRARY_DIR;HEADERS" "")
  install(TARGETS ${target} EXPORT ${target}Targets
    LIBRARY DESTINATION "${arg_LIBRARY_DIR}" COMPONENT ${target})
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/velmora_bridge/${arg_HEADERS}"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/velmora_bridge" COMPONENT ${target})
  install(EXPORT ${target}Targets
    NAMESPACE velmora_bridge::
    DESTINATION "${VELMORA_BRIDGE_CMAKEDIR}"
    COMPONENT ${target})
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/${target}.pc.in" "${PROJECT_BINARY_DIR}/${target}.pc"
    @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${target}.pc"
    DESTINATION "${VELMORA_BRIDGE_PKGCONFIGDIR}" COMPONENT ${target})
endfunction()
