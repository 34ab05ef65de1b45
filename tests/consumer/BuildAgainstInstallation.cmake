# Run by CTest with cmake -P. Makes an installation tree of the build in a fresh folder, in one of
# three ways (VELMORA_BRIDGE_FROM):
#   install  cmake --install, first without naming a component (what a host's installation takes:
#            no host-library stand-in), then with the stand-in's component;
#   tgz      the .tar.gz that cpack makes, unpacked with tar;
#   deb      the .deb that cpack makes, unpacked with dpkg-deb -x (never installed); it carries no
#            host library, so the stand-in is put where the host's installation has its own.
# Then checks the tree's layout and the installed library file, that no installed file names a
# folder of the build machine, and builds and runs the consumer program against the tree, once
# through the CMake package and once through pkg-config. Any failing step ends the script with an
# error, which fails the test.

cmake_policy(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/ConsumerSteps.cmake")
velmora_bridge_require_variables(VELMORA_BRIDGE_FROM VELMORA_BRIDGE_BUILD_DIR VELMORA_BRIDGE_CPACK
        VELMORA_BRIDGE_SOURCE_DIR VELMORA_BRIDGE_JDK VELMORA_BRIDGE_INSTALL_LIBDIR
        VELMORA_BRIDGE_HOST_STAND_IN_FILE VELMORA_BRIDGE_LIBRARY_FILE_TEST CONSUMER_SOURCE_DIR CONSUMER_WORK_DIR CONSUMER_GENERATOR
        CONSUMER_CXX_COMPILER)

# Nothing may be found through the environment's library path: the installed bridge has to find the
# host library through its own search path.
unset(ENV{LD_LIBRARY_PATH})

set(consumer_build "${CONSUMER_WORK_DIR}/build")
file(REMOVE_RECURSE "${CONSUMER_WORK_DIR}")

set(config_arguments)
set(cpack_config_arguments)
if(NOT "${VELMORA_BRIDGE_CONFIG}" STREQUAL "")
  set(config_arguments --config "${VELMORA_BRIDGE_CONFIG}")
  set(cpack_config_arguments -C "${VELMORA_BRIDGE_CONFIG}")
endif()

# Makes the package of the generator and leaves its path in package.
function(make_package generator pattern)
  set(packages "${CONSUMER_WORK_DIR}/packages")
  velmora_bridge_run_step("Making the ${generator} package"
    "${VELMORA_BRIDGE_CPACK}" -G "${generator}" --config "${VELMORA_BRIDGE_BUILD_DIR}/CPackConfig.cmake"
    -B "${packages}" ${cpack_config_arguments})
  file(GLOB made "${packages}/${pattern}")
  list(LENGTH made count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack -G ${generator} made ${count} packages: ${made}")
  endif()
  set(package "${made}" PARENT_SCOPE)
endfunction()

set(unpacked "${CONSUMER_WORK_DIR}/unpacked")
if(VELMORA_BRIDGE_FROM STREQUAL "install")
  set(prefix "${CONSUMER_WORK_DIR}/install")
  velmora_bridge_run_step("Installing ${VELMORA_BRIDGE_BUILD_DIR}"
    "${CMAKE_COMMAND}" --install "${VELMORA_BRIDGE_BUILD_DIR}" --prefix "${prefix}"
    ${config_arguments})
  file(GLOB_RECURSE host_files RELATIVE "${prefix}" "${prefix}/sys/*" "${prefix}/include/tavi/*")
  if(host_files)
    message(FATAL_ERROR "An installation without components holds host library files: ${host_files}")
  endif()
  velmora_bridge_run_step("Installing the host library stand-in"
    "${CMAKE_COMMAND}" --install "${VELMORA_BRIDGE_BUILD_DIR}" --prefix "${prefix}"
    --component velmora_bridge_host_stand_in ${config_arguments})
  set(expected_host_files "include/tavi/tavi.h;sys/os/kelvix/libzqtavi.so")
elseif(VELMORA_BRIDGE_FROM STREQUAL "tgz")
  make_package(TGZ "*.tar.gz")
  file(MAKE_DIRECTORY "${unpacked}")
  velmora_bridge_run_step("Unpacking ${package}" tar -xzf "${package}" -C "${unpacked}")
  get_filename_component(top "${package}" NAME)
  string(REGEX REPLACE "\\.tar\\.gz$" "" top "${top}")
  set(prefix "${unpacked}/${top}")
  set(expected_host_files "include/tavi/tavi.h;sys/os/kelvix/libzqtavi.so")
elseif(VELMORA_BRIDGE_FROM STREQUAL "deb")
  make_package(DEB "*.deb")
  velmora_bridge_run_step("Reading the fields of ${package}" dpkg-deb --field "${package}")
  message(STATUS "Package fields:\n${step_output}")
  if(NOT step_output MATCHES "\nDepends: [^\n]*libpocofoundation80" OR step_output MATCHES "zqtavi")
    message(FATAL_ERROR "Unexpected fields of ${package}:\n${step_output}")
  endif()
  velmora_bridge_run_step("Unpacking ${package}" dpkg-deb -x "${package}" "${unpacked}")
  file(GLOB top RELATIVE "${unpacked}" "${unpacked}/*")
  if(NOT top STREQUAL "opt")
    message(FATAL_ERROR "The package installs outside /opt: ${top}")
  endif()
  set(prefix "${unpacked}/opt/velmora_bridge")
  set(expected_host_files "")
else()
  message(FATAL_ERROR "Unknown VELMORA_BRIDGE_FROM ${VELMORA_BRIDGE_FROM}")
endif()

# The layout the host application's installation expects.
set(missing)
foreach(file IN ITEMS
    bin/kelvix/libzqvelmora_bridge.so
    bin/kelvix/libzqvelmora_bridge.so.debug
    include/velmora_bridge/Version.h
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridgeConfig.cmake
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridgeConfigVersion.cmake
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridgeTargets.cmake
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig/velmora_bridge.pc)
  if(NOT EXISTS "${prefix}/${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "Not installed: ${missing}")
endif()
file(GLOB_RECURSE host_files RELATIVE "${prefix}" "${prefix}/*zqtavi*" "${prefix}/include/tavi/*")
list(SORT host_files)
if(NOT "${host_files}" STREQUAL "${expected_host_files}")
  message(FATAL_ERROR "Host library files: '${host_files}', expected '${expected_host_files}'")
endif()
set(header_dir "${VELMORA_BRIDGE_SOURCE_DIR}/include/velmora_bridge")
file(GLOB source_headers RELATIVE "${header_dir}" "${header_dir}/*.h")
list(APPEND source_headers Version.h)
file(GLOB installed_headers RELATIVE "${prefix}/include/velmora_bridge"
  "${prefix}/include/velmora_bridge/*")
list(SORT source_headers)
list(SORT installed_headers)
if(NOT installed_headers STREQUAL source_headers)
  message(FATAL_ERROR "Installed headers (${installed_headers}) differ from the public headers "
                      "and Version.h (${source_headers})")
endif()
# The sanitizers write the source files' paths into the code as they stand, so an instrumented
# build, which is never shipped, is left out.
if(NOT CONSUMER_CXX_FLAGS MATCHES "-fsanitize=")
  velmora_bridge_check_no_build_paths("${prefix}"
    "${VELMORA_BRIDGE_SOURCE_DIR}" "${VELMORA_BRIDGE_BUILD_DIR}" "${VELMORA_BRIDGE_JDK}")
endif()

if(VELMORA_BRIDGE_FROM STREQUAL "deb")
  # The host's installation has its own libzqtavi.so there; the stand-in plays it. The
  # library file test loads the library, which needs it.
  file(COPY "${VELMORA_BRIDGE_HOST_STAND_IN_FILE}" DESTINATION "${prefix}/sys/os/kelvix")
endif()

# The installed file must be what was built: the same search path, needed libraries, exports,
# debug link and records. Installing must not have rewritten or stripped it.
velmora_bridge_run_step("Checking the installed library file"
  "${VELMORA_BRIDGE_LIBRARY_FILE_TEST}" "${prefix}/bin/kelvix/libzqvelmora_bridge.so")

# Through the CMake package.
set(make_program_argument)
if(NOT "${CONSUMER_MAKE_PROGRAM}" STREQUAL "" AND CONSUMER_GENERATOR MATCHES "Ninja")
  set(make_program_argument "-DCMAKE_MAKE_PROGRAM=${CONSUMER_MAKE_PROGRAM}")
endif()
velmora_bridge_run_step("Configuring the consumer"
  "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${consumer_build}"
  -G "${CONSUMER_GENERATOR}" ${make_program_argument}
  "-DCMAKE_CXX_COMPILER=${CONSUMER_CXX_COMPILER}"
  "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}"
  "-DCMAKE_BUILD_TYPE=${VELMORA_BRIDGE_CONFIG}"
  "-DCMAKE_PREFIX_PATH=${prefix}"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
# The package must have come from the fresh installation, not from anywhere else on the system.
file(STRINGS "${consumer_build}/CMakeCache.txt" package_dir REGEX "^velmora_bridge_DIR:")
string(REGEX REPLACE "^[^=]*=" "" package_dir "${package_dir}")
file(REAL_PATH "${package_dir}" package_dir)
file(REAL_PATH "${prefix}/${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge" expected_dir)
if(NOT package_dir STREQUAL expected_dir)
  message(FATAL_ERROR "The consumer found the package in ${package_dir}, not in ${expected_dir}")
endif()

velmora_bridge_run_step("Building the consumer" "${CMAKE_COMMAND}" --build "${consumer_build}"
  ${config_arguments})

set(consumer "${consumer_build}/velmora_bridge_consumer")
if(NOT EXISTS "${consumer}" AND EXISTS "${consumer_build}/${VELMORA_BRIDGE_CONFIG}")
  set(consumer "${consumer_build}/${VELMORA_BRIDGE_CONFIG}/velmora_bridge_consumer")
endif()
velmora_bridge_check_needs_plain_name("${consumer}")
velmora_bridge_run_step("Running the consumer" "${consumer}" "${prefix}")
message(STATUS "Consumer output:\n${step_output}")

# Through pkg-config, with the installation's bin/kelvix as the program's search path.
set(ENV{PKG_CONFIG_PATH} "${prefix}/${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig")
foreach(query IN ITEMS cflags libs modversion prefix libdir)
  set(option "--${query}")
  if(query MATCHES "prefix|libdir")
    set(option "--variable=${query}")
  endif()
  velmora_bridge_run_step("pkg-config ${option}" pkg-config "${option}" velmora_bridge)
  string(STRIP "${step_output}" pc_${query})
endforeach()
file(REAL_PATH "${pc_prefix}" pc_prefix)
file(REAL_PATH "${prefix}" real_prefix)
if(NOT pc_prefix STREQUAL real_prefix)
  message(FATAL_ERROR "velmora_bridge.pc gives the prefix ${pc_prefix}, not ${real_prefix}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${CONSUMER_CXX_FLAGS} ${pc_cflags} ${pc_libs}")
set(pc_consumer "${CONSUMER_WORK_DIR}/velmora_bridge_consumer_pkg_config")
velmora_bridge_run_step("Building the consumer with pkg-config"
  "${CONSUMER_CXX_COMPILER}" -std=c++17 -o "${pc_consumer}" "${CONSUMER_SOURCE_DIR}/main.cpp"
  "-DVELMORA_BRIDGE_PACKAGE_VERSION=\"${pc_modversion}\"" ${pc_flags} -ldl
  "-Wl,-rpath,${pc_libdir}")
velmora_bridge_check_needs_plain_name("${pc_consumer}")
velmora_bridge_run_step("Running the consumer built with pkg-config" "${pc_consumer}" "${prefix}")
