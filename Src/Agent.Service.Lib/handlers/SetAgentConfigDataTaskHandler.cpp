#include "Agent.Service.Lib/handlers/SetAgentConfigDataTaskHandler.h"

#include <utility>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/ConfigTemplateFile.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/state/TaskExecuterConfigProtection.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

namespace amc = AgentMessageConstants;
using ywAsyncRpcCommon::AgentMessage_t;

namespace {

using Values_t = zv::rjson::map_type<utf_string>;

constexpr DWORD kMalformed = 22;

// Whether the key can be an element name of the configuration file: ASCII
// letters, digits, "_", "-" and "." (not first), and any UTF-8 byte of a
// character beyond ASCII. Anything else (a NUL, a blank, markup) could not
// be written as a name or read back as the same key.
bool IsElementName(const utf_string& key) {
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
        const bool later = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!letter && !(i > 0 && later)) return false;
    }
    return true;
}

// One section of the template: an element per key with a name, in the
// keys' case-insensitive order, the value in clear text.
void AddSection(ywAsyncRpcCommon::CMapXml::tree_t& root, const utf_string& section,
                const Values_t& values) {
    auto& node =
        root.push_back(std::make_pair(section, ywAsyncRpcCommon::CMapXml::tree_t()))->second;
    for (const auto& entry : values) {
        if (entry.first.empty()) continue;
        if (!IsElementName(entry.first)) {
            throw w32_exception("key [" + entry.first + "] of [" + section +
                                    "] cannot be a configuration element name",
                                kMalformed);
        }
        node.push_back(
            std::make_pair(entry.first, ywAsyncRpcCommon::CMapXml::tree_t(entry.second)));
    }
}

// Whether any entry has a value to protect.
bool HoldsValue(const Values_t& values) {
    for (const auto& entry : values) {
        if (!entry.first.empty() && !entry.second.empty()) return true;
    }
    return false;
}

}  // namespace

utf_string SetAgentConfigDataTaskHandler::GetMessageType() {
    return amc::kTypeSetAgentConfigData;
}

bool SetAgentConfigDataTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                       AgentMessage_t& response,
                                                       ywCore::event_handle_t /*shutdownEvent*/) {
    const utf_string data = request.GetMessageData();
    YW_LOG_VERBOSE << "MessageData [" << taskhandlers::CensorConfigData(data)
                   << "], SourceEndpointId [" << request.GetSourceEndpointId() << "], senderId ["
                   << request.GetSenderId() << "]";
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);

    utf_string status = amc::kStatusValidResponse;
    std::int32_t errorCode = 0;
    utf_string errorMessage;
    se_exception_initializer guard;
    try {
        const zv::rjson json = zv::rjson::parse(data);
        const Values_t plain = taskhandlers::MemberOf(json, amc::kPluginData).to_map();
        const Values_t secure = taskhandlers::MemberOf(json, amc::kPluginDataSec).to_map();

        // Protected data is stored only enciphered: the first value stored
        // has the secure-string key made first, and without a key nothing is
        // stored.
        utf_string why;
        const DWORD keyed =
            HoldsValue(secure) ? TaskExecuter::instance()->PrepareSecureStringKey(why) : 0;
        if (keyed != 0) {
            throw w32_exception(ProvisionClientLib::CmdLineProvisioner::kSecretNotStoredText + why,
                                keyed);
        }

        ConfigTemplateFile file;
        se_exception_initializer writeGuard;
        try {
            ywAsyncRpcCommon::CMapXml document("configuration");
            ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, "");
            auto& root = *document.FindChild("configuration");
            AddSection(root, amc::kPluginData, plain);
            AddSection(root, amc::kPluginDataSec, secure);
            file.Write(document);
        }
        YW_GUARD_CATCH(writeGuard)
        if (writeGuard.size() != 0) {
            status = amc::kStatusErrorProcessingRequest;
            if (writeGuard.GetErrorCode(0) == kMalformed) {
                // Input the configuration cannot hold is the sender's fault,
                // not a failure to write.
                errorCode = static_cast<std::int32_t>(kMalformed);
                errorMessage = writeGuard.GetMessageText();
            } else {
                errorCode = 5;
                errorMessage = "Failed to create config template [" + file.GetFileName() + "]";
            }
        } else {
            const auto result = TaskExecuter::instance()->ProcessPolicy(
                file.GetFileName(), TaskExecuterConfigProtection::ConfigProtection_t());
            if (!result.error.empty()) {
                status = amc::kStatusErrorProcessingRequest;
                errorCode = -1;
                errorMessage = "Failed to process config file, errors [" + result.error + "]";
            }
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        errorCode = taskhandlers::SignedErrorCode(guard.GetErrorCode(0));
        errorMessage = guard.GetErrorText();
    }
    taskhandlers::SetErrorCodeAnswer(response, errorCode, errorMessage, status);
    return true;
}
