# The UTF-8 decoder of the host library stand-in, built from its source (it is private to the
# library) and fuzzed without a JVM.
velmora_bridge_add_fuzzer(utf8_decode_fuzzer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/utf8_decode_fuzzer.cpp
    ${PROJECT_SOURCE_DIR}/host/tavi/src/Utf8.cpp)
target_include_directories(utf8_decode_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/host/tavi/src)
target_compile_options(utf8_decode_fuzzer PRIVATE -Wall -Wextra)
