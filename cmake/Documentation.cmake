# The API reference, rendered by Doxygen (docs/Doxyfile.in) from the public headers and the pages
# of docs/ into <build>/docs/html, and installed with the development component in
# share/doc/velmora_bridge/html. Only this project's own build makes it, and only when Doxygen is
# there: a plain build without it, add_subdirectory and FetchContent never need it. The tests of
# tests/reference render the same input once more: docs.api fails on any warning of Doxygen's (an
# undocumented member of a documented scope, a broken reference), docs.api_coverage on any public
# name that the reference or its search lacks.

find_package(Doxygen QUIET)
set(velmora_bridge_docs_default OFF)
if(VELMORA_BRIDGE_IS_TOP_LEVEL AND DOXYGEN_FOUND)
  set(velmora_bridge_docs_default ON)
endif()
option(VELMORA_BRIDGE_BUILD_DOCS "Render the API reference with Doxygen"
  ${velmora_bridge_docs_default})

# The pages beside the reference, in the order of its index; docs/index.md is its front page.
set(VELMORA_BRIDGE_DOCS_PAGE_FILES
  docs/index.md
  docs/guarantees.md
  docs/integration.md
  docs/building.md
  docs/versioning.md
  docs/delivery.md
  docs/testing.md
  docs/troubleshooting.md
  docs/publisher.md)

if(NOT VELMORA_BRIDGE_BUILD_DOCS)
  return()
endif()
if(NOT DOXYGEN_FOUND)
  message(FATAL_ERROR "VELMORA_BRIDGE_BUILD_DOCS is ON, but doxygen was not found: install it "
                      "(Debian: apt install doxygen, or scripts/install-deps.sh), or configure "
                      "with -DVELMORA_BRIDGE_BUILD_DOCS=OFF")
endif()

# The pages pass through docs/markdown_for_doxygen.py on their way in.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VELMORA_BRIDGE_DOCS_PAGES)
set(velmora_bridge_docs_inputs)
foreach(page IN LISTS VELMORA_BRIDGE_DOCS_PAGE_FILES)
  string(APPEND VELMORA_BRIDGE_DOCS_PAGES " ${PROJECT_SOURCE_DIR}/${page}")
  list(APPEND velmora_bridge_docs_inputs "${PROJECT_SOURCE_DIR}/${page}")
endforeach()
# Every public header, the companion libraries' included; a header added or removed configures
# again.
file(GLOB velmora_bridge_docs_headers CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/include/velmora_bridge/*.h"
  "${PROJECT_SOURCE_DIR}/include/velmora_bridge/delivery/*.h"
  "${PROJECT_SOURCE_DIR}/include/velmora_bridge/publisher/*.h"
  "${PROJECT_SOURCE_DIR}/include/velmora_bridge/testing/*.h")
list(APPEND velmora_bridge_docs_inputs ${velmora_bridge_docs_headers})
list(APPEND velmora_bridge_docs_inputs
  "${VELMORA_BRIDGE_GENERATED_INCLUDE_DIR}/velmora_bridge/Version.h")

# Three configurations of one input: the reference the build installs, which prints what Doxygen
# warns about; the check of docs.api, which fails on it; and the check of docs.api_coverage, which
# also writes Doxygen's XML, to learn what Doxygen read, beside the HTML a reader gets.
set(VELMORA_BRIDGE_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/docs")
set(VELMORA_BRIDGE_DOCS_WARN_AS_ERROR NO)
set(VELMORA_BRIDGE_DOCS_WARN_LOG "")
set(VELMORA_BRIDGE_DOCS_GENERATE_XML NO)
configure_file(docs/Doxyfile.in "${PROJECT_BINARY_DIR}/docs/Doxyfile" @ONLY)
set(VELMORA_BRIDGE_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/docs-check")
set(VELMORA_BRIDGE_DOCS_WARN_AS_ERROR FAIL_ON_WARNINGS)
configure_file(docs/Doxyfile.in "${PROJECT_BINARY_DIR}/docs-check/Doxyfile" @ONLY)
set(VELMORA_BRIDGE_DOCS_CHECK_DOXYFILE "${PROJECT_BINARY_DIR}/docs-check/Doxyfile")
set(VELMORA_BRIDGE_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/docs-coverage")
set(VELMORA_BRIDGE_DOCS_WARN_AS_ERROR NO)
# Its warnings are docs.api's to report; the XML's own go to the log.
set(VELMORA_BRIDGE_DOCS_WARN_LOG "${PROJECT_BINARY_DIR}/docs-coverage/warnings.log")
set(VELMORA_BRIDGE_DOCS_GENERATE_XML YES)
configure_file(docs/Doxyfile.in "${PROJECT_BINARY_DIR}/docs-coverage/Doxyfile" @ONLY)
set(VELMORA_BRIDGE_DOCS_COVERAGE_DOXYFILE "${PROJECT_BINARY_DIR}/docs-coverage/Doxyfile")

add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/docs/html/index.html"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${PROJECT_BINARY_DIR}/docs/html"
  COMMAND Doxygen::doxygen "${PROJECT_BINARY_DIR}/docs/Doxyfile"
  # Doxygen writes the scripts of dynamic menus whatever the settings; the pages' menus are
  # static and load neither (they load jquery.js and the search's scripts).
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${PROJECT_BINARY_DIR}/docs/html/menudata.js"
          "${PROJECT_BINARY_DIR}/docs/html/menu.js"
  DEPENDS ${velmora_bridge_docs_inputs} "${PROJECT_BINARY_DIR}/docs/Doxyfile"
          "${PROJECT_SOURCE_DIR}/docs/markdown_for_doxygen.py"
  WORKING_DIRECTORY "${PROJECT_BINARY_DIR}/docs"
  COMMENT "Rendering the API reference"
  VERBATIM)
add_custom_target(velmora_bridge_docs ALL DEPENDS "${PROJECT_BINARY_DIR}/docs/html/index.html")

if(VELMORA_BRIDGE_INSTALL)
  # Optional: a build of chosen targets only (scripts/demo.sh) installs without the reference;
  # the packages are made after a whole build, which renders it.
  install(DIRECTORY "${PROJECT_BINARY_DIR}/docs/html"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/velmora_bridge"
    COMPONENT velmora_bridge_development OPTIONAL)
endif()
