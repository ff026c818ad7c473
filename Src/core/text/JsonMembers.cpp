#include "core/text/JsonMembers.h"

namespace ywCore {

zv::rjson GetOrAddJsonMember(zv::rjson& object, const utf_string& key) {
    return object.get_or_add(key);
}

utf_string JsonToString(const zv::rjson& value) {
    return value.write();
}

}  // namespace ywCore
