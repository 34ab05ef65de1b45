# Run by CTest with cmake -P. Configures the bridge's source tree in a fresh folder for the library
# alone (no tests, benchmarks or examples), with a JDK that has only its headers, no JVM library,
# and with BUILD_SHARED_LIBS=OFF, then builds the library. The configure must succeed without
# libjvm, say that the library is shared by design and that the test kit, which needs libjvm, is
# not built, and the library must be built shared.

cmake_policy(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/ConsumerSteps.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Troubleshooting.cmake")
velmora_bridge_require_variables(LIBRARY_ONLY_WORK_DIR VELMORA_BRIDGE_SOURCE_DIR VELMORA_BRIDGE_JDK
        CONSUMER_GENERATOR CONSUMER_CXX_COMPILER)

file(REMOVE_RECURSE "${LIBRARY_ONLY_WORK_DIR}")
set(build "${LIBRARY_ONLY_WORK_DIR}/build")

# The JDK's headers alone.
set(jdk "${LIBRARY_ONLY_WORK_DIR}/headers-only-jdk")
file(COPY "${VELMORA_BRIDGE_JDK}/include" DESTINATION "${jdk}")
set(ENV{JAVA_HOME} "${jdk}")
# The JVM libraries of the machine's JDKs are kept out of every search, under every name their
# folders are reached by.
file(GLOB_RECURSE jvm_libraries FOLLOW_SYMLINKS /usr/lib/jvm/*/libjvm.so)
set(ignored)
foreach(library IN LISTS jvm_libraries)
  get_filename_component(folder "${library}" DIRECTORY)
  list(APPEND ignored "${folder}")
endforeach()
list(REMOVE_DUPLICATES ignored)

set(make_program_argument)
if(NOT "${CONSUMER_MAKE_PROGRAM}" STREQUAL "" AND CONSUMER_GENERATOR MATCHES "Ninja")
  set(make_program_argument "-DCMAKE_MAKE_PROGRAM=${CONSUMER_MAKE_PROGRAM}")
endif()
velmora_bridge_run_step("Configuring the library alone with a JDK's headers"
  "${CMAKE_COMMAND}" -S "${VELMORA_BRIDGE_SOURCE_DIR}" -B "${build}"
  -G "${CONSUMER_GENERATOR}" ${make_program_argument}
  "-DCMAKE_CXX_COMPILER=${CONSUMER_CXX_COMPILER}"
  -DCMAKE_BUILD_TYPE=Release
  -DVELMORA_BRIDGE_BUILD_TESTS=OFF -DVELMORA_BRIDGE_BUILD_BENCHMARKS=OFF
  -DVELMORA_BRIDGE_BUILD_EXAMPLES=OFF
  -DBUILD_SHARED_LIBS=OFF
  "-DCMAKE_IGNORE_PATH=${ignored}")
set(configure_output "${step_output}")
file(STRINGS "${build}/CMakeCache.txt" jvm REGEX "^JAVA_JVM_LIBRARY:")
if(NOT jvm MATCHES "NOTFOUND$")
  message(FATAL_ERROR "A JVM library was found all the same (${jvm}), so the configure proves "
                      "nothing; ignored folders: ${ignored}")
endif()
string(REGEX REPLACE "[ \n]+" " " configure_text "${configure_output}")
if(NOT configure_text MATCHES "BUILD_SHARED_LIBS is OFF, but libzqvelmora_bridge is a shared library by design")
  message(FATAL_ERROR "The configure did not say that the library is shared:\n${configure_output}")
endif()
# The test kit needs the JVM library, so it is left out, and the configure says why.
if(NOT configure_text MATCHES "the test kit is not built: the JDK [^ ]*/headers-only-jdk lacks its JVM library")
  message(FATAL_ERROR "The configure did not say why the test kit is not built:\n${configure_output}")
endif()
velmora_bridge_check_troubleshooting("The configure with a JDK's headers only" "${configure_output}"
  "velmora_bridge: the test kit is not built: the JDK"
  "lacks its JVM library (lib/server/libjvm.so)")

velmora_bridge_run_step("Building the library alone"
  "${CMAKE_COMMAND}" --build "${build}" --config Release --target velmora_bridge --parallel 4)
file(GLOB_RECURSE built RELATIVE "${build}" "${build}/*libzqvelmora_bridge*")
list(FILTER built EXCLUDE REGEX "CMakeFiles/")
# A multi-configuration generator puts the files below the configuration's name.
list(TRANSFORM built REPLACE "^Release/" "")
list(SORT built)
if(NOT built STREQUAL "bin/kelvix/libzqvelmora_bridge.so;bin/kelvix/libzqvelmora_bridge.so.debug")
  message(FATAL_ERROR "The library build made: ${built}")
endif()
set(library "${build}/bin/kelvix/libzqvelmora_bridge.so")
if(NOT EXISTS "${library}")
  set(library "${build}/Release/bin/kelvix/libzqvelmora_bridge.so")
endif()
velmora_bridge_run_step("Reading the dynamic section of the library" readelf -d "${library}")
if(step_output MATCHES "libjvm")
  message(FATAL_ERROR "The library needs the JVM library:\n${step_output}")
endif()
