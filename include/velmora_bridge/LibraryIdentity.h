#ifndef VELMORA_BRIDGE_LIBRARY_IDENTITY_H
#define VELMORA_BRIDGE_LIBRARY_IDENTITY_H

#include <velmora_bridge/Export.h>

/// \file
/// The library file's identity records: plain C symbols, each a pointer to a zero-terminated text,
/// which a program reads by linking the library or, from a library file it loads, with dlsym
/// (examples/library_info.cpp). The loader does not compare versions
/// (docs/versioning.md, @ref versioning-why-there-is-no-soname), so a program that must run with
/// the library it was built against compares libzqvelmora_bridge_version with the headers'
/// VELMORA_BRIDGE_VERSION_TEXT.

extern "C" {

/// Four decimal numbers separated by dots, the version of the headers the library was built with
/// (VELMORA_BRIDGE_VERSION_TEXT of Version.h).
VELMORA_BRIDGE_EXPORT extern const char* libzqvelmora_bridge_version;

/// "Mmm dd yyyy", the compiler's date of translation; it honours SOURCE_DATE_EPOCH, so a build with
/// that variable set is reproducible.
VELMORA_BRIDGE_EXPORT extern const char* libzqvelmora_bridge_build_date;

/// The library file's place below the installation root, "bin/kelvix/libzqvelmora_bridge.so".
VELMORA_BRIDGE_EXPORT extern const char* libzqvelmora_bridge_relative_path;
}

#endif
