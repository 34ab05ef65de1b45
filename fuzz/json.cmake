# The JSON object against a model of its members: POCO must read the written text back as the
# model's members, keys in ascending unsigned-byte order, laid out by the indent.
velmora_bridge_add_fuzzer(json_fuzzer
  SOURCES json_fuzzer.cpp
  LIBRARIES velmora_bridge::velmora_bridge Poco::JSON)
