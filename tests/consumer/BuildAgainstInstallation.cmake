# Run by CTest with cmake -P. Makes an installation tree of the build in a fresh folder, in one of
# three ways (VELMORA_BRIDGE_FROM):
#   install  cmake --install, first without naming a component (what a host's installation takes:
#            no host-library stand-in), then with the stand-in's component;
#   tgz      the .tar.gz that cpack makes, unpacked with tar;
#   deb      the three .deb packages that cpack makes (library, development files, debug file),
#            checked with lintian, their Depends checked against the packages installed on this
#            machine (so that dpkg -i of the three would configure), their changelogs against
#            CHANGELOG.md, and unpacked with dpkg-deb -x
#            (never installed); they carry no
#            host library, so the package config must refuse a consumer until it is told where
#            the host's library is, and then the stand-in is put where the host's installation has
#            its own.
# Then checks the tree's layout and the installed library file, that no installed file names a
# folder of the build machine, and builds and runs the consumer program against the tree, through
# the CMake package (from the installation also as a C++14 program built with -Wpedantic -Werror),
# through pkg-config, and with the pkg-config command line of docs/integration.md exactly as it
# stands there (for the .deb also the page's commands for a host library kept elsewhere).
# With the delivery library (VELMORA_BRIDGE_DELIVERY) the tree holds it too, the .deb has a package
# of it, and a program on it is built against the tree, through the CMake package's component and
# pkg-config, and run. With the test kit (VELMORA_BRIDGE_TESTING_KIT) the tree holds it too, the
# .deb has a package of it, and the example host's tests on the kit are built against the tree and
# run (at the end): from the .deb without JAVA_HOME when this build's JDK is Debian's OpenJDK 17,
# which the package then finds as the bridge's build does. The package config must refuse a
# JAVA_HOME that is no JDK, and, from the .deb packages without the kit's, the kit's component,
# naming the package that brings it.
# Any failing step ends the script with an error, which fails the test.

cmake_policy(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/ConsumerSteps.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/Troubleshooting.cmake")
velmora_bridge_require_variables(VELMORA_BRIDGE_FROM VELMORA_BRIDGE_BUILD_DIR VELMORA_BRIDGE_CPACK
        VELMORA_BRIDGE_SOURCE_DIR VELMORA_BRIDGE_JDK VELMORA_BRIDGE_INSTALL_LIBDIR
        VELMORA_BRIDGE_HOST_STAND_IN_FILE VELMORA_BRIDGE_LIBRARY_FILE_TEST VELMORA_BRIDGE_VERSION
        CONSUMER_SOURCE_DIR CONSUMER_WORK_DIR CONSUMER_GENERATOR CONSUMER_CXX_COMPILER)
set(version "${VELMORA_BRIDGE_VERSION}")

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

# Makes the packages of the generator, which must be the files named (in the packages' folder),
# and leaves their paths in packages_made.
function(make_packages generator)
  set(packages "${CONSUMER_WORK_DIR}/packages")
  velmora_bridge_run_step("Making the ${generator} packages"
    "${VELMORA_BRIDGE_CPACK}" -G "${generator}" --config "${VELMORA_BRIDGE_BUILD_DIR}/CPackConfig.cmake"
    -B "${packages}" ${cpack_config_arguments})
  file(GLOB made RELATIVE "${packages}" "${packages}/*.*")
  list(SORT made)
  set(expected ${ARGN})
  list(SORT expected)
  if(NOT made STREQUAL expected)
    message(FATAL_ERROR "cpack -G ${generator} made '${made}', expected '${expected}'")
  endif()
  list(TRANSFORM made PREPEND "${packages}/")
  set(packages_made "${made}" PARENT_SCOPE)
endfunction()

# Ends the script unless the fields of the .deb match each regular expression given.
function(check_deb_fields package)
  velmora_bridge_run_step("Reading the fields of ${package}" dpkg-deb --field "${package}")
  message(STATUS "Fields of ${package}:\n${step_output}")
  foreach(expression IN LISTS ARGN)
    if(NOT step_output MATCHES "${expression}")
      message(FATAL_ERROR "The fields of ${package} do not match '${expression}':\n${step_output}")
    endif()
  endforeach()
  if(step_output MATCHES "\n(Pre-)?Depends: [^\n]*zqtavi")
    message(FATAL_ERROR "${package} depends on the host library:\n${step_output}")
  endif()
endfunction()

# Ends the script unless every Depends of every package given is met on this machine, as dpkg -i
# of all of them together would require: each clause by one of its alternatives, which is either
# one of the given packages themselves or an installed package (by name, or for a clause without a
# version by what an installed package provides), of a version the relation allows. Installs
# nothing.
function(check_deb_depends_installed)
  set(own_names)
  foreach(package IN LISTS ARGN)
    velmora_bridge_run_step("Reading the name of ${package}" dpkg-deb --field "${package}" Package Version)
    if(NOT step_output MATCHES "Package: ([^\n]+)\nVersion: ([^\n]+)")
      message(FATAL_ERROR "${package} has no Package and Version fields:\n${step_output}")
    endif()
    list(APPEND own_names "${CMAKE_MATCH_1}")
    set(own_version_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
  velmora_bridge_run_step("Listing what the installed packages provide"
    dpkg-query -W "-f=\${db:Status-Abbrev}|\${Provides}\n")
  set(provided "")
  string(REPLACE "\n" ";" provide_lines "${step_output}")
  foreach(line IN LISTS provide_lines)
    if(line MATCHES "^ii \\|(.+)$")
      string(REGEX REPLACE " *\\([^)]*\\)" "" names "${CMAKE_MATCH_1}")
      string(REGEX REPLACE " *, *" ";" names "${names}")
      list(APPEND provided ${names})
    endif()
  endforeach()
  set(unmet)
  foreach(package IN LISTS ARGN)
    velmora_bridge_run_step("Reading the Depends of ${package}" dpkg-deb --field "${package}" Depends)
    string(STRIP "${step_output}" depends)
    if(depends STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE " *, *" ";" clauses "${depends}")
    foreach(clause IN LISTS clauses)
      string(REGEX REPLACE " *\\| *" ";" alternatives "${clause}")
      set(met FALSE)
      foreach(alternative IN LISTS alternatives)
        if(NOT alternative MATCHES "^([a-z0-9][a-z0-9.+-]+)(:[a-z0-9]+)? *(\\(([<>=]+) *([^)]+)\\))?$")
          message(FATAL_ERROR "${package}: cannot read the Depends alternative '${alternative}'")
        endif()
        set(name "${CMAKE_MATCH_1}")
        set(relation "${CMAKE_MATCH_4}")
        string(STRIP "${CMAKE_MATCH_5}" wanted)
        set(have "")
        if(name IN_LIST own_names)
          set(have "${own_version_${name}}")
        else()
          execute_process(COMMAND dpkg-query -W "-f=\${db:Status-Abbrev}|\${Version}\n" "${name}"
            OUTPUT_VARIABLE status ERROR_QUIET)
          if(status MATCHES "(^|\n)ii \\|([^\n]+)")
            set(have "${CMAKE_MATCH_2}")
          elseif(relation STREQUAL "" AND name IN_LIST provided)
            set(met TRUE)
            break()
          endif()
        endif()
        if(NOT have STREQUAL "")
          if(relation STREQUAL "")
            set(met TRUE)
            break()
          endif()
          execute_process(COMMAND dpkg --compare-versions "${have}" "${relation}" "${wanted}"
            RESULT_VARIABLE compared)
          if(compared EQUAL 0)
            set(met TRUE)
            break()
          endif()
        endif()
      endforeach()
      if(NOT met)
        get_filename_component(file "${package}" NAME)
        list(APPEND unmet "${file}: ${clause}")
      endif()
    endforeach()
  endforeach()
  if(unmet)
    list(JOIN unmet "\n  " unmet)
    message(FATAL_ERROR "Depends that no installed package meets, so that dpkg -i of the packages "
                        "would leave them unconfigured:\n  ${unmet}")
  endif()
  message(STATUS "Every Depends of the packages is met by the installed packages")
endfunction()

# Runs the one sh block of docs/integration.md that holds every text in the list markers, with each
# text of the list replacements (text;value;text;value...) replaced by its value, in a fresh folder
# that holds copies of the files given last, without PKG_CONFIG_PATH or LD_LIBRARY_PATH from this
# script: every command must succeed.
function(run_documented_commands what folder markers replacements)
  set(page "${VELMORA_BRIDGE_SOURCE_DIR}/docs/integration.md")
  file(READ "${page}" text)
  string(REGEX MATCHALL "```sh\n[^`]*```" blocks "${text}")
  set(chosen)
  foreach(block IN LISTS blocks)
    set(all TRUE)
    foreach(marker IN LISTS markers)
      string(FIND "${block}" "${marker}" at)
      if(at EQUAL -1)
        set(all FALSE)
      endif()
    endforeach()
    if(all)
      list(APPEND chosen "${block}")
    endif()
  endforeach()
  list(LENGTH chosen count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${page} has ${count} sh blocks with ${what} ('${markers}'), not one")
  endif()
  string(REGEX REPLACE "^```sh\n|```$" "" commands "${chosen}")
  # Through placeholders, so that a value that holds another text is not replaced again.
  set(index 0)
  set(values)
  while(replacements)
    list(POP_FRONT replacements from to)
    string(REPLACE "${from}" "@velmora_bridge_value_${index}@" commands "${commands}")
    list(APPEND values "${to}")
    math(EXPR index "${index} + 1")
  endwhile()
  set(index 0)
  foreach(value IN LISTS values)
    string(REPLACE "@velmora_bridge_value_${index}@" "${value}" commands "${commands}")
    math(EXPR index "${index} + 1")
  endforeach()
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  foreach(file IN LISTS ARGN)
    file(COPY "${file}" DESTINATION "${folder}")
  endforeach()
  set(saved_pkg_config_path "$ENV{PKG_CONFIG_PATH}")
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND bash -euo pipefail -c "${commands}"
    WORKING_DIRECTORY "${folder}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(ENV{PKG_CONFIG_PATH} "${saved_pkg_config_path}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "The commands of docs/integration.md with ${what} failed (${result}):\n"
                        "${commands}\n${output}")
  endif()
  message(STATUS "The commands of docs/integration.md with ${what}:\n${commands}\n${output}")
endfunction()

# Ends the script unless the package's changelog.gz is made from CHANGELOG.md: a changelog that
# dpkg-parsechangelog reads, of this package, whose entries are, in order, the Unreleased section
# as the project's version (or, when that version has a section already, as
# <version>+unreleased), then every version of CHANGELOG.md up to the project's, and which holds
# the text of the newest section's first item.
function(check_changelog_made_from_markdown package compressed)
  set(plain "${CONSUMER_WORK_DIR}/changelog-${package}")
  execute_process(COMMAND gzip -dc "${compressed}" OUTPUT_FILE "${plain}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip -dc ${compressed} failed (${result})")
  endif()
  velmora_bridge_run_step("Reading ${package}'s changelog"
    dpkg-parsechangelog -l "${plain}" --all --format rfc822)
  string(REGEX MATCHALL "\nVersion: [^\n]+" entries "\n${step_output}")
  string(REGEX MATCHALL "\nSource: [^\n]+" sources "\n${step_output}")
  list(TRANSFORM entries REPLACE "^\nVersion: " "")
  list(REMOVE_DUPLICATES sources)
  if(NOT sources STREQUAL "\nSource: ${package}")
    message(FATAL_ERROR "${package}'s changelog names other packages:\n${step_output}")
  endif()

  file(READ "${VELMORA_BRIDGE_SOURCE_DIR}/CHANGELOG.md" markdown)
  string(REGEX MATCHALL "\n## [^\n]+" headings "${markdown}")
  set(released)
  foreach(heading IN LISTS headings)
    if(heading MATCHES "^\n## ([0-9.]+) - ")
      if(NOT CMAKE_MATCH_1 VERSION_GREATER version)
        list(APPEND released "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  set(expected "${released}")
  if(markdown MATCHES "\n## Unreleased *\n")
    if(version IN_LIST released)
      list(PREPEND expected "${version}+unreleased")
    else()
      list(PREPEND expected "${version}")
    endif()
  endif()
  if(NOT entries STREQUAL expected)
    message(FATAL_ERROR "${package}'s changelog has the entries '${entries}', CHANGELOG.md makes "
                        "'${expected}':\n${step_output}")
  endif()
  # The newest section's first item, its first words without Markdown.
  if(NOT markdown MATCHES "\n## [^\n]+\n([^#][^\n]*\n|\n|### [^\n]*\n)*- ([^\n]+)")
    message(FATAL_ERROR "CHANGELOG.md has no item in its newest section")
  endif()
  string(REGEX MATCH "^[^ ]+ [^ ]+ [^ ]+ [^ ]+" words "${CMAKE_MATCH_2}")
  string(REPLACE "`" "" words "${words}")
  file(READ "${plain}" text)
  string(REGEX REPLACE "\n +" " " text "${text}")
  string(FIND "${text}" "${words}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${package}'s changelog lacks the first item of CHANGELOG.md "
                        "('${words}'):\n${text}")
  endif()
endfunction()

# Configures the consumer program in the folder with the given further arguments, and leaves the
# result in consumer_result and the output in consumer_output.
function(configure_consumer build)
  set(make_program_argument)
  if(NOT "${CONSUMER_MAKE_PROGRAM}" STREQUAL "" AND CONSUMER_GENERATOR MATCHES "Ninja")
    set(make_program_argument "-DCMAKE_MAKE_PROGRAM=${CONSUMER_MAKE_PROGRAM}")
  endif()
  execute_process(COMMAND
    "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${build}"
    -G "${CONSUMER_GENERATOR}" ${make_program_argument}
    "-DCMAKE_CXX_COMPILER=${CONSUMER_CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}"
    "-DCMAKE_BUILD_TYPE=${VELMORA_BRIDGE_CONFIG}"
    "-DCMAKE_PREFIX_PATH=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    ${ARGN}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(consumer_result "${result}" PARENT_SCOPE)
  set(consumer_output "${output}" PARENT_SCOPE)
endfunction()

# Configures the consumer in a fresh folder with the further arguments, which must fail with a
# message that matches each of the expressions in the list given first. CMake wraps the message's
# lines, so a space in an expression matches any run of blanks and line breaks. The output is left
# in refused_output.
function(expect_consumer_refused what expressions)
  file(REMOVE_RECURSE "${CONSUMER_WORK_DIR}/refused")
  configure_consumer("${CONSUMER_WORK_DIR}/refused" ${ARGN})
  if(consumer_result EQUAL 0)
    message(FATAL_ERROR "The package config accepted a consumer ${what}:\n${consumer_output}")
  endif()
  foreach(expression IN LISTS expressions)
    string(REPLACE " " "[ \n]+" expression "${expression}")
    if(NOT consumer_output MATCHES "${expression}")
      message(FATAL_ERROR "The package config refused a consumer ${what}, but its message does "
                          "not match '${expression}':\n${consumer_output}")
    endif()
  endforeach()
  message(STATUS "Refused a consumer ${what}:\n${consumer_output}")
  set(refused_output "${consumer_output}" PARENT_SCOPE)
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
  make_packages(TGZ "velmora_bridge-${version}-Linux-x86_64.tar.gz")
  set(package "${packages_made}")
  file(MAKE_DIRECTORY "${unpacked}")
  velmora_bridge_run_step("Unpacking ${package}" tar -xzf "${package}" -C "${unpacked}")
  get_filename_component(top "${package}" NAME)
  string(REGEX REPLACE "\\.tar\\.gz$" "" top "${top}")
  set(prefix "${unpacked}/${top}")
  set(expected_host_files "include/tavi/tavi.h;sys/os/kelvix/libzqtavi.so")
  # The tree holds the HTML reference when the build rendered it, and the test kit when it made
  # it, as docs/integration.md's paragraph of the .tar.gz says.
  file(READ "${VELMORA_BRIDGE_SOURCE_DIR}/docs/integration.md" page)
  string(REGEX MATCH "\n### The \\.tar\\.gz\n[^#]*" tgz_section "${page}")
  string(REGEX REPLACE "[ \n]+" " " tgz_section "${tgz_section}")
  set(contents)
  if(VELMORA_BRIDGE_DOCS)
    list(APPEND contents "share/doc/velmora_bridge/html/index.html|the HTML reference")
  endif()
  if(VELMORA_BRIDGE_TESTING_KIT)
    list(APPEND contents "${VELMORA_BRIDGE_INSTALL_LIBDIR}/libvelmora_bridge_testing.so|the test kit")
  endif()
  if(VELMORA_BRIDGE_PUBLISHER)
    list(APPEND contents "bin/kelvix/libvelmora_bridge_publisher.so|the publisher")
  endif()
  foreach(content IN LISTS contents)
    string(REPLACE "|" ";" content "${content}")
    list(GET content 0 file)
    list(GET content 1 words)
    if(NOT EXISTS "${prefix}/${file}")
      message(FATAL_ERROR "The .tar.gz holds no ${file} (${words})")
    endif()
    string(FIND "${tgz_section}" "${words}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "docs/integration.md's paragraph of the .tar.gz does not say that it "
                          "holds ${words}:${tgz_section}")
    endif()
  endforeach()
elseif(VELMORA_BRIDGE_FROM STREQUAL "deb")
  set(runtime libzqvelmora-bridge)
  set(development libzqvelmora-bridge-dev)
  set(debug libzqvelmora-bridge-dbg)
  set(delivery)
  if(VELMORA_BRIDGE_DELIVERY)
    set(delivery libzqvelmora-bridge-delivery)
  endif()
  list(TRANSFORM delivery APPEND "_${version}_amd64.deb" OUTPUT_VARIABLE delivery_deb)
  set(testing)
  if(VELMORA_BRIDGE_TESTING_KIT)
    set(testing libzqvelmora-bridge-testing-dev)
  endif()
  list(TRANSFORM testing APPEND "_${version}_amd64.deb" OUTPUT_VARIABLE testing_deb)
  set(publisher)
  if(VELMORA_BRIDGE_PUBLISHER)
    set(publisher libzqvelmora-bridge-publisher)
  endif()
  list(TRANSFORM publisher APPEND "_${version}_amd64.deb" OUTPUT_VARIABLE publisher_debs)
  make_packages(DEB "${runtime}_${version}_amd64.deb" "${development}_${version}_amd64.deb"
    "${debug}_${version}_amd64.deb" ${delivery_deb} ${testing_deb} ${publisher_debs})
  # The library's dependencies as dpkg-shlibdeps finds them, with the versions of the symbols it
  # uses (libstdc++6 from GCC 12 for GLIBCXX_3.4.30); the development files need the library of
  # the same version and the -dev packages whose headers the bridge's headers include.
  set(this_version "\\(= ${version}\\)")
  check_deb_fields("${CONSUMER_WORK_DIR}/packages/${runtime}_${version}_amd64.deb"
    "\nPackage: ${runtime}\n" "\nSection: libs\n"
    "\nDepends: [^\n]*libstdc\\+\\+6 \\(>= 1[2-9]\\)"
    "\nDepends: [^\n]*libpocofoundation80 \\(>= " "\nDepends: [^\n]*libpocojson80 \\(>= "
    "\nDepends: [^\n]*libboost-thread1\\.74\\.0 \\(>= " "\nDepends: [^\n]*libtbb12 \\(>= "
    "\nDepends: [^\n]*libc6 \\(>= ")
  check_deb_fields("${CONSUMER_WORK_DIR}/packages/${development}_${version}_amd64.deb"
    "\nPackage: ${development}\n"
    "\nDepends: [^\n]*${runtime} ${this_version}" "\nDepends: [^\n]*libboost1\\.74-dev"
    "\nDepends: [^\n]*libboost-thread1\\.74-dev" "\nDepends: [^\n]*libpoco-dev"
    "\nDepends: [^\n]*libtbb-dev")
  check_deb_fields("${CONSUMER_WORK_DIR}/packages/${debug}_${version}_amd64.deb"
    "\nPackage: ${debug}\n" "\nSection: debug\n" "\nDepends: ${runtime} ${this_version}\n")
  # The delivery library runs where the application runs: it needs the bridge's library of the same
  # version, not its development files, which it suggests with a JDK for building against it.
  if(delivery)
    check_deb_fields("${CONSUMER_WORK_DIR}/packages/${delivery_deb}"
      "\nPackage: ${delivery}\n" "\nSection: libs\n"
      "\nDepends: [^\n]*${runtime} ${this_version}"
      "\nDepends: [^\n]*libc6 \\(>= " "\nDepends: [^\n]*libstdc\\+\\+6 \\(>= "
      "\nSuggests: ${development} ${this_version}, default-jdk-headless \\| openjdk-17-jdk-headless\n")
    execute_process(COMMAND dpkg-deb --field "${CONSUMER_WORK_DIR}/packages/${delivery_deb}" Depends
      OUTPUT_VARIABLE delivery_depends)
    if(delivery_depends MATCHES "-dev")
      message(FATAL_ERROR "${delivery} depends on development files: ${delivery_depends}")
    endif()
  endif()
  # The test kit needs the development files and the delivery library of the same version and a
  # JDK, named as no dpkg-shlibdeps can, and its library's own needs; its GoogleTest layer needs
  # GoogleMock.
  if(testing)
    check_deb_fields("${CONSUMER_WORK_DIR}/packages/${testing_deb}"
      "\nPackage: ${testing}\n" "\nSection: libdevel\n"
      "\nDepends: [^\n]*${development} ${this_version}"
      "\nDepends: [^\n]*${delivery} ${this_version}"
      "\nDepends: [^\n]*default-jdk-headless \\| openjdk-17-jdk-headless"
      "\nDepends: [^\n]*libc6 \\(>= " "\nDepends: [^\n]*libstdc\\+\\+6 \\(>= "
      "\nSuggests: libgmock-dev\n")
  endif()

  # The publisher, as the delivery library, is needed where the application runs: its package
  # depends on the bridge's library package of the same version and on what dpkg-shlibdeps finds,
  # and suggests the development files that building against it takes.
  if(publisher)
    check_deb_fields("${CONSUMER_WORK_DIR}/packages/${publisher_debs}"
      "\nPackage: ${publisher}\n" "\nSection: libs\n"
      "\nDepends: [^\n]*${runtime} ${this_version}"
      "\nDepends: [^\n]*libc6 \\(>= " "\nDepends: [^\n]*libstdc\\+\\+6 \\(>= "
      "\nSuggests: [^\n]*${development} ${this_version}")
  endif()

  check_deb_depends_installed(${packages_made})

  # docs/integration.md's lines that install and remove the packages name every one of them.
  file(READ "${VELMORA_BRIDGE_SOURCE_DIR}/docs/integration.md" page)
  string(REGEX MATCH "\nsudo apt install [^\n]*" install_line "${page}")
  string(REGEX MATCH "\nsudo apt remove [^\n]*" remove_line "${page}")
  foreach(name IN ITEMS ${runtime} ${development} ${debug} ${delivery} ${testing} ${publisher})
    if(NOT install_line MATCHES " \\./${name}_<version>_amd64\\.deb( |$)")
      message(FATAL_ERROR "docs/integration.md's install line does not name ${name}:${install_line}")
    endif()
    if(NOT remove_line MATCHES " ${name}( |$)")
      message(FATAL_ERROR "docs/integration.md's remove line does not name ${name}:${remove_line}")
    endif()
  endforeach()

  # Debian 12's lintian, with its default options, must report no error and no warning.
  execute_process(COMMAND lintian ${packages_made}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR output MATCHES "(^|\n)[EW]: ")
    message(FATAL_ERROR "lintian (${result}) on the .deb packages:\n${output}${errors}")
  endif()
  message(STATUS "lintian on the .deb packages:\n${output}")

  foreach(package IN LISTS packages_made)
    velmora_bridge_run_step("Unpacking ${package}" dpkg-deb -x "${package}" "${unpacked}")
  endforeach()
  file(GLOB top RELATIVE "${unpacked}" "${unpacked}/*")
  if(NOT top STREQUAL "opt;usr")
    message(FATAL_ERROR "The packages install outside /opt and /usr: ${top}")
  endif()
  # Below /usr only each package's documentation and lintian overrides, and the debug file.
  file(GLOB_RECURSE usr_files RELATIVE "${unpacked}/usr" "${unpacked}/usr/*")
  set(debug_file "")
  foreach(file IN LISTS usr_files)
    if(file MATCHES "^lib/debug/\\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]+\\.debug$" AND NOT debug_file)
      set(debug_file "${file}")
    elseif(NOT file MATCHES "^share/(doc/[^/]+/(copyright|changelog\\.gz)|lintian/overrides/[^/]+)$")
      message(FATAL_ERROR "A package installs /usr/${file}")
    endif()
  endforeach()
  foreach(name IN ITEMS ${runtime} ${development} ${debug} ${delivery} ${testing} ${publisher})
    set(doc "${unpacked}/usr/share/doc/${name}")
    if(NOT EXISTS "${doc}/copyright" OR NOT EXISTS "${doc}/changelog.gz")
      message(FATAL_ERROR "${name} has no copyright file or changelog.gz in ${doc}")
    endif()
    # gzip -9n: no file name or time in the header (flags and time are zero), best compression.
    file(READ "${doc}/changelog.gz" header LIMIT 9 HEX)
    if(NOT header STREQUAL "1f8b08000000000002")
      message(FATAL_ERROR "${doc}/changelog.gz was not compressed with gzip -9n: ${header}")
    endif()
    check_changelog_made_from_markdown("${name}" "${doc}/changelog.gz")
  endforeach()
  set(prefix "${unpacked}/opt/velmora_bridge")
  # The debug file is named by the library's build ID, and the library still names it in its debug
  # link, which is the library file test's to check.
  velmora_bridge_run_step("Reading the notes of the library" readelf -n
    "${prefix}/bin/kelvix/libzqvelmora_bridge.so")
  if(NOT step_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "The library has no build ID:\n${step_output}")
  endif()
  if(NOT debug_file STREQUAL "lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
    message(FATAL_ERROR "The debug package holds '${debug_file}', not the debug file of build ID "
                        "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
  endif()
  set(expected_host_files "")
else()
  message(FATAL_ERROR "Unknown VELMORA_BRIDGE_FROM ${VELMORA_BRIDGE_FROM}")
endif()

# The layout the host application's installation expects. The .deb has the debug file in its
# debug package, below /usr/lib/debug; the other trees have it beside the library.
set(debug_beside bin/kelvix/libzqvelmora_bridge.so.debug)
if(VELMORA_BRIDGE_FROM STREQUAL "deb")
  if(EXISTS "${prefix}/${debug_beside}")
    message(FATAL_ERROR "The .deb holds ${debug_beside}, besides its debug package")
  endif()
  set(debug_beside)
endif()
set(missing)
foreach(file IN ITEMS
    bin/kelvix/libzqvelmora_bridge.so
    ${debug_beside}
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
# The companion libraries' headers are in folders of their own there, checked below.
if(VELMORA_BRIDGE_TESTING_KIT)
  list(REMOVE_ITEM installed_headers testing)
endif()
if(VELMORA_BRIDGE_DELIVERY)
  list(REMOVE_ITEM installed_headers delivery)
endif()
if(VELMORA_BRIDGE_PUBLISHER)
  list(REMOVE_ITEM installed_headers publisher)
endif()
list(SORT source_headers)
list(SORT installed_headers)
if(NOT installed_headers STREQUAL source_headers)
  message(FATAL_ERROR "Installed headers (${installed_headers}) differ from the public headers "
                      "and Version.h (${source_headers})")
endif()
# The sanitizers write the source files' paths into the code as they stand, so an instrumented
# build, which is never shipped, is left out.
# The package's JDK choice (velmora_bridgeJdk.cmake) and the reference's pages name Debian's
# OpenJDK 17 on purpose, which may be the JDK this build used.
if(NOT CONSUMER_CXX_FLAGS MATCHES "-fsanitize=")
  velmora_bridge_check_no_build_paths("${prefix}"
    "${VELMORA_BRIDGE_SOURCE_DIR}" "${VELMORA_BRIDGE_BUILD_DIR}")
  velmora_bridge_check_no_build_paths("${prefix}" "${VELMORA_BRIDGE_JDK}"
    EXCEPT "/velmora_bridgeJdk\\.cmake$" "^share/doc/velmora_bridge/html/")
endif()

if(VELMORA_BRIDGE_FROM STREQUAL "deb")
  # The .deb alone has no libzqtavi.so: the package config refuses a consumer and says what to set,
  # and takes a folder that holds the library, which it gives to the linker.
  expect_consumer_refused("of the .deb alone"
    "libzqtavi\\.so;VELMORA_BRIDGE_HOST_TAVI_DIR;velmora_bridge_FOUND to FALSE")
  velmora_bridge_check_troubleshooting("The package config of the .deb alone" "${refused_output}"
    "the bridge's library needs the host application's Java-interface library libzqtavi.so, which is not in")
  set(host_dir "${CONSUMER_WORK_DIR}/host-tavi")
  expect_consumer_refused("with a VELMORA_BRIDGE_HOST_TAVI_DIR that does not exist"
    "VELMORA_BRIDGE_HOST_TAVI_DIR is [^ ]*/host-tavi, which does not exist"
    "-DVELMORA_BRIDGE_HOST_TAVI_DIR=${host_dir}")
  file(MAKE_DIRECTORY "${host_dir}")
  expect_consumer_refused("with a VELMORA_BRIDGE_HOST_TAVI_DIR without the library"
    "holds no libzqtavi\\.so" "-DVELMORA_BRIDGE_HOST_TAVI_DIR=${host_dir}")
  file(COPY "${VELMORA_BRIDGE_HOST_STAND_IN_FILE}" DESTINATION "${host_dir}")
  configure_consumer("${CONSUMER_WORK_DIR}/build-host-dir" "-DVELMORA_BRIDGE_HOST_TAVI_DIR=${host_dir}")
  if(NOT consumer_result EQUAL 0)
    message(FATAL_ERROR "Configuring the consumer with VELMORA_BRIDGE_HOST_TAVI_DIR failed "
                        "(${consumer_result}):\n${consumer_output}")
  endif()
  velmora_bridge_run_step("Building the consumer with VELMORA_BRIDGE_HOST_TAVI_DIR"
    "${CMAKE_COMMAND}" --build "${CONSUMER_WORK_DIR}/build-host-dir" ${config_arguments})

  # The page's commands for a host whose libzqtavi.so is not in the packages' sys/os/kelvix, with
  # a host folder made from the stand-in: through the CMake package and through pkg-config.
  set(host_root "${CONSUMER_WORK_DIR}/host-root")
  file(COPY "${VELMORA_BRIDGE_HOST_STAND_IN_FILE}" DESTINATION "${host_root}/lib")
  file(COPY "${VELMORA_BRIDGE_SOURCE_DIR}/host/tavi/include/tavi" DESTINATION "${host_root}/include")
  set(deb_replacements "/path/to/host;${host_root};/opt/velmora_bridge;${prefix}")
  run_documented_commands("CMake and the host's own library" "${CONSUMER_WORK_DIR}/doc-deb-cmake"
    "-DVELMORA_BRIDGE_HOST_TAVI_DIR=/path/to/host/lib;cmake --build build" "${deb_replacements}"
    "${CONSUMER_SOURCE_DIR}/CMakeLists.txt" "${CONSUMER_SOURCE_DIR}/main.cpp")
  run_documented_commands("pkg-config and the host's own library" "${CONSUMER_WORK_DIR}/doc-deb-pkg-config"
    "pkg-config --cflags --libs velmora_bridge;/path/to/host/lib" "${deb_replacements}"
    "${CONSUMER_SOURCE_DIR}/app.cpp")

  # Without the host's folder the link finds no libzqtavi.so, and a program linked with it that
  # runs without LD_LIBRARY_PATH exits with status 127, as docs/troubleshooting.md says.
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig")
  velmora_bridge_run_step("pkg-config of the .deb" pkg-config --cflags --libs velmora_bridge)
  separate_arguments(deb_flags UNIX_COMMAND "${step_output}")
  velmora_bridge_run_step("pkg-config --variable=libdir of the .deb" pkg-config
    --variable=libdir velmora_bridge)
  string(STRIP "${step_output}" deb_libdir)
  unset(ENV{PKG_CONFIG_PATH})
  set(no_host "${CONSUMER_WORK_DIR}/no-host-library")
  execute_process(COMMAND "${CONSUMER_CXX_COMPILER}" -std=c++17 -o "${no_host}"
      "${CONSUMER_SOURCE_DIR}/app.cpp" ${deb_flags} "-Wl,-rpath,${deb_libdir}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(FATAL_ERROR "The program linked against the .deb without libzqtavi.so:\n${output}")
  endif()
  velmora_bridge_check_troubleshooting("Linking without the host's library" "${output}"
    "libzqtavi.so, needed by" "not found (try using -rpath or -rpath-link)")
  velmora_bridge_run_step("Linking with the host's folder for the linker only"
    "${CONSUMER_CXX_COMPILER}" -std=c++17 -o "${no_host}" "${CONSUMER_SOURCE_DIR}/app.cpp"
    ${deb_flags} "-Wl,-rpath,${deb_libdir}" "-Wl,-rpath-link,${host_root}/lib")
  execute_process(COMMAND "${no_host}" RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 127)
    message(FATAL_ERROR "The program without libzqtavi.so at run time exited with ${result}, not "
                        "127:\n${output}")
  endif()
  velmora_bridge_check_troubleshooting("Running without the host's library" "${output}"
    "error while loading shared libraries: libzqtavi.so: cannot open shared object file")

  # The host's installation has its own libzqtavi.so there; the stand-in plays it. The
  # library file test loads the library, which needs it.
  file(COPY "${VELMORA_BRIDGE_HOST_STAND_IN_FILE}" DESTINATION "${prefix}/sys/os/kelvix")

  # The packages without the kit's: a consumer that asks for the kit's component is told which
  # component is missing and which package brings it.
  if(testing)
    set(without_kit "${CONSUMER_WORK_DIR}/unpacked-without-kit")
    file(REMOVE_RECURSE "${without_kit}")
    foreach(package IN LISTS packages_made)
      if(NOT package MATCHES "/${testing}_[^/]*$")
        velmora_bridge_run_step("Unpacking ${package}" dpkg-deb -x "${package}" "${without_kit}")
      endif()
    endforeach()
    file(COPY "${VELMORA_BRIDGE_HOST_STAND_IN_FILE}"
      DESTINATION "${without_kit}/opt/velmora_bridge/sys/os/kelvix")
    set(kept_prefix "${prefix}")
    set(kept_source_dir "${CONSUMER_SOURCE_DIR}")
    set(prefix "${without_kit}/opt/velmora_bridge")
    set(CONSUMER_SOURCE_DIR "${HOST_TEST_SOURCE_DIR}")
    expect_consumer_refused("asking for the test kit of the packages without it"
      "the component testing \\(the test kit, velmora_bridge::testing\\) is not installed;${testing} of the same version")
    velmora_bridge_check_troubleshooting("The package config without the kit's package"
      "${refused_output}"
      "the component testing (the test kit, velmora_bridge::testing) is not installed in")
    set(prefix "${kept_prefix}")
    set(CONSUMER_SOURCE_DIR "${kept_source_dir}")
  endif()

  # The packages without the delivery library's (the kit's among them, which needs it): a consumer
  # that asks for the delivery component, or for the kit's, is told which component is missing and
  # which package brings it.
  if(delivery)
    set(without_delivery "${CONSUMER_WORK_DIR}/unpacked-without-delivery")
    file(REMOVE_RECURSE "${without_delivery}")
    foreach(package IN LISTS packages_made)
      if(NOT package MATCHES "/${delivery}_[^/]*$")
        velmora_bridge_run_step("Unpacking ${package}" dpkg-deb -x "${package}"
          "${without_delivery}")
      endif()
    endforeach()
    file(COPY "${VELMORA_BRIDGE_HOST_STAND_IN_FILE}"
      DESTINATION "${without_delivery}/opt/velmora_bridge/sys/os/kelvix")
    set(kept_prefix "${prefix}")
    set(kept_source_dir "${CONSUMER_SOURCE_DIR}")
    set(prefix "${without_delivery}/opt/velmora_bridge")
    set(CONSUMER_SOURCE_DIR "${DELIVERY_CONSUMER_SOURCE_DIR}")
    expect_consumer_refused("asking for the delivery library of the packages without it"
      "the component delivery \\(the delivery library, velmora_bridge::delivery\\) is not installed;${delivery} of the same version")
    velmora_bridge_check_troubleshooting("The package config without the delivery library's package"
      "${refused_output}"
      "the component delivery (the delivery library, velmora_bridge::delivery) is not installed in")
    if(testing)
      set(CONSUMER_SOURCE_DIR "${HOST_TEST_SOURCE_DIR}")
      expect_consumer_refused("asking for the test kit of the packages without the delivery library"
        "the component testing delivers through the delivery library;${delivery} of the same version")
      velmora_bridge_check_troubleshooting("The package config without the delivery library's package"
        "${refused_output}"
        "the component testing delivers through the delivery library (velmora_bridge::delivery), which is not installed in")
    endif()
    set(prefix "${kept_prefix}")
    set(CONSUMER_SOURCE_DIR "${kept_source_dir}")
  endif()
endif()

# The installed file must be what was built: the same search path, needed libraries, exports,
# debug link and records. Installing must not have rewritten or stripped it.
set(debug_file_argument)
if(VELMORA_BRIDGE_FROM STREQUAL "deb")
  set(debug_file_argument "${unpacked}/usr/${debug_file}")
endif()
velmora_bridge_run_step("Checking the installed library file"
  "${VELMORA_BRIDGE_LIBRARY_FILE_TEST}" "${prefix}/bin/kelvix/libzqvelmora_bridge.so"
  ${debug_file_argument})

# Through the CMake package.
configure_consumer("${consumer_build}")
if(NOT consumer_result EQUAL 0)
  message(FATAL_ERROR "Configuring the consumer failed (${consumer_result}):\n${consumer_output}")
endif()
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

# A C++14 program takes C++17 from the bridge's target: built with -Wpedantic -Werror, it fails if
# the headers compile only through a language extension.
if(VELMORA_BRIDGE_FROM STREQUAL "install")
  configure_consumer("${CONSUMER_WORK_DIR}/build-cxx14" -DCONSUMER_CXX_STANDARD=14 -DCONSUMER_STRICT=ON)
  if(NOT consumer_result EQUAL 0)
    message(FATAL_ERROR "Configuring the C++14 consumer failed (${consumer_result}):\n${consumer_output}")
  endif()
  velmora_bridge_run_step("Building the C++14 consumer with -Wpedantic -Werror"
    "${CMAKE_COMMAND}" --build "${CONSUMER_WORK_DIR}/build-cxx14" ${config_arguments})
endif()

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

# Without the search path to bin/kelvix the program does not start: status 127, with the loader's
# message that docs/troubleshooting.md quotes.
if(VELMORA_BRIDGE_FROM STREQUAL "install")
  set(no_path "${CONSUMER_WORK_DIR}/velmora_bridge_consumer_no_search_path")
  velmora_bridge_run_step("Building the consumer with pkg-config without the search path"
    "${CONSUMER_CXX_COMPILER}" -std=c++17 -o "${no_path}" "${CONSUMER_SOURCE_DIR}/main.cpp"
    "-DVELMORA_BRIDGE_PACKAGE_VERSION=\"${pc_modversion}\"" ${pc_flags} -ldl)
  execute_process(COMMAND "${no_path}" "${prefix}" RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 127)
    message(FATAL_ERROR "The consumer without a search path exited with ${result}, not 127:\n"
                        "${output}")
  endif()
  velmora_bridge_check_troubleshooting("The consumer without a search path" "${output}"
    "error while loading shared libraries: libzqvelmora_bridge.so: cannot open shared object file")
endif()

# The pkg-config command line of docs/integration.md, as it stands there, with the installation for
# <root>, run in a folder with the program it names: it must build the program and run it.
if(NOT CONSUMER_CXX_FLAGS MATCHES "-fsanitize=")
  run_documented_commands("the pkg-config command line" "${CONSUMER_WORK_DIR}/doc-pkg-config"
    "pkg-config --cflags --libs velmora_bridge;<root>" "<root>;${prefix}"
    "${CONSUMER_SOURCE_DIR}/app.cpp")
endif()

# Every header of a companion library's folder, and nothing else; the folder given relative to the
# installation's include/velmora_bridge.
function(check_companion_headers folder)
  set(header_dir include/velmora_bridge/${folder})
  file(GLOB source_headers RELATIVE "${VELMORA_BRIDGE_SOURCE_DIR}/${header_dir}"
    "${VELMORA_BRIDGE_SOURCE_DIR}/${header_dir}/*")
  file(GLOB installed RELATIVE "${prefix}/${header_dir}" "${prefix}/${header_dir}/*")
  list(SORT source_headers)
  list(SORT installed)
  if(NOT installed STREQUAL source_headers)
    message(FATAL_ERROR "The installed headers of ${header_dir} (${installed}) differ from its "
                        "public headers (${source_headers})")
  endif()
endfunction()

# The delivery library: its files where the CMake package and the programs find them, and a program
# on it built against the tree through the package's component and through pkg-config, and run
# (under ThreadSanitizer too: it starts no JVM).
if(VELMORA_BRIDGE_DELIVERY)
  velmora_bridge_require_variables(DELIVERY_CONSUMER_SOURCE_DIR)
  set(missing)
  foreach(file IN ITEMS
      bin/kelvix/libvelmora_bridge_delivery.so
      ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridge_deliveryTargets.cmake
      ${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig/velmora_bridge_delivery.pc)
    if(NOT EXISTS "${prefix}/${file}")
      list(APPEND missing "${file}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "The delivery library's files not installed: ${missing}")
  endif()
  check_companion_headers(delivery)

  set(ENV{JAVA_HOME} "${VELMORA_BRIDGE_JDK}")
  set(delivery_build "${CONSUMER_WORK_DIR}/delivery-consumer")
  set(saved_source_dir "${CONSUMER_SOURCE_DIR}")
  set(CONSUMER_SOURCE_DIR "${DELIVERY_CONSUMER_SOURCE_DIR}")
  configure_consumer("${delivery_build}")
  set(CONSUMER_SOURCE_DIR "${saved_source_dir}")
  if(NOT consumer_result EQUAL 0)
    message(FATAL_ERROR "Configuring the delivery consumer failed (${consumer_result}):\n"
                        "${consumer_output}")
  endif()
  velmora_bridge_run_step("Building the delivery consumer" "${CMAKE_COMMAND}" --build
    "${delivery_build}" ${config_arguments})
  set(delivery_consumer "${delivery_build}/velmora_bridge_delivery_consumer")
  if(NOT EXISTS "${delivery_consumer}" AND EXISTS "${delivery_build}/${VELMORA_BRIDGE_CONFIG}")
    set(delivery_consumer
      "${delivery_build}/${VELMORA_BRIDGE_CONFIG}/velmora_bridge_delivery_consumer")
  endif()
  velmora_bridge_run_step("Running the delivery consumer" "${delivery_consumer}" "${prefix}")

  set(ENV{PKG_CONFIG_PATH} "${prefix}/${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig")
  velmora_bridge_run_step("pkg-config of the delivery library" pkg-config --cflags --libs
    velmora_bridge_delivery)
  string(STRIP "${step_output}" delivery_flags)
  velmora_bridge_run_step("pkg-config --variable=libdir velmora_bridge_delivery" pkg-config
    --variable=libdir velmora_bridge_delivery)
  string(STRIP "${step_output}" delivery_libdir)
  separate_arguments(delivery_flags UNIX_COMMAND "${CONSUMER_CXX_FLAGS} ${delivery_flags}")
  set(pc_delivery_consumer "${CONSUMER_WORK_DIR}/delivery_consumer_pkg_config")
  velmora_bridge_run_step("Building the delivery consumer with pkg-config"
    "${CONSUMER_CXX_COMPILER}" -std=c++17 -o "${pc_delivery_consumer}"
    "${DELIVERY_CONSUMER_SOURCE_DIR}/main.cpp" ${delivery_flags}
    "-I${VELMORA_BRIDGE_JDK}/include" "-I${VELMORA_BRIDGE_JDK}/include/linux"
    "-Wl,-rpath,${delivery_libdir}")
  velmora_bridge_run_step("Running the delivery consumer built with pkg-config"
    "${pc_delivery_consumer}" "${prefix}")
endif()

# The publisher: its files where the CMake package and pkg-config find them, and a program on it
# built through the CMake package's component and through pkg-config, and run.
if(VELMORA_BRIDGE_PUBLISHER)
  velmora_bridge_require_variables(PUBLISHER_CONSUMER_SOURCE_DIR)
  set(missing)
  foreach(file IN ITEMS
      bin/kelvix/libvelmora_bridge_publisher.so
      ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridge_publisherTargets.cmake
      ${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig/velmora_bridge_publisher.pc)
    if(NOT EXISTS "${prefix}/${file}")
      list(APPEND missing "${file}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "The publisher's files not installed: ${missing}")
  endif()
  check_companion_headers(publisher)
  set(kept_source_dir "${CONSUMER_SOURCE_DIR}")
  set(CONSUMER_SOURCE_DIR "${PUBLISHER_CONSUMER_SOURCE_DIR}")
  set(publisher_build "${CONSUMER_WORK_DIR}/publisher-consumer")
  configure_consumer("${publisher_build}")
  if(NOT consumer_result EQUAL 0)
    message(FATAL_ERROR "Configuring the publisher's consumer failed (${consumer_result}):\n"
                        "${consumer_output}")
  endif()
  velmora_bridge_run_step("Building the publisher's consumer" "${CMAKE_COMMAND}" --build
    "${publisher_build}" ${config_arguments})
  set(publisher_consumer "${publisher_build}/velmora_bridge_publisher_consumer")
  if(NOT EXISTS "${publisher_consumer}" AND EXISTS "${publisher_build}/${VELMORA_BRIDGE_CONFIG}")
    set(publisher_consumer
      "${publisher_build}/${VELMORA_BRIDGE_CONFIG}/velmora_bridge_publisher_consumer")
  endif()
  velmora_bridge_run_step("Running the publisher's consumer" "${publisher_consumer}")
  message(STATUS "The publisher's consumer:\n${step_output}")

  set(ENV{PKG_CONFIG_PATH} "${prefix}/${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig")
  velmora_bridge_run_step("pkg-config of the publisher" pkg-config --cflags --libs
    velmora_bridge_publisher)
  string(STRIP "${step_output}" publisher_flags)
  separate_arguments(publisher_flags UNIX_COMMAND "${CONSUMER_CXX_FLAGS} ${publisher_flags}")
  set(pc_publisher_consumer "${CONSUMER_WORK_DIR}/velmora_bridge_publisher_consumer_pkg_config")
  velmora_bridge_run_step("Building the publisher's consumer with pkg-config"
    "${CONSUMER_CXX_COMPILER}" -std=c++17 -o "${pc_publisher_consumer}"
    "${PUBLISHER_CONSUMER_SOURCE_DIR}/main.cpp" ${publisher_flags} "-Wl,-rpath,${pc_libdir}")
  velmora_bridge_run_step("Running the publisher's consumer built with pkg-config"
    "${pc_publisher_consumer}")
  set(CONSUMER_SOURCE_DIR "${kept_source_dir}")
endif()

# The test kit: its files where the CMake package and the kit's library find them, and the example
# host's unit tests (examples/host_test) built against the tree through the CMake package and run
# with CTest, and built through pkg-config as the kit's .pc file says. Under ThreadSanitizer, which
# the JVM does not run under, they are built but not run.
if(VELMORA_BRIDGE_TESTING_KIT)
  velmora_bridge_require_variables(HOST_TEST_SOURCE_DIR)
  set(missing)
  foreach(file IN ITEMS
      ${VELMORA_BRIDGE_INSTALL_LIBDIR}/libvelmora_bridge_testing.so
      share/velmora_bridge/velmora_bridge_testing.jar
      ${VELMORA_BRIDGE_INSTALL_LIBDIR}/cmake/velmora_bridge/velmora_bridge_testingTargets.cmake
      ${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig/velmora_bridge_testing.pc)
    if(NOT EXISTS "${prefix}/${file}")
      list(APPEND missing "${file}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "The test kit's files not installed: ${missing}")
  endif()
  # Every header of the kit's folder, the GoogleTest layer's included, and nothing else.
  set(kit_header_dir include/velmora_bridge/testing)
  file(GLOB kit_source_headers RELATIVE "${VELMORA_BRIDGE_SOURCE_DIR}/${kit_header_dir}"
    "${VELMORA_BRIDGE_SOURCE_DIR}/${kit_header_dir}/*")
  file(GLOB kit_installed_headers RELATIVE "${prefix}/${kit_header_dir}" "${prefix}/${kit_header_dir}/*")
  list(SORT kit_source_headers)
  list(SORT kit_installed_headers)
  if(NOT kit_installed_headers STREQUAL kit_source_headers OR NOT "GoogleTest.h" IN_LIST kit_installed_headers)
    message(FATAL_ERROR "The test kit's installed headers (${kit_installed_headers}) differ from "
                        "its public headers (${kit_source_headers})")
  endif()

  # The kit's component finds the JDK as the bridge's build does: JAVA_HOME, else Debian's OpenJDK
  # 17. The .deb's consumer goes without JAVA_HOME, as on a Debian machine whose only JDK is
  # openjdk-17-jdk-headless, whenever that is this build's JDK; the others are told this build's.
  set(CONSUMER_SOURCE_DIR "${HOST_TEST_SOURCE_DIR}")
  include("${VELMORA_BRIDGE_SOURCE_DIR}/cmake/velmora_bridgeJdk.cmake")
  set(default_jdk "")
  if(IS_DIRECTORY "${VELMORA_BRIDGE_DEFAULT_JDK}")
    file(REAL_PATH "${VELMORA_BRIDGE_DEFAULT_JDK}" default_jdk)
  endif()
  unset(ENV{JAVA_HOME})
  expect_consumer_refused("of the test kit with a JAVA_HOME that does not exist"
    "JAVA_HOME \\(-DJAVA_HOME\\) is [^ ]*/no-such-jdk, which does not exist;the component testing;openjdk-17-jdk-headless"
    "-DJAVA_HOME=${CONSUMER_WORK_DIR}/no-such-jdk")
  velmora_bridge_check_troubleshooting("The package config with a JAVA_HOME that is no JDK"
    "${refused_output}"
    "the component testing (the test kit) needs a JDK: JAVA_HOME (-DJAVA_HOME) is"
    "which does not exist, so it has no include/jni.h.")
  if(VELMORA_BRIDGE_FROM STREQUAL "deb" AND VELMORA_BRIDGE_JDK STREQUAL default_jdk)
    message(STATUS "The host's tests are configured without JAVA_HOME")
  else()
    set(ENV{JAVA_HOME} "${VELMORA_BRIDGE_JDK}")
    if(VELMORA_BRIDGE_FROM STREQUAL "deb")
      message(STATUS "This build's JDK ${VELMORA_BRIDGE_JDK} is not Debian's OpenJDK 17: the "
                     "host's tests are configured with JAVA_HOME, which names it")
    endif()
  endif()
  set(host_build "${CONSUMER_WORK_DIR}/host-test")
  configure_consumer("${host_build}")
  if(NOT consumer_result EQUAL 0)
    message(FATAL_ERROR "Configuring the host's tests failed (${consumer_result}):\n${consumer_output}")
  endif()
  velmora_bridge_run_step("Building the host's tests" "${CMAKE_COMMAND}" --build "${host_build}"
    ${config_arguments})
  if(NOT CONSUMER_CXX_FLAGS MATCHES "-fsanitize=thread")
    set(ctest_config)
    if(NOT "${VELMORA_BRIDGE_CONFIG}" STREQUAL "")
      set(ctest_config -C "${VELMORA_BRIDGE_CONFIG}")
    endif()
    velmora_bridge_run_step("Running the host's tests" "${CMAKE_CTEST_COMMAND}" --test-dir
      "${host_build}" ${ctest_config} --output-on-failure)
    message(STATUS "The host's tests:\n${step_output}")
    # The GoogleTest program too: GoogleTest is among this project's dependencies.
    if(NOT step_output MATCHES "chat_relay_gtest [.]+ +Passed")
      message(FATAL_ERROR "The host's tests on the kit's GoogleTest layer did not run")
    endif()
  endif()

  # The GoogleTest example of docs/testing.md as it stands there: its CMake lines and its program,
  # built against the tree and run with CTest.
  file(READ "${VELMORA_BRIDGE_SOURCE_DIR}/docs/testing.md" page)
  string(FIND "${page}" "\n## With GoogleTest\n" at)
  string(SUBSTRING "${page}" ${at} -1 page)
  string(REGEX MATCH "```cmake\n[^`]*```" documented_cmake "${page}")
  string(REGEX MATCH "```cpp\n[^`]*```" documented_program "${page}")
  if(documented_cmake STREQUAL "" OR documented_program STREQUAL "")
    message(FATAL_ERROR "docs/testing.md has no cmake and cpp blocks with GoogleTest")
  endif()
  string(REGEX REPLACE "^```(cmake|cpp)\n|```$" "" documented_cmake "${documented_cmake}")
  string(REGEX REPLACE "^```(cmake|cpp)\n|```$" "" documented_program "${documented_program}")
  set(gtest_example "${CONSUMER_WORK_DIR}/doc-gtest")
  file(REMOVE_RECURSE "${gtest_example}")
  file(WRITE "${gtest_example}/source/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\nproject(echo LANGUAGES CXX)\nenable_testing()\n"
    "${documented_cmake}")
  file(WRITE "${gtest_example}/source/echo_test.cpp" "${documented_program}")
  set(CONSUMER_SOURCE_DIR "${gtest_example}/source")
  configure_consumer("${gtest_example}/build")
  if(NOT consumer_result EQUAL 0)
    message(FATAL_ERROR "Configuring the GoogleTest example of docs/testing.md failed "
                        "(${consumer_result}):\n${consumer_output}")
  endif()
  velmora_bridge_run_step("Building the GoogleTest example of docs/testing.md" "${CMAKE_COMMAND}"
    --build "${gtest_example}/build" ${config_arguments})
  if(NOT CONSUMER_CXX_FLAGS MATCHES "-fsanitize=thread")
    # As the page's limits say, under AddressSanitizer the JVM handles its own signals.
    if(CONSUMER_CXX_FLAGS MATCHES "-fsanitize=address")
      set(ENV{ASAN_OPTIONS} "handle_segv=1:allow_user_segv_handler=1:detect_leaks=0")
    endif()
    velmora_bridge_run_step("Running the GoogleTest example of docs/testing.md"
      "${CMAKE_CTEST_COMMAND}" --test-dir "${gtest_example}/build" ${ctest_config} --output-on-failure)
  endif()

  set(ENV{PKG_CONFIG_PATH} "${prefix}/${VELMORA_BRIDGE_INSTALL_LIBDIR}/pkgconfig")
  velmora_bridge_run_step("pkg-config of the test kit" pkg-config --cflags --libs
    velmora_bridge_testing)
  string(STRIP "${step_output}" kit_flags)
  foreach(package IN ITEMS velmora_bridge velmora_bridge_testing)
    velmora_bridge_run_step("pkg-config --variable=libdir ${package}" pkg-config
      --variable=libdir ${package})
    string(STRIP "${step_output}" libdir_${package})
  endforeach()
  set(jvm_dir "${VELMORA_BRIDGE_JDK}/lib/server")
  separate_arguments(kit_flags UNIX_COMMAND "${CONSUMER_CXX_FLAGS} ${kit_flags}")
  set(pc_host_test "${CONSUMER_WORK_DIR}/chat_relay_test_pkg_config")
  velmora_bridge_run_step("Building the host's tests with pkg-config"
    "${CONSUMER_CXX_COMPILER}" -std=c++17 -o "${pc_host_test}"
    "${HOST_TEST_SOURCE_DIR}/ChatRelayTest.cpp" "${HOST_TEST_SOURCE_DIR}/ChatRelay.cpp"
    ${kit_flags} "-L${jvm_dir}" -ljvm
    "-Wl,-rpath,${jvm_dir}:${libdir_velmora_bridge}:${libdir_velmora_bridge_testing}")
  if(NOT CONSUMER_CXX_FLAGS MATCHES "-fsanitize=")
    velmora_bridge_run_step("Running the host's tests built with pkg-config" "${pc_host_test}")
    if(step_output MATCHES "WARNING in native method|FATAL ERROR in native method")
      message(FATAL_ERROR "The host's tests built with pkg-config met a JNI warning:\n${step_output}")
    endif()
  endif()
endif()
