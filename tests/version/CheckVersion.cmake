# Run by CTest with cmake -P. Fails unless the project's version (VELMORA_BRIDGE_VERSION) and
# CHANGELOG.md (VELMORA_BRIDGE_CHANGELOG) agree as docs/versioning.md says:
#   - the version is four decimal numbers, each below 100 (VELMORA_BRIDGE_VERSION's one number);
#   - the released sections ("## <version> - <date>") are newest first, and every release but the
#     first, 1.0.0.0, has a tweak of 1 or more;
#   - with tweak 0 (unreleased work) the version is no release's, and it is the one that the
#     changes under "## Unreleased" make of the newest release: the next major if any is under
#     "### Breaking", else the next minor if any is under "### Added", else the next patch;
#   - with any other tweak (a release's commit) there is no "## Unreleased" section, and the version
#     is the newest section's.

cmake_policy(VERSION 3.25)

foreach(variable IN ITEMS VELMORA_BRIDGE_VERSION VELMORA_BRIDGE_CHANGELOG)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
set(version "${VELMORA_BRIDGE_VERSION}")

if(NOT version MATCHES "^([0-9]|[1-9][0-9])\\.([0-9]|[1-9][0-9])\\.([0-9]|[1-9][0-9])\\.([0-9]|[1-9][0-9])$")
  message(FATAL_ERROR "The version ${version} is not four decimal numbers below 100")
endif()
set(tweak "${CMAKE_MATCH_4}")

file(READ "${VELMORA_BRIDGE_CHANGELOG}" markdown)
string(REGEX MATCHALL "\n## [^\n]*" headings "\n${markdown}")
set(released)
set(unreleased FALSE)
foreach(heading IN LISTS headings)
  string(REGEX REPLACE "^\n## " "" heading "${heading}")
  string(STRIP "${heading}" heading)
  if(heading STREQUAL "Unreleased")
    if(released)
      message(FATAL_ERROR "CHANGELOG.md has its Unreleased section below a version's")
    endif()
    set(unreleased TRUE)
  elseif(heading MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+) - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
    list(APPEND released "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "CHANGELOG.md has the heading '## ${heading}', which is neither "
                        "'## Unreleased' nor '## <version> - <YYYY-MM-DD>'")
  endif()
endforeach()
if(NOT released)
  message(FATAL_ERROR "CHANGELOG.md has no released version")
endif()

set(newer "")
foreach(release IN LISTS released)
  if(NOT newer STREQUAL "" AND NOT newer VERSION_GREATER release)
    message(FATAL_ERROR "CHANGELOG.md lists ${newer} above ${release}: its sections are not newest first")
  endif()
  set(newer "${release}")
  if(release MATCHES "\\.0$" AND NOT release STREQUAL "1.0.0.0")
    message(FATAL_ERROR "CHANGELOG.md has a release ${release} with tweak 0, which marks unreleased work")
  endif()
endforeach()
list(GET released 0 newest)

if(tweak EQUAL 0)
  if(version IN_LIST released)
    message(FATAL_ERROR "The version ${version} is that of a release in CHANGELOG.md, so a build of "
                        "the work since cannot be told from it; see docs/versioning.md")
  endif()
  # The groups of the Unreleased section, from its heading to the next section's.
  set(groups "")
  if(unreleased)
    string(REGEX MATCH "\n## Unreleased *\n.*" section "\n${markdown}")
    string(REGEX REPLACE "^\n## Unreleased *\n" "" section "${section}")
    string(REGEX REPLACE "\n## .*" "" section "${section}")
    string(REGEX MATCHALL "(^|\n)### [^\n]+" groups "${section}")
    list(TRANSFORM groups REPLACE "^\n?### " "")
    list(TRANSFORM groups STRIP)
  endif()
  string(REPLACE "." ";" parts "${newest}")
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 patch)
  if("Breaking" IN_LIST groups)
    math(EXPR major "${major} + 1")
    set(expected "${major}.0.0.0")
    set(why "its changes under Unreleased include Breaking ones")
  elseif("Added" IN_LIST groups)
    math(EXPR minor "${minor} + 1")
    set(expected "${major}.${minor}.0.0")
    set(why "its changes under Unreleased include Added ones and no Breaking one")
  else()
    math(EXPR patch "${patch} + 1")
    set(expected "${major}.${minor}.${patch}.0")
    set(why "its changes under Unreleased are neither Breaking nor Added")
  endif()
  if(NOT version STREQUAL expected)
    message(FATAL_ERROR "The version is ${version}, but after the newest release, ${newest}, "
                        "unreleased work is ${expected}: ${why} (docs/versioning.md)")
  endif()
  message(STATUS "The version ${version} is unreleased work after ${newest}: ${why}")
else()
  if(unreleased)
    message(FATAL_ERROR "The version ${version} is a release's (its tweak is not 0), but "
                        "CHANGELOG.md still has an Unreleased section")
  endif()
  if(NOT version STREQUAL newest)
    message(FATAL_ERROR "The version ${version} is a release's, but the newest section of "
                        "CHANGELOG.md is ${newest}")
  endif()
  message(STATUS "The version ${version} is the release of CHANGELOG.md's newest section")
endif()
