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

// In place, at any depth: the value of every member whose name the agent's
// one secret filter marks (ywCore::IsSecretProperty: "credential",
// "password", "token", ... in any letter case) becomes kRedactedText and is
// not descended into; other members, array elements and the member order
// stay.
void redact_credentials(zv::rjson& value);

}  // namespace JobEngine
