#ifndef VELMORA_BRIDGE_JSON_OBJECT_H
#define VELMORA_BRIDGE_JSON_OBJECT_H

#include <velmora_bridge/Export.h>

#include <Poco/Dynamic/Var.h>

#include <iosfwd>
#include <memory>
#include <string>

/// \file
/// velmora_bridge::JSONObject, for the JSON payloads of published messages.

namespace Poco::JSON {
class Object;
}

namespace velmora_bridge {

/// One JSON object, built member by member and written out as JSON text.
///
/// Members are kept ordered by key, compared as unsigned bytes over their whole length, whatever
/// the order in which they were set; a key occurs at most once. Every byte string, the empty one
/// and ones with embedded zero bytes included, is a valid key. Whatever POCO throws passes through
/// unchanged.
///
/// Not copyable or movable: the object always owns exactly one POCO object. It takes no lock; all
/// use of one object is serialised by its callers, and distinct objects may be used on different
/// threads at once.
class VELMORA_BRIDGE_EXPORT JSONObject {
public:
    /// An object without members.
    JSONObject();
    /// Frees the object with its members.
    ~JSONObject();

    /// Not copyable: the object owns its one POCO object.
    JSONObject(const JSONObject&) = delete;
    /// Not assignable, for the same reason.
    JSONObject& operator=(const JSONObject&) = delete;

    /// Gives the member `key` the value, adding it if it is not there yet.
    void set(const std::string& key, const Poco::Dynamic::Var& value);

    /// Writes the object as JSON text at the stream's position. An indent of 0 writes it on one
    /// line; a larger indent writes POCO's indented layout with that many spaces per nesting level.
    void stringify(std::ostream& out, unsigned int indent = 0) const;

    /// Removes the member `key` with its value; a key that is not there changes nothing.
    void remove(const std::string& key);

private:
    std::unique_ptr<Poco::JSON::Object> m_pObject;
};

} // namespace velmora_bridge

#endif
