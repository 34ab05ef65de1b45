# The UTF-8 decoder against texts composed by the reference encoder, built from its source.
velmora_bridge_add_fuzzer(utf8_compose_fuzzer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/utf8_compose_fuzzer.cpp
    ${PROJECT_SOURCE_DIR}/host/tavi/src/Utf8.cpp)
target_include_directories(utf8_compose_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/host/tavi/src)
target_compile_options(utf8_compose_fuzzer PRIVATE -Wall -Wextra)
