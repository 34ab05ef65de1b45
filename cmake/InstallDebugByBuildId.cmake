# Included by the install rule of the velmora_bridge_deb_debug component with
# velmora_bridge_library (the library file, whose .debug file lies beside it) and
# velmora_bridge_readelf. Installs the .debug file as /usr/lib/debug/.build-id/<xx>/<rest>.debug,
# named by the library's build ID, where debuggers and Debian's tools look debug files up.

execute_process(COMMAND "${velmora_bridge_readelf}" -n "${velmora_bridge_library}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE notes
  ERROR_VARIABLE notes)
if(NOT result EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "No build ID in ${velmora_bridge_library}:\n${notes}")
endif()
file(INSTALL "${velmora_bridge_library}.debug"
  DESTINATION "/usr/lib/debug/.build-id/${CMAKE_MATCH_1}"
  RENAME "${CMAKE_MATCH_2}.debug"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
