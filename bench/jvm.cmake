# The facade against a real JVM whose service methods are empty, beside raw-JNI baselines.
add_executable(facade_benchmark facade_benchmark.cpp)
target_link_libraries(facade_benchmark PRIVATE
  velmora_bridge::velmora_bridge zqtavi benchmark::benchmark ${JAVA_JVM_LIBRARY})
target_include_directories(facade_benchmark PRIVATE ${JNI_INCLUDE_DIRS})
target_compile_definitions(facade_benchmark PRIVATE
  "VELMORA_BRIDGE_BENCH_CLASS_PATH=\"$<TARGET_PROPERTY:velmora_bridge_bench_jar,JAR_FILE>\"")
add_dependencies(facade_benchmark velmora_bridge_bench_jar)
