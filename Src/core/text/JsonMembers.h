#pragma once
// The member access and compact writing that the package requests and the
// discovery program read and answer with.
#include "core/base/types.h"
#include "core/text/rjson.h"

namespace ywCore {

// The object's member of that name (compared byte for byte), sharing the
// document; a missing member is first appended holding null, so it reads
// like null. Throws zv::basic_exception "Not an object" for any value that
// is no object, null included.
zv::rjson GetOrAddJsonMember(zv::rjson& object, const utf_string& key);

// The value as compact JSON text (no white space), as zv::rjson::write.
utf_string JsonToString(const zv::rjson& value);

}  // namespace ywCore
