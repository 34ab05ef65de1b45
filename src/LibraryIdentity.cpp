// The identity records (velmora_bridge/LibraryIdentity.h): each a writable pointer to a text in
// read-only data. The pointers are constant-initialised, so the dynamic loader sets them through
// relocations and no code runs for them at start-up.

#include <velmora_bridge/LibraryIdentity.h>
#include <velmora_bridge/Version.h>

extern "C" {

const char* libzqvelmora_bridge_version = VELMORA_BRIDGE_VERSION_TEXT;

const char* libzqvelmora_bridge_build_date = __DATE__;

const char* libzqvelmora_bridge_relative_path = "bin/kelvix/libzqvelmora_bridge.so";
}
