#ifndef VELMORA_BRIDGE_EXPORT_H
#define VELMORA_BRIDGE_EXPORT_H

// The library is built with hidden visibility; this marks what it exports.
#if defined(VELMORA_BRIDGE_BUILDING)
#define VELMORA_BRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define VELMORA_BRIDGE_EXPORT
#endif

#endif
