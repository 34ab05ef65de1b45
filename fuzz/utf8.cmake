# The UTF-8 decoder of the host library stand-in, built from its source (it is private to the
# library) and fuzzed without a JVM: on raw bytes against a reference decoder, and on texts
# composed by the reference encoder.
foreach(target utf8_decode_fuzzer utf8_compose_fuzzer)
  velmora_bridge_add_fuzzer(${target}
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp
      ${PROJECT_SOURCE_DIR}/host/tavi/src/Utf8.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/host/tavi/src)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endforeach()
