#ifndef VELMORA_BRIDGE_PUBLISHER_EXPORT_H
#define VELMORA_BRIDGE_PUBLISHER_EXPORT_H

// The publisher's library is built with hidden visibility; this marks what it exports.
#if defined(VELMORA_BRIDGE_PUBLISHER_BUILDING)
#define VELMORA_BRIDGE_PUBLISHER_EXPORT __attribute__((visibility("default")))
#else
#define VELMORA_BRIDGE_PUBLISHER_EXPORT
#endif

#endif
