#ifndef VELMORA_BRIDGE_EXPORT_H
#define VELMORA_BRIDGE_EXPORT_H

/// \file
/// The mark of what the library exports.

/// Marks a class or function that the library exports: it is built with hidden visibility, and
/// its export map (cmake/exports.map) has the last word. Empty outside the library's own build.
#if defined(VELMORA_BRIDGE_BUILDING)
#define VELMORA_BRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define VELMORA_BRIDGE_EXPORT
#endif

#endif
