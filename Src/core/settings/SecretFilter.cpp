#include "core/settings/SecretFilter.h"

#include "core/settings/CommandLineArgs.h"
#include "core/text/lessiPred.h"

namespace ywCore {

bool IsSecretProperty(const utf_string& key, const utf_string& messageType) {
    if (IsSecretArgumentName(key)) return true;
    if (!zv::string::iequal(key, "MessageData")) return false;
    return zv::string::iequal(messageType, "GetAgentConfigData") ||
           zv::string::iequal(messageType, "SetAgentConfigData");
}

}  // namespace ywCore
