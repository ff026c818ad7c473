#pragma once
// Reading times, durations and identifiers from JSON members, and the
// masking of secret members in the copies of JSON that reach a log.
#include <cstdint>
#include <string>

#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "jobengine/records/TimeText.h"

namespace JobEngine {

// The mask that replaces a secret member's value in log copies.
extern const char* const kRedactedText;

// Each reads the member with zv::rjson::at and to_string, then converts the
// text; every error passes to the caller unchanged.
Datetime_t json_get_datetime(const zv::rjson& object, const std::string& key);
std::int64_t json_get_duration(const zv::rjson& object, const std::string& key);
zv::uuid::uuid_t json_get_uuid(const zv::rjson& object, const std::string& key);

// True when a member of that name holds a secret: its name contains
// "credential" or "password" in any letter case, or the shared secret
// filter marks the name.
bool is_credential_name(const std::string& name);

// In place, at any depth: the value of every member named as a secret
// becomes kRedactedText and is not descended into; other members, array
// elements and the member order stay.
void redact_credentials(zv::rjson& value);

}  // namespace JobEngine
