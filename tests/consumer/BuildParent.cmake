# Run by CTest with cmake -P. Configures the parent project of parent/ in a fresh folder with the
# given generator, builds it with parallel jobs, runs its program and installs it. The program must
# record the bridge by its plain file name, and the installation must hold the bridge only when the
# parent asked for it (VELMORA_BRIDGE_INSTALL), never a host library.

cmake_policy(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/ConsumerSteps.cmake")
velmora_bridge_require_variables(PARENT_SOURCE_DIR PARENT_WORK_DIR PARENT_GENERATOR PARENT_HOW
        PARENT_HOST_LIBRARY PARENT_BRIDGE_SOURCE_DIR PARENT_CXX_COMPILER PARENT_CXX_STANDARD)
unset(ENV{LD_LIBRARY_PATH})

set(build "${PARENT_WORK_DIR}/build")
set(prefix "${PARENT_WORK_DIR}/install")
file(REMOVE_RECURSE "${PARENT_WORK_DIR}")

set(arguments
  -G "${PARENT_GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${PARENT_CXX_COMPILER}"
  "-DPARENT_BRIDGE_SOURCE_DIR=${PARENT_BRIDGE_SOURCE_DIR}"
  "-DPARENT_HOW=${PARENT_HOW}"
  "-DPARENT_HOST_LIBRARY=${PARENT_HOST_LIBRARY}"
  "-DPARENT_CXX_STANDARD=${PARENT_CXX_STANDARD}"
  "-DJAVA_HOME=${PARENT_JAVA_HOME}")
if(NOT "${PARENT_MAKE_PROGRAM}" STREQUAL "" AND PARENT_GENERATOR MATCHES "Ninja")
  list(APPEND arguments "-DCMAKE_MAKE_PROGRAM=${PARENT_MAKE_PROGRAM}")
endif()
if(NOT PARENT_GENERATOR MATCHES "Multi-Config")
  list(APPEND arguments -DCMAKE_BUILD_TYPE=Release)
endif()
if(PARENT_HOST_LIBRARY STREQUAL "root")
  # A folder laid out as the host's installation of its library, from the stand-in's files.
  set(root "${PARENT_WORK_DIR}/host-root")
  file(COPY "${PARENT_HOST_STAND_IN_FILE}" DESTINATION "${root}/lib")
  file(COPY "${PARENT_BRIDGE_SOURCE_DIR}/host/tavi/include/tavi" DESTINATION "${root}/include")
  list(APPEND arguments "-DPARENT_HOST_ROOT=${root}")
endif()
if(PARENT_INSTALL_BRIDGE)
  list(APPEND arguments -DVELMORA_BRIDGE_INSTALL=ON)
endif()

velmora_bridge_run_step("Configuring the parent" "${CMAKE_COMMAND}" -S "${PARENT_SOURCE_DIR}"
  -B "${build}" ${arguments})
velmora_bridge_run_step("Building the parent"
  "${CMAKE_COMMAND}" --build "${build}" --config Release --parallel 4)

set(program "${build}/parent_program")
if(PARENT_GENERATOR MATCHES "Multi-Config")
  set(program "${build}/Release/parent_program")
endif()
velmora_bridge_run_step("Running the parent's program" "${program}")
message(STATUS "Parent program output:\n${step_output}")
velmora_bridge_check_needs_plain_name("${program}")

velmora_bridge_run_step("Installing the parent"
  "${CMAKE_COMMAND}" --install "${build}" --config Release --prefix "${prefix}")
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
if(PARENT_INSTALL_BRIDGE)
  foreach(file IN ITEMS bin/kelvix/libzqvelmora_bridge.so include/velmora_bridge/Version.h)
    if(NOT file IN_LIST installed)
      message(FATAL_ERROR "The parent asked for the bridge's installation, but ${file} is missing: "
                          "${installed}")
    endif()
  endforeach()
  foreach(file IN LISTS installed)
    if(file MATCHES "zqtavi|/tavi/")
      message(FATAL_ERROR "The parent's installation holds a host library file: ${file}")
    endif()
  endforeach()
  # The parent's own program may name the parent's folders; the bridge's files may not.
  file(REMOVE "${prefix}/bin/parent_program")
  velmora_bridge_check_no_build_paths("${prefix}" "${PARENT_WORK_DIR}" "${PARENT_BRIDGE_SOURCE_DIR}")
elseif(NOT installed STREQUAL "bin/parent_program")
  message(FATAL_ERROR "The bridge installed files into the parent's installation: ${installed}")
endif()
