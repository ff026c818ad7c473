#include "core/settings/SecretFilter.h"

#include "core/settings/CommandLineArgs.h"
#include "core/text/lessiPred.h"

namespace ywCore {

bool IsSecretProperty(const utf_string& key, const utf_string& messageType) {
    if (IsSecretArgumentName(key)) return true;
    if (!zv::string::iequal(key, "MessageData")) return false;
    // The job requests carry the descriptions of jobs, with the credentials
    // the jobs run as; the scheduler logs them itself with those redacted.
    return zv::string::iequal(messageType, "GetAgentConfigData") ||
           zv::string::iequal(messageType, "SetAgentConfigData") ||
           zv::string::iequal(messageType, "AddJob") ||
           zv::string::iequal(messageType, "UpdateJob");
}

}  // namespace ywCore
