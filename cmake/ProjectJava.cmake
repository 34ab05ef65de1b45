# The Java compiler and settings of every jar this project builds (the Java stand-ins of the host's
# service class and the example web service). Included by the folders that build jars.
#
# The jars are compiled by the JDK whose JVM the tests and programs of this build run (the one whose
# headers the bridge is built with), never by another JDK that happens to be installed. JDK 17 is
# the oldest they run on (the tests start their JVMs with --enable-native-access, which it brought);
# --release 17 keeps the class files and the API they are checked against the same on every JDK.
set(JAVA_HOME "${VELMORA_BRIDGE_JDK}")
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
foreach(tool IN ITEMS Java_JAVA_EXECUTABLE Java_JAVAC_EXECUTABLE)
  file(REAL_PATH "${${tool}}" tool_path)
  cmake_path(IS_PREFIX VELMORA_BRIDGE_JDK "${tool_path}" NORMALIZE in_jdk)
  if(NOT in_jdk)
    message(FATAL_ERROR "${tool} is ${${tool}}, which is not part of the JDK ${VELMORA_BRIDGE_JDK} "
                        "whose headers were found; set JAVA_HOME to one JDK and configure afresh.")
  endif()
endforeach()
include(UseJava)

set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -encoding UTF-8 -Xlint:all -Werror)
