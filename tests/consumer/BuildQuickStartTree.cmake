# Run by CTest with cmake -P. Makes the tree that the README's quick start leaves, as
# scripts/demo.sh makes it: a fresh tree of the release preset in <work>/build/release, in which
# only the targets of demo.sh's build_targets are built and its install_components are installed
# into build/release/install-tree; docs/integration.md's table of install components must have a
# row for each component of the tree, and name each file of the examples'. Then, in that tree as
# it is, as a reader takes the next step:
#   - cmake --install without a component, into a folder of its own;
#   - cpack, plain, in the tree's folder, which must make the .tar.gz and the .deb packages;
#   - the README's pkg-config lines, from <work> as from the repository's root, with the README's
#     first program as app.cpp: the program must build, run and say what the README says.
# Any failing step ends the script with an error, which fails the test.

cmake_policy(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/ConsumerSteps.cmake")
velmora_bridge_require_variables(QUICK_START_WORK_DIR VELMORA_BRIDGE_SOURCE_DIR
        VELMORA_BRIDGE_VERSION VELMORA_BRIDGE_CPACK)

# The two lists of scripts/demo.sh, name=(word word ...) on one line each.
file(READ "${VELMORA_BRIDGE_SOURCE_DIR}/scripts/demo.sh" demo)
foreach(list IN ITEMS build_targets install_components)
  if(NOT demo MATCHES "\n${list}=\\(([^)\n]*)\\)\n")
    message(FATAL_ERROR "scripts/demo.sh has no line ${list}=(...)")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" words)
  string(REGEX REPLACE "[ \t]+" ";" ${list} "${words}")
endforeach()
message(STATUS "scripts/demo.sh builds ${build_targets} and installs ${install_components}")

file(REMOVE_RECURSE "${QUICK_START_WORK_DIR}")
set(tree "${QUICK_START_WORK_DIR}/build/release")
set(launcher)
if(NOT "${QUICK_START_LAUNCHER}" STREQUAL "")
  set(launcher "-DCMAKE_CXX_COMPILER_LAUNCHER=${QUICK_START_LAUNCHER}")
endif()
velmora_bridge_run_step("Configuring the release preset in a fresh tree"
  "${CMAKE_COMMAND}" -S "${VELMORA_BRIDGE_SOURCE_DIR}" -B "${tree}" --preset release ${launcher})
velmora_bridge_run_step("Building what scripts/demo.sh builds"
  "${CMAKE_COMMAND}" --build "${tree}" --parallel 4 --target ${build_targets})
foreach(component IN LISTS install_components)
  velmora_bridge_run_step("Installing ${component} as scripts/demo.sh does"
    "${CMAKE_COMMAND}" --install "${tree}" --prefix "${tree}/install-tree" --component "${component}")
  file(STRINGS "${tree}/install_manifest_${component}.txt" installed_${component})
  list(TRANSFORM installed_${component} REPLACE "^${tree}/install-tree/" "")
endforeach()

# docs/integration.md's table of install components: a row for every component of the tree but
# the .deb's own (the page names those below the table), and the examples' row names every file
# that the component installs.
file(READ "${VELMORA_BRIDGE_SOURCE_DIR}/docs/integration.md" integration)
file(GLOB_RECURSE install_scripts "${tree}/cmake_install.cmake")
set(components)
foreach(script IN LISTS install_scripts)
  file(STRINGS "${script}" lines REGEX "CMAKE_INSTALL_COMPONENT STREQUAL \"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "STREQUAL \"[^\"]+\"" names "${line}")
    foreach(name IN LISTS names)
      string(REGEX REPLACE "^STREQUAL \"|\"$" "" name "${name}")
      list(APPEND components "${name}")
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES components)
list(FILTER components EXCLUDE REGEX "^velmora_bridge_deb_")
foreach(component IN LISTS components)
  if(NOT integration MATCHES "\n\\| `${component}` \\|([^\n]*)")
    message(FATAL_ERROR "docs/integration.md's table of install components has no row for "
                        "${component}")
  endif()
  set(row_${component} "${CMAKE_MATCH_1}")
endforeach()
foreach(file IN LISTS installed_velmora_bridge_examples)
  string(FIND "${row_velmora_bridge_examples}" "`${file}`" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "docs/integration.md's row of velmora_bridge_examples does not name "
                        "${file}, which the component installs:${row_velmora_bridge_examples}")
  endif()
endforeach()

velmora_bridge_run_step("cmake --install of the quick start's tree"
  "${CMAKE_COMMAND}" --install "${tree}" --prefix "${QUICK_START_WORK_DIR}/installation")

velmora_bridge_run_step("cpack in the quick start's tree" "${VELMORA_BRIDGE_CPACK}"
  WORKING_DIRECTORY "${tree}")
set(version "${VELMORA_BRIDGE_VERSION}")
set(expected "velmora_bridge-${version}-Linux-x86_64.tar.gz")
foreach(package IN ITEMS libzqvelmora-bridge libzqvelmora-bridge-dev libzqvelmora-bridge-dbg
                         libzqvelmora-bridge-delivery libzqvelmora-bridge-testing-dev
                         libzqvelmora-bridge-publisher)
  list(APPEND expected "${package}_${version}_amd64.deb")
endforeach()
file(GLOB made RELATIVE "${tree}/packages" "${tree}/packages/*.*")
list(SORT made)
list(SORT expected)
if(NOT made STREQUAL expected)
  message(FATAL_ERROR "cpack in the quick start's tree made '${made}', expected '${expected}'")
endif()

# The README: its first program, and the sh block of "Building against it" that builds a program
# with pkg-config, run as it stands from the folder that holds build/release.
file(READ "${VELMORA_BRIDGE_SOURCE_DIR}/README.md" readme)
string(FIND "${readme}" "\n## A first program\n" at)
string(SUBSTRING "${readme}" ${at} -1 first_program)
string(REGEX MATCH "```cpp\n[^`]*```" first_program "${first_program}")
string(REGEX REPLACE "^```cpp\n|```$" "" first_program "${first_program}")
file(WRITE "${QUICK_START_WORK_DIR}/app.cpp" "${first_program}")
string(FIND "${readme}" "\n## Building against it\n" at)
string(SUBSTRING "${readme}" ${at} -1 section)
string(REGEX MATCHALL "```sh\n[^`]*```" blocks "${section}")
set(commands "")
foreach(block IN LISTS blocks)
  if(block MATCHES "pkg-config --cflags --libs velmora_bridge")
    set(commands "${block}")
    break()
  endif()
endforeach()
if(commands STREQUAL "")
  message(FATAL_ERROR "README.md's section \"Building against it\" has no sh block with "
                      "pkg-config --cflags --libs velmora_bridge")
endif()
string(REGEX REPLACE "^```sh\n|```$" "" commands "${commands}")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND bash -euo pipefail -c "${commands}"
  WORKING_DIRECTORY "${QUICK_START_WORK_DIR}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The README's pkg-config lines failed (${result}):\n${commands}\n${output}")
endif()
if(NOT output MATCHES "binding: noEnvironmentYet")
  message(FATAL_ERROR "The README's first program built with pkg-config did not say what the "
                      "README says:\n${output}")
endif()
message(STATUS "The README's pkg-config lines:\n${commands}\n${output}")
