# Run by CTest with cmake -P. Installs the build tree into a fresh prefix, checks the installed
# layout and the installed library file, then configures, builds and runs the consumer project
# against that prefix. Any failing step ends the script with an error, which fails the test.

foreach(variable IN ITEMS VELMORA_BRIDGE_BUILD_DIR VELMORA_BRIDGE_INSTALL_LIBDIR
        VELMORA_BRIDGE_HEADER_DIR VELMORA_BRIDGE_LIBRARY_FILE_TEST CONSUMER_SOURCE_DIR
        CONSUMER_WORK_DIR CONSUMER_GENERATOR CONSUMER_CXX_COMPILER)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

# Nothing may be found through the environment's library path: the installed bridge has to find the
# host library through its own search path.
unset(ENV{LD_LIBRARY_PATH})

set(prefix "${CONSUMER_WORK_DIR}/install")
set(consumer_build "${CONSUMER_WORK_DIR}/build")
file(REMOVE_RECURSE "${CONSUMER_WORK_DIR}")

set(config_arguments)
if(NOT "${VELMORA_BRIDGE_CONFIG}" STREQUAL "")
  set(config_arguments --config "${VELMORA_BRIDGE_CONFIG}")
endif()

# Runs the command; on failure ends the script with the command's output.
function(run_step description)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${description} failed (${result}):\n${output}")
  endif()
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

run_step("Installing ${VELMORA_BRIDGE_BUILD_DIR}"
  "${CMAKE_COMMAND}" --install "${VELMORA_BRIDGE_BUILD_DIR}" --prefix "${prefix}"
  ${config_arguments})

# The layout the host application's installation expects.
set(missing)
foreach(file IN ITEMS
    bin/kelvix/libzqvelmora_bridge.so
    bin/kelvix/libzqvelmora_bridge.so.debug
    sys/os/kelvix/libzqtavi.so
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridgeConfig.cmake
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridgeConfigVersion.cmake
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridgeTargets.cmake)
  if(NOT EXISTS "${prefix}/${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "Not installed: ${missing}")
endif()
if(EXISTS "${prefix}/bin/kelvix/libzqtavi.so")
  message(FATAL_ERROR "libzqtavi.so is installed beside the bridge instead of only in sys/os/kelvix")
endif()
file(GLOB source_headers RELATIVE "${VELMORA_BRIDGE_HEADER_DIR}" "${VELMORA_BRIDGE_HEADER_DIR}/*.h")
file(GLOB installed_headers RELATIVE "${prefix}/include/velmora_bridge"
  "${prefix}/include/velmora_bridge/*")
list(SORT source_headers)
list(SORT installed_headers)
if(NOT source_headers OR NOT source_headers STREQUAL installed_headers)
  message(FATAL_ERROR "Installed headers (${installed_headers}) differ from the public headers "
                      "(${source_headers})")
endif()

# The installed file must be what was built: the same search path, needed libraries, exports,
# debug link and records. Installing must not have rewritten or stripped it.
run_step("Checking the installed library file"
  "${VELMORA_BRIDGE_LIBRARY_FILE_TEST}" "${prefix}/bin/kelvix/libzqvelmora_bridge.so")

set(make_program_argument)
if(NOT "${CONSUMER_MAKE_PROGRAM}" STREQUAL "")
  set(make_program_argument "-DCMAKE_MAKE_PROGRAM=${CONSUMER_MAKE_PROGRAM}")
endif()
run_step("Configuring the consumer"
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

run_step("Building the consumer" "${CMAKE_COMMAND}" --build "${consumer_build}" ${config_arguments})

set(consumer "${consumer_build}/velmora_bridge_consumer")
if(NOT EXISTS "${consumer}" AND EXISTS "${consumer_build}/${VELMORA_BRIDGE_CONFIG}")
  set(consumer "${consumer_build}/${VELMORA_BRIDGE_CONFIG}/velmora_bridge_consumer")
endif()
run_step("Running the consumer" "${consumer}" "${prefix}")
message(STATUS "Consumer output:\n${step_output}")
