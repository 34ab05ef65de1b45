# Run by cpack after it has staged the files of the packages and before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). cpack makes the installation prefix in every package's staging folder,
# also in the debug package's, which has nothing below it; such an empty prefix is removed, with
# the folders above it that it leaves empty, so that the package holds only what it installs.
file(GLOB staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(package_root IN LISTS staged)
  set(folder "${package_root}${CPACK_PACKAGING_INSTALL_PREFIX}")
  while(IS_DIRECTORY "${folder}" AND NOT folder STREQUAL package_root)
    file(GLOB entries LIST_DIRECTORIES true "${folder}/*")
    if(entries)
      break()
    endif()
    file(REMOVE_RECURSE "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
