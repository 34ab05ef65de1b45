# Run by CTest with cmake -P. Configures the bridge's source tree in a fresh folder with one thing
# wrong (CONFIGURE_CASE, see CMakeLists.txt), and fails unless the configure fails with a message
# that names the variable to set and the file that is missing, and generated no build files.

cmake_policy(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/../consumer/Troubleshooting.cmake")

foreach(variable IN ITEMS CONFIGURE_CASE CONFIGURE_WORK_DIR CONFIGURE_GENERATOR
    CONFIGURE_CXX_COMPILER VELMORA_BRIDGE_SOURCE_DIR VELMORA_BRIDGE_JDK
    VELMORA_BRIDGE_HOST_STAND_IN_FILE)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${CONFIGURE_WORK_DIR}")
set(build "${CONFIGURE_WORK_DIR}/build")
set(arguments)
# A JDK that is one, unless the case names another: the environment's JAVA_HOME is not this test's.
set(ENV{JAVA_HOME} "${VELMORA_BRIDGE_JDK}")
set(root "${CONFIGURE_WORK_DIR}/host-root")
# The host-root cases build the library alone, as a host's build of the bridge does, so that
# without the project's check the configure would go on to a copy or a compile that fails.
set(library_alone -DVELMORA_BRIDGE_BUILD_TESTS=OFF -DVELMORA_BRIDGE_BUILD_BENCHMARKS=OFF
  -DVELMORA_BRIDGE_BUILD_EXAMPLES=OFF)

# Per case: the further arguments, the expressions the message must match (a space matches any
# run of blanks and line breaks, as CMake wraps a message's lines), and the texts of it that
# docs/troubleshooting.md quotes.
set(quoted)
if(CONFIGURE_CASE STREQUAL "java_home_missing")
  set(ENV{JAVA_HOME} "${CONFIGURE_WORK_DIR}/no-such-jdk")
  set(expected "JAVA_HOME \\(in the environment\\) is [^ ]*/no-such-jdk" "does not exist"
    "include/jni\\.h")
elseif(CONFIGURE_CASE STREQUAL "java_home_not_jdk")
  set(jdk "${CONFIGURE_WORK_DIR}/not-a-jdk")
  file(MAKE_DIRECTORY "${jdk}/bin")
  list(APPEND arguments "-DJAVA_HOME=${jdk}")
  set(expected "JAVA_HOME \\(-DJAVA_HOME\\) is [^ ]*/not-a-jdk" "lacks include/jni\\.h")
  set(quoted "which is not a JDK: it lacks include/jni.h, include/linux/jni_md.h")
elseif(CONFIGURE_CASE STREQUAL "java_home_headers_only")
  set(jdk "${CONFIGURE_WORK_DIR}/headers-only-jdk")
  file(COPY "${VELMORA_BRIDGE_JDK}/include" DESTINATION "${jdk}")
  set(ENV{JAVA_HOME} "${jdk}")
  set(expected "JAVA_HOME \\(in the environment\\) is [^ ]*/headers-only-jdk"
    "lacks lib/server/libjvm\\.so" "-DVELMORA_BRIDGE_BUILD_TESTS=OFF")
elseif(CONFIGURE_CASE STREQUAL "host_root_missing")
  list(APPEND arguments ${library_alone} "-DVELMORA_BRIDGE_HOST_TAVI_ROOT=${CONFIGURE_WORK_DIR}/no-such-host")
  set(expected "VELMORA_BRIDGE_HOST_TAVI_ROOT is [^ ]*/no-such-host" "does not exist"
    "lib/libzqtavi\\.so" "include/tavi/tavi\\.h")
elseif(CONFIGURE_CASE STREQUAL "host_root_no_library")
  file(COPY "${VELMORA_BRIDGE_SOURCE_DIR}/host/tavi/include/tavi" DESTINATION "${root}/include")
  list(APPEND arguments ${library_alone} "-DVELMORA_BRIDGE_HOST_TAVI_ROOT=${root}")
  set(expected "VELMORA_BRIDGE_HOST_TAVI_ROOT is [^ ]*/host-root" "lacks [^ ]*/host-root/lib/libzqtavi\\.so")
elseif(CONFIGURE_CASE STREQUAL "host_root_no_header")
  file(COPY "${VELMORA_BRIDGE_HOST_STAND_IN_FILE}" DESTINATION "${root}/lib")
  list(APPEND arguments ${library_alone} "-DVELMORA_BRIDGE_HOST_TAVI_ROOT=${root}")
  set(expected "VELMORA_BRIDGE_HOST_TAVI_ROOT is [^ ]*/host-root"
    "lacks [^ ]*/host-root/include/tavi/tavi\\.h")
else()
  message(FATAL_ERROR "Unknown CONFIGURE_CASE ${CONFIGURE_CASE}")
endif()

if(NOT "${CONFIGURE_MAKE_PROGRAM}" STREQUAL "" AND CONFIGURE_GENERATOR MATCHES "Ninja")
  list(APPEND arguments "-DCMAKE_MAKE_PROGRAM=${CONFIGURE_MAKE_PROGRAM}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${VELMORA_BRIDGE_SOURCE_DIR}" -B "${build}"
  -G "${CONFIGURE_GENERATOR}" "-DCMAKE_CXX_COMPILER=${CONFIGURE_CXX_COMPILER}" ${arguments}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "The configure succeeded (${CONFIGURE_CASE}):\n${output}")
endif()
# The message is the project's own, not one of a command that failed on the path later.
if(NOT output MATCHES "CMake Error at CMakeLists\\.txt:[0-9]+ \\(message\\)")
  message(FATAL_ERROR "The configure failed, but not with the project's message:\n${output}")
endif()
foreach(expression IN LISTS expected)
  string(REPLACE " " "[ \n]+" expression "${expression}")
  if(NOT output MATCHES "${expression}")
    message(FATAL_ERROR "The configure's message does not match '${expression}':\n${output}")
  endif()
endforeach()
# Nothing was generated, so nothing could be compiled.
foreach(file IN ITEMS build.ninja Makefile build-Release.ninja)
  if(EXISTS "${build}/${file}")
    message(FATAL_ERROR "The configure failed but wrote ${build}/${file}:\n${output}")
  endif()
endforeach()
if(quoted)
  velmora_bridge_check_troubleshooting("The configure (${CONFIGURE_CASE})" "${output}" ${quoted})
endif()
message(STATUS "The configure failed as it should:\n${output}")
