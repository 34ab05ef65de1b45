#ifndef VELMORA_BRIDGE_TESTING_EXPORT_H
#define VELMORA_BRIDGE_TESTING_EXPORT_H

// The test kit's library is built with hidden visibility; this marks what it exports.
#if defined(VELMORA_BRIDGE_TESTING_BUILDING)
#define VELMORA_BRIDGE_TESTING_EXPORT __attribute__((visibility("default")))
#else
#define VELMORA_BRIDGE_TESTING_EXPORT
#endif

#endif
