#ifndef VELMORA_BRIDGE_DELIVERY_EXPORT_H
#define VELMORA_BRIDGE_DELIVERY_EXPORT_H

/// \file
/// The mark of what the delivery library exports.

/// Marks a function that the delivery library exports: it is built with hidden visibility. Empty
/// outside the delivery library's own build.
#if defined(VELMORA_BRIDGE_DELIVERY_BUILDING)
#define VELMORA_BRIDGE_DELIVERY_EXPORT __attribute__((visibility("default")))
#else
#define VELMORA_BRIDGE_DELIVERY_EXPORT
#endif

#endif
