# Runs MissingJar.cpp's program with the kit's library loaded from a copy in a folder that has no
# recording jar at the place the library looks. The program finds its libraries through its run
# path, which LD_LIBRARY_PATH comes before; the copy finds the bridge there too.
#   cmake -DPROGRAM=<the program> -DKIT_LIBRARY=<libvelmora_bridge_testing.so>
#         -DBRIDGE_LIBRARY=<libzqvelmora_bridge.so> -DWORK_DIR=<scratch folder> -P MissingJar.cmake

foreach(variable IN ITEMS PROGRAM KIT_LIBRARY BRIDGE_LIBRARY WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "MissingJar.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/lib")
get_filename_component(library_name "${KIT_LIBRARY}" NAME)
file(COPY_FILE "${KIT_LIBRARY}" "${WORK_DIR}/lib/${library_name}")

get_filename_component(bridge_dir "${BRIDGE_LIBRARY}" DIRECTORY)
set(ENV{LD_LIBRARY_PATH} "${WORK_DIR}/lib:${bridge_dir}")
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${result})")
endif()
