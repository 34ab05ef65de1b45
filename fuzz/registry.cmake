# The channel registry against a model of its channels, entry addresses and shared empty entry.
velmora_bridge_add_fuzzer(registry_fuzzer
  SOURCES registry_fuzzer.cpp
  LIBRARIES velmora_bridge::velmora_bridge)
