#ifndef VELMORA_BRIDGE_TESTING_EXPORT_H
#define VELMORA_BRIDGE_TESTING_EXPORT_H

/// \file
/// The mark of what the test kit's library exports.

/// Marks a class or function that the test kit's library exports: it is built with hidden
/// visibility. Empty outside the kit's own build.
#if defined(VELMORA_BRIDGE_TESTING_BUILDING)
#define VELMORA_BRIDGE_TESTING_EXPORT __attribute__((visibility("default")))
#else
#define VELMORA_BRIDGE_TESTING_EXPORT
#endif

#endif
