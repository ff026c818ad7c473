#include "jobengine/records/JsonValues.h"

#include "core/settings/SecretFilter.h"

namespace JobEngine {

const char* const kRedactedText = "###-REDACTED-###";

Datetime_t json_get_datetime(const zv::rjson& object, const std::string& key) {
    return from_iso_text(object.at(key).to_string());
}

std::int64_t json_get_duration(const zv::rjson& object, const std::string& key) {
    return duration_from_text(object.at(key).to_string());
}

zv::uuid::uuid_t json_get_uuid(const zv::rjson& object, const std::string& key) {
    return zv::uuid::FromText(object.at(key).to_string());
}

void redact_credentials(zv::rjson& value) {
    if (value.is_object()) {
        value.for_each_member([](const std::string& name, zv::rjson member) {
            if (ywCore::IsSecretProperty(name, std::string())) {
                member.set_string(kRedactedText);
            } else {
                redact_credentials(member);
            }
        });
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            zv::rjson element = value.element(i);
            redact_credentials(element);
        }
    }
}

}  // namespace JobEngine
