#ifndef VELMORA_BRIDGE_PUBLISHER_EXPORT_H
#define VELMORA_BRIDGE_PUBLISHER_EXPORT_H

/// \file
/// The mark of what the publisher's library exports.

/// Marks a class or function that the publisher's library exports: it is built with hidden
/// visibility. Empty outside the publisher's own build.
#if defined(VELMORA_BRIDGE_PUBLISHER_BUILDING)
#define VELMORA_BRIDGE_PUBLISHER_EXPORT __attribute__((visibility("default")))
#else
#define VELMORA_BRIDGE_PUBLISHER_EXPORT
#endif

#endif
