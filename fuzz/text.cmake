# Text cleaning, both overloads, against a model of the two replacements.
velmora_bridge_add_fuzzer(text_fuzzer
  SOURCES text_fuzzer.cpp
  LIBRARIES velmora_bridge::velmora_bridge)
