// The identity records: plain C symbols, each a writable pointer to a text in read-only data. The
// pointers are constant-initialised, so the dynamic loader sets them through relocations and no
// code runs for them at start-up.

#include <velmora_bridge/Export.h>
#include <velmora_bridge/Version.h>

extern "C" {

// Four decimal numbers separated by dots, the version of the headers the library was built with.
VELMORA_BRIDGE_EXPORT const char* libzqvelmora_bridge_version = VELMORA_BRIDGE_VERSION_TEXT;

// "Mmm dd yyyy", the compiler's date of translation; it honours SOURCE_DATE_EPOCH, so a build with
// that variable set is reproducible.
VELMORA_BRIDGE_EXPORT const char* libzqvelmora_bridge_build_date = __DATE__;

// The library file's place below the installation root.
VELMORA_BRIDGE_EXPORT const char* libzqvelmora_bridge_relative_path =
    "bin/kelvix/libzqvelmora_bridge.so";
}
