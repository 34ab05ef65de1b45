# Packages of the installation tree, made by `cpack` in the build folder (into packages/):
#   .tar.gz  the components velmora_bridge_runtime, velmora_bridge_debug_info,
#            velmora_bridge_development and velmora_bridge_host_stand_in: a tree that runs on its
#            own, unpacked anywhere.
#   .deb     three packages below /opt/velmora_bridge, each with its copyright file, changelog and
#            lintian overrides in /usr/share/doc and /usr/share/lintian:
#              libzqvelmora-bridge      velmora_bridge_runtime; Depends from dpkg-shlibdeps
#              libzqvelmora-bridge-dev  velmora_bridge_development; Depends on the library package
#                                       and on the -dev packages that ship the headers and CMake
#                                       packages the bridge's use
#              libzqvelmora-bridge-dbg  velmora_bridge_deb_debug, the .debug file below
#                                       /usr/lib/debug/.build-id
#            and, with the delivery library, libzqvelmora-bridge-delivery (PackagingDelivery.cmake),
#            with the test kit, libzqvelmora-bridge-testing-dev (PackagingTestingKit.cmake),
#            with the publisher, libzqvelmora-bridge-publisher (PackagingPublisher.cmake).
#            They never carry the host-library stand-in, which would take the place of the host's
#            own libzqtavi.so; the host's installation provides that library in sys/os/kelvix.
#            dpkg-shlibdeps does not find libzqtavi.so, which no Debian package provides, and only
#            warns about it.

# The maintainer of the .deb packages. The default is a placeholder of this project's, in the
# reserved .invalid domain; a host that ships the packages sets its own.
set(VELMORA_BRIDGE_PACKAGE_CONTACT "Quarvel toolbox developers <velmora-bridge@quarvel.invalid>"
  CACHE STRING "Maintainer of the .deb packages: a name and an e-mail address in <>")

set(CPACK_PACKAGE_NAME "velmora_bridge")
set(CPACK_PACKAGE_VENDOR "Quarvel")
set(CPACK_PACKAGE_CONTACT "${VELMORA_BRIDGE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Publish and subscribe from native code on channels served by a Java class")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "velmora_bridge-${PROJECT_VERSION}-Linux-x86_64")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_SOURCE_GENERATOR "")

# One package per generator of the components listed for it; the .deb's settings
# (CPackGeneratorSettings.cmake.in) make one package per group instead.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL velmora_bridge_runtime velmora_bridge_debug_info
  velmora_bridge_development velmora_bridge_host_stand_in)
set(VELMORA_BRIDGE_DEB_PREFIX "/opt/velmora_bridge")

set(VELMORA_BRIDGE_DEB_RUNTIME "libzqvelmora-bridge")
set(VELMORA_BRIDGE_DEB_DEVELOPMENT "libzqvelmora-bridge-dev")
set(VELMORA_BRIDGE_DEB_DEBUG "libzqvelmora-bridge-dbg")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The run-time package's Depends come from dpkg-shlibdeps, from the versions of the symbols the
# library file really uses.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${VELMORA_BRIDGE_DEB_RUNTIME}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"Native publish and subscribe on channels served by a Java class
The bridge lets the native code of a desktop application publish messages on
channels, subscribe handlers to them and build JSON payloads, through the Java
class com.quarvel.toolbox.shared.velmora_bridge.ServerPubSub that runs in the
JVM the same process hosts.
.
This package holds the shared library, in /opt/velmora_bridge/bin/kelvix. It
needs the host application's libzqtavi.so, which the host's installation
provides in /opt/velmora_bridge/sys/os/kelvix.")

# The development package depends on the packages that hold what its files use: Boost's headers
# and CMake package (boost/unordered_map.hpp, BoostConfig.cmake), Boost.Thread's CMake package,
# POCO's and oneTBB's headers and CMake packages. It names the packages that ship those files, not
# Debian's meta-packages above them (libboost-dev, libboost-thread-dev), which a machine that has
# the versioned packages need not have, and on which dpkg -i would then leave the package
# unconfigured.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${VELMORA_BRIDGE_DEB_DEVELOPMENT}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${VELMORA_BRIDGE_DEB_RUNTIME} (= ${PROJECT_VERSION}), libboost1.74-dev, libboost-thread1.74-dev, libpoco-dev (>= 1.11), libtbb-dev (>= 2021)")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"Native publish and subscribe through a Java class - development files
The bridge lets the native code of a desktop application publish messages on
channels, subscribe handlers to them and build JSON payloads, through a Java
class that runs in the JVM the same process hosts.
.
This package holds the headers, the CMake package (find_package) and the
pkg-config file velmora_bridge.pc, below /opt/velmora_bridge.")

set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME "${VELMORA_BRIDGE_DEB_DEBUG}")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "${VELMORA_BRIDGE_DEB_RUNTIME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEBUG_DESCRIPTION
"Native publish and subscribe through a Java class - debug symbols
The bridge lets the native code of a desktop application publish messages on
channels, subscribe handlers to them and build JSON payloads, through a Java
class that runs in the JVM the same process hosts.
.
This package holds the debug information of libzqvelmora_bridge.so, which
debuggers find by the library's build ID below /usr/lib/debug/.build-id.")

set(VELMORA_BRIDGE_DEB_KIT_GROUPS)
if(VELMORA_BRIDGE_BUILD_DELIVERY)
  include("${PROJECT_SOURCE_DIR}/cmake/PackagingDelivery.cmake")
endif()
if(VELMORA_BRIDGE_BUILD_TESTING_KIT)
  include("${PROJECT_SOURCE_DIR}/cmake/PackagingTestingKit.cmake")
endif()
set(VELMORA_BRIDGE_DEB_COMPANION_GROUPS)
if(VELMORA_BRIDGE_BUILD_PUBLISHER)
  include("${PROJECT_SOURCE_DIR}/cmake/PackagingPublisher.cmake")
endif()

# Each package's copyright file, changelog and lintian overrides. The changelog is made from
# CHANGELOG.md (DebianChangelog.cmake), which a change makes the build configure again, and is
# compressed with gzip -9n, which leaves the time and the file name out, so that it is the same
# from any build. The date of its unreleased entry is SOURCE_DATE_EPOCH's when that is set.
include("${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
string(TIMESTAMP VELMORA_BRIDGE_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP VELMORA_BRIDGE_DEB_YEAR "%Y" UTC)
find_program(VELMORA_BRIDGE_GZIP NAMES gzip REQUIRED)
set(VELMORA_BRIDGE_DEB_DOC_COMPONENTS)
foreach(group IN ITEMS RUNTIME DEVELOPMENT DEBUG ${VELMORA_BRIDGE_DEB_KIT_GROUPS}
                      ${VELMORA_BRIDGE_DEB_COMPANION_GROUPS})
  set(package "${VELMORA_BRIDGE_DEB_${group}}")
  set(doc "${PROJECT_BINARY_DIR}/deb/${package}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in" "${doc}/copyright" @ONLY)
  velmora_bridge_debian_changelog("${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${package}"
    "${PROJECT_VERSION}" "${VELMORA_BRIDGE_PACKAGE_CONTACT}" "${VELMORA_BRIDGE_DEB_DATE}"
    "${doc}/changelog")
  execute_process(COMMAND "${VELMORA_BRIDGE_GZIP}" -9n -c "${doc}/changelog"
    OUTPUT_FILE "${doc}/changelog.gz" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip of ${doc}/changelog failed: ${result}")
  endif()
  set(component "velmora_bridge_deb_doc_${package}")
  install(FILES "${doc}/copyright" "${doc}/changelog.gz"
    DESTINATION "/usr/share/doc/${package}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT "${component}" EXCLUDE_FROM_ALL)
  # A vendor's package installs below /opt, which Debian's own packages may not.
  if(NOT group STREQUAL "DEBUG")
    file(WRITE "${doc}/lintian-overrides" "${package}: dir-or-file-in-opt\n")
    install(FILES "${doc}/lintian-overrides"
      DESTINATION "/usr/share/lintian/overrides"
      RENAME "${package}"
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      COMPONENT "${component}" EXCLUDE_FROM_ALL)
  endif()
  list(APPEND VELMORA_BRIDGE_DEB_DOC_COMPONENTS "${component}")
  set(VELMORA_BRIDGE_DEB_DOC_COMPONENT_${group} "${component}")
endforeach()

# The companion libraries' components with their groups, for the .deb's settings.
set(VELMORA_BRIDGE_DEB_COMPANION_COMPONENTS)
foreach(group IN LISTS VELMORA_BRIDGE_DEB_COMPANION_GROUPS)
  string(TOLOWER "${group}" name)
  list(APPEND VELMORA_BRIDGE_DEB_COMPANION_COMPONENTS "velmora_bridge_${name}=${name}"
    "${VELMORA_BRIDGE_DEB_DOC_COMPONENT_${group}}=${name}")
endforeach()

if(VELMORA_BRIDGE_BUILD_TESTING_KIT)
  # Java's jars belong in /usr/share/java, but this vendor's tree lives below /opt as a whole.
  file(APPEND "${PROJECT_BINARY_DIR}/deb/${VELMORA_BRIDGE_DEB_TESTING}/lintian-overrides"
    "${VELMORA_BRIDGE_DEB_TESTING}: jar-not-in-usr-share\n")
endif()

# The settings that differ between the generators are taken when cpack runs each of them.
configure_file("${PROJECT_SOURCE_DIR}/cmake/CPackGeneratorSettings.cmake.in"
  "${PROJECT_BINARY_DIR}/CPackGeneratorSettings.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackGeneratorSettings.cmake")

include(CPack)
