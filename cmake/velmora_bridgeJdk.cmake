# The JDK that the bridge's own configure builds with, and that its installed CMake package gives
# the test kit's programs to link, chosen the same way in both places: the one that JAVA_HOME names
# (-DJAVA_HOME, else the environment's), else Debian's OpenJDK 17, where its packages
# (openjdk-17-jdk-headless, default-jdk-headless) install it. FindJNI alone knows no such default on
# Debian and finds no JDK there without JAVA_HOME. Included by CMakeLists.txt and, installed with
# the test kit, by velmora_bridgeConfig.cmake.
#
#   velmora_bridge_choose_jdk(<jdk variable> <problem variable> [JVM_NEEDED_BY <who>])
#
# Sets <jdk variable> to the JDK's folder: JAVA_HOME's, else the default's when it is installed,
# else empty (then FindJNI searches on its own). The JDK chosen must be one: it must hold
# include/jni.h and include/linux/jni_md.h and, with JVM_NEEDED_BY, a libjvm.so below lib/ (<who>
# says what needs it, for the message); Debian's JRE alone, without its JDK, has no headers.
# Otherwise <problem variable> is set to a message that names JAVA_HOME (where it was set) or the
# default, the folder and what it lacks; else it is empty. The caller decides what to do with the
# message, and sets JAVA_HOME for FindJNI if it wants.

set(VELMORA_BRIDGE_DEFAULT_JDK "/usr/lib/jvm/java-17-openjdk-amd64")

function(velmora_bridge_choose_jdk jdk_variable problem_variable)
  cmake_parse_arguments(PARSE_ARGV 2 choose "" "JVM_NEEDED_BY" "")
  set(${problem_variable} "" PARENT_SCOPE)
  if(DEFINED JAVA_HOME)
    set(home "${JAVA_HOME}")
    set(from "JAVA_HOME (-DJAVA_HOME)")
  elseif(DEFINED ENV{JAVA_HOME})
    file(TO_CMAKE_PATH "$ENV{JAVA_HOME}" home)
    set(from "JAVA_HOME (in the environment)")
  elseif(IS_DIRECTORY "${VELMORA_BRIDGE_DEFAULT_JDK}")
    set(home "${VELMORA_BRIDGE_DEFAULT_JDK}")
    set(from "Debian's OpenJDK 17, taken as JAVA_HOME is not set,")
  else()
    set(${jdk_variable} "" PARENT_SCOPE)
    return()
  endif()
  set(${jdk_variable} "${home}" PARENT_SCOPE)

  set(missing)
  set(state "which is not a JDK: it lacks")
  if(NOT IS_DIRECTORY "${home}")
    set(state "which does not exist, so it has no")
    set(missing include/jni.h)
  else()
    foreach(file IN ITEMS include/jni.h include/linux/jni_md.h)
      if(NOT EXISTS "${home}/${file}")
        list(APPEND missing "${file}")
      endif()
    endforeach()
    if(DEFINED choose_JVM_NEEDED_BY)
      file(GLOB_RECURSE jvm_library "${home}/lib/*libjvm.so")
      if(NOT jvm_library)
        list(APPEND missing "lib/server/libjvm.so (${choose_JVM_NEEDED_BY})")
      endif()
    endif()
  endif()
  if(missing)
    list(JOIN missing ", " missing)
    set(${problem_variable} "${from} is ${home}, ${state} ${missing}" PARENT_SCOPE)
  endif()
endfunction()
