# The facade against a real JVM whose service methods are empty, beside raw-JNI baselines.
add_executable(facade_benchmark facade_benchmark.cpp)
target_link_libraries(facade_benchmark PRIVATE
  velmora_bridge::velmora_bridge ${VELMORA_BRIDGE_HOST_TAVI} benchmark::benchmark ${JAVA_JVM_LIBRARY})
target_include_directories(facade_benchmark PRIVATE ${JNI_INCLUDE_DIRS})
target_compile_definitions(facade_benchmark PRIVATE
  "VELMORA_BRIDGE_BENCH_CLASS_PATH=\"$<TARGET_PROPERTY:velmora_bridge_bench_jar,JAR_FILE>\"")
add_dependencies(facade_benchmark velmora_bridge_bench_jar)

# A facade call between two binding attempts on a thread that is not attached, with libjvm.so not
# loaded, loaded without a JVM, and with a JVM that lacks the class; libjvm.so is loaded at run
# time, only by the states that need it.
add_executable(between_attempts_benchmark between_attempts_benchmark.cpp)
target_link_libraries(between_attempts_benchmark PRIVATE
  velmora_bridge::velmora_bridge benchmark::benchmark ${CMAKE_DL_LIBS})
target_include_directories(between_attempts_benchmark PRIVATE ${JNI_INCLUDE_DIRS})
target_link_options(between_attempts_benchmark PRIVATE
  "LINKER:--export-dynamic-symbol=velmora_bridge_clock_for_tests")
target_compile_definitions(between_attempts_benchmark PRIVATE
  "VELMORA_BRIDGE_BENCH_LIBJVM=\"${JAVA_JVM_LIBRARY}\"")
