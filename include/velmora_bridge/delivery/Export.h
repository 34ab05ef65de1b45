#ifndef VELMORA_BRIDGE_DELIVERY_EXPORT_H
#define VELMORA_BRIDGE_DELIVERY_EXPORT_H

// The delivery library is built with hidden visibility; this marks what it exports.
#if defined(VELMORA_BRIDGE_DELIVERY_BUILDING)
#define VELMORA_BRIDGE_DELIVERY_EXPORT __attribute__((visibility("default")))
#else
#define VELMORA_BRIDGE_DELIVERY_EXPORT
#endif

#endif
