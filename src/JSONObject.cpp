#include <velmora_bridge/JSONObject.h>

#include <Poco/JSON/Object.h>

#include <iostream>

namespace velmora_bridge {

// false: members are kept in a map ordered by key, not in the order in which they were set.
JSONObject::JSONObject() : m_pObject(new Poco::JSON::Object(false)) {}

JSONObject::~JSONObject() = default;

void JSONObject::set(const std::string& key, const Poco::Dynamic::Var& value) {
    m_pObject->set(key, value);
}

void JSONObject::stringify(std::ostream& out, unsigned int indent) const {
    // A step of -1 makes each nesting level's step equal to the indent.
    m_pObject->stringify(out, indent, -1);
}

void JSONObject::remove(const std::string& key) {
    m_pObject->remove(key);
}

} // namespace velmora_bridge
