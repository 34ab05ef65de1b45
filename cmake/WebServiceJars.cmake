# Finds the jars that the example web service (examples/web) runs on: Jetty 9.4's server from
# Debian's libjetty9-java, its WebSocket from libjetty9-extra-java and the servlet API it needs
# from libservlet-api-java, in /usr/share/java (scripts/install-deps.sh installs all three). Sets
#   VELMORA_WEB_JETTY_JARS    the jars, a CMake list of absolute paths;
#   VELMORA_WEB_MANIFEST      a manifest whose Class-Path names them, so that the service's jar
#                             alone on a class path (as scripts/demo.sh runs it) finds them.
# Stops with a message that names every jar it did not find.

set(velmora_web_jar_names jetty9-server jetty9-http jetty9-io jetty9-util servlet-api
  jetty9-websocket-api jetty9-websocket-common jetty9-websocket-server jetty9-websocket-servlet
  jetty9-servlet jetty9-security)
set(VELMORA_WEB_JETTY_JARS "")
set(velmora_web_missing "")
foreach(name IN LISTS velmora_web_jar_names)
  string(MAKE_C_IDENTIFIER "VELMORA_WEB_JAR_${name}" variable)
  find_jar(${variable} NAMES ${name} PATHS /usr/share/java)
  if(${variable})
    file(REAL_PATH "${${variable}}" real)
    list(APPEND VELMORA_WEB_JETTY_JARS "${real}")
  else()
    list(APPEND velmora_web_missing "${name}.jar")
  endif()
endforeach()
if(velmora_web_missing)
  list(JOIN velmora_web_missing ", " velmora_web_missing)
  message(FATAL_ERROR "The example web service runs on Jetty 9.4, and ${velmora_web_missing} "
    "is missing from /usr/share/java: run scripts/install-deps.sh (it installs Debian's "
    "libjetty9-java and libjetty9-extra-java), or configure with -DVELMORA_BRIDGE_WEB_DEMO=OFF.")
endif()

# One Class-Path entry per line: a manifest line may hold at most 72 bytes, and a line that starts
# with a space continues the one before it (the second space separates the entries).
list(JOIN VELMORA_WEB_JETTY_JARS "\n  " velmora_web_manifest_text)
set(velmora_web_manifest_text "Class-Path: ${velmora_web_manifest_text}")
set(VELMORA_WEB_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/velmora_web_service.manifest")
file(WRITE "${VELMORA_WEB_MANIFEST}" "${velmora_web_manifest_text}\n")
