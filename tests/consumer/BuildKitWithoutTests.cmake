# Run by CTest with cmake -P. Configures the bridge's source tree in a fresh folder without its
# tests, benchmarks and examples, with this build's JDK, and fails unless the test kit is built
# all the same, as it is wherever the JDK has its JVM library and javac: the kit's library and jar
# are built, the installation's kit component holds the kit's files, and the packages include the
# kit's .deb. Before the build, cmake --install must fail as docs/troubleshooting.md says.

cmake_policy(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/ConsumerSteps.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Troubleshooting.cmake")
velmora_bridge_require_variables(KIT_WORK_DIR VELMORA_BRIDGE_SOURCE_DIR VELMORA_BRIDGE_JDK
        VELMORA_BRIDGE_INSTALL_LIBDIR CONSUMER_GENERATOR CONSUMER_CXX_COMPILER)

file(REMOVE_RECURSE "${KIT_WORK_DIR}")
set(build "${KIT_WORK_DIR}/build")
set(ENV{JAVA_HOME} "${VELMORA_BRIDGE_JDK}")

set(make_program_argument)
if(NOT "${CONSUMER_MAKE_PROGRAM}" STREQUAL "" AND CONSUMER_GENERATOR MATCHES "Ninja")
  set(make_program_argument "-DCMAKE_MAKE_PROGRAM=${CONSUMER_MAKE_PROGRAM}")
endif()
velmora_bridge_run_step("Configuring without tests, benchmarks and examples"
  "${CMAKE_COMMAND}" -S "${VELMORA_BRIDGE_SOURCE_DIR}" -B "${build}"
  -G "${CONSUMER_GENERATOR}" ${make_program_argument}
  "-DCMAKE_CXX_COMPILER=${CONSUMER_CXX_COMPILER}"
  -DCMAKE_BUILD_TYPE=Release
  -DVELMORA_BRIDGE_BUILD_TESTS=OFF -DVELMORA_BRIDGE_BUILD_BENCHMARKS=OFF
  -DVELMORA_BRIDGE_BUILD_EXAMPLES=OFF -DVELMORA_BRIDGE_BUILD_DOCS=OFF)
file(STRINGS "${build}/CMakeCache.txt" kit REGEX "^VELMORA_BRIDGE_BUILD_TESTING_KIT:")
if(NOT kit STREQUAL "VELMORA_BRIDGE_BUILD_TESTING_KIT:BOOL=ON")
  message(FATAL_ERROR "Without the tests the test kit is not built (${kit}):\n${step_output}")
endif()

# Before the build, the install rules find none of the files they take, and say so as
# docs/troubleshooting.md quotes.
set(prefix "${KIT_WORK_DIR}/install")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${build}" --config Release --prefix "${prefix}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "cmake --install of a tree that was not built succeeded:\n${output}")
endif()
velmora_bridge_check_troubleshooting("cmake --install before the build" "${output}"
  "file INSTALL cannot find" "No such file or directory.")
file(REMOVE_RECURSE "${prefix}")

velmora_bridge_run_step("Building the test kit"
  "${CMAKE_COMMAND}" --build "${build}" --config Release --target velmora_bridge_testing
  --parallel 4)
foreach(component IN ITEMS velmora_bridge_runtime velmora_bridge_development velmora_bridge_testing)
  velmora_bridge_run_step("Installing ${component}" "${CMAKE_COMMAND}" --install "${build}"
    --config Release --prefix "${prefix}" --component ${component})
endforeach()
set(missing)
foreach(file IN ITEMS
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/libvelmora_bridge_testing.so
    share/velmora_bridge/velmora_bridge_testing.jar
    include/velmora_bridge/testing/ServiceKit.h
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridge_testingTargets.cmake
    ${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig/velmora_bridge_testing.pc)
  if(NOT EXISTS "${prefix}/${file}")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "The kit's component installed without: ${missing}")
endif()
file(READ "${build}/CPackConfig.cmake" cpack_config)
if(NOT cpack_config MATCHES "velmora_bridge_testing")
  message(FATAL_ERROR "The packages of a build without tests leave the kit out")
endif()
message(STATUS "Without the tests, the kit is built and installed: ${prefix}")
