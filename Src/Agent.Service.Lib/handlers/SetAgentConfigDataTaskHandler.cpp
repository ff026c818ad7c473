#include "Agent.Service.Lib/handlers/SetAgentConfigDataTaskHandler.h"

#include <utility>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/ConfigTemplateFile.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/handlers/PluginDataOwners.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/state/TaskExecuterConfigProtection.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/settings/XmlParameters.h"
#include "core/text/lessiPred.h"
#include "core/text/rjson.h"

namespace amc = AgentMessageConstants;
using ywAsyncRpcCommon::AgentMessage_t;

namespace {

using Values_t = zv::rjson::map_type<utf_string>;

constexpr DWORD kMalformed = 22;
constexpr DWORD kNotAllowed = 13;
// The policy merge takes an element of this name (in any letter case) for
// the order to empty its section, not for a value: as a key it would erase
// every entry of the section, other plug-ins' and the job engine's key.
constexpr char kSectionRemoval[] = "_remove_";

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
// keys' case-insensitive order, the value in clear text, and the owner the
// merge records beside each value when one is given.
void AddSection(ywAsyncRpcCommon::CMapXml::tree_t& root, const utf_string& section,
                const Values_t& values, const utf_string& owner) {
    auto& node =
        root.push_back(std::make_pair(section, ywAsyncRpcCommon::CMapXml::tree_t()))->second;
    for (const auto& entry : values) {
        if (entry.first.empty()) continue;
        if (!IsElementName(entry.first) || zv::string::iequal(entry.first, kSectionRemoval)) {
            throw w32_exception("key [" + entry.first + "] of [" + section +
                                    "] cannot be a configuration element name",
                                kMalformed);
        }
        auto& element =
            node.push_back(
                    std::make_pair(entry.first, ywAsyncRpcCommon::CMapXml::tree_t(entry.second)))
                ->second;
        if (!owner.empty()) {
            element.put(utf_string(ywCore::kXmlAttributeKey) + "." +
                            ywAsyncRpcCommon::kSettingOwnerAttribute,
                        owner);
        }
    }
}

// The first of the "PluginDataSec" keys that the sender may not write; empty
// when it may write them all.
utf_string RefusedSecureKey(const Values_t& keys, const taskhandlers::PluginDataSender_t& sender) {
    for (const auto& key : keys) {
        if (!key.first.empty() && !taskhandlers::MayWriteSecureEntry(sender, key.first)) {
            return key.first;
        }
    }
    return utf_string();
}

// The answer's status, code and text.
struct Outcome_t {
    utf_string status = amc::kStatusValidResponse;
    std::int32_t code = 0;
    utf_string message;

    void Fail(std::int32_t errorCode, const utf_string& text) {
        status = amc::kStatusErrorProcessingRequest;
        code = errorCode;
        message = text;
    }
};

// Writes the values through a template applied as a policy. The sender's
// secure values go to its own entries: the template records its id beside
// each, and the merge sets the element of that name and owner, or adds one.
void Store(const Values_t& plain, const Values_t& secure,
           const taskhandlers::PluginDataSender_t& sender, Outcome_t& outcome) {
    // Without a secure-string key a secure value would be stored as the
    // mere Base64 of its text.
    utf_string why;
    const DWORD keyCode =
        secure.empty() ? 0 : TaskExecuter::instance()->PrepareSecureStringKey(why);

    ConfigTemplateFile file;
    se_exception_initializer writeGuard;
    try {
        ywAsyncRpcCommon::CMapXml document("configuration");
        ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, "");
        auto& root = *document.FindChild("configuration");
        AddSection(root, amc::kPluginData, plain, utf_string());
        AddSection(root, amc::kPluginDataSec, secure, taskhandlers::SecureWriteOwner(sender));
        file.Write(document);
    }
    YW_GUARD_CATCH(writeGuard)
    if (keyCode != 0) {
        YW_LOG_ERROR << "the values of [" << amc::kPluginDataSec
                     << "] are not stored, no secure-string key: " << why;
        outcome.Fail(static_cast<std::int32_t>(keyCode),
                     ProvisionClientLib::CmdLineProvisioner::kSecretNotStoredText + why);
    } else if (writeGuard.size() != 0) {
        if (writeGuard.GetErrorCode(0) == kMalformed) {
            // Input the configuration cannot hold is the sender's fault, not
            // a failure to write.
            outcome.Fail(static_cast<std::int32_t>(kMalformed), writeGuard.GetMessageText());
        } else {
            outcome.Fail(5, "Failed to create config template [" + file.GetFileName() + "]");
        }
    } else {
        const auto result = TaskExecuter::instance()->ProcessPolicy(
            file.GetFileName(), TaskExecuterConfigProtection::ConfigProtection_t());
        if (!result.error.empty()) {
            outcome.Fail(-1, "Failed to process config file, errors [" + result.error + "]");
        }
    }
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

    Outcome_t outcome;
    se_exception_initializer guard;
    try {
        const zv::rjson json = zv::rjson::parse(data);
        const Values_t plain = taskhandlers::MemberOf(json, amc::kPluginData).to_map();
        const Values_t secure = taskhandlers::MemberOf(json, amc::kPluginDataSec).to_map();

        const auto sender = taskhandlers::PluginDataSender(request);
        // A refused request stores nothing, its plain values neither.
        const utf_string refused = RefusedSecureKey(secure, sender);
        if (!refused.empty()) {
            const utf_string bound =
                TaskExecuterConfigProtection::BoundOwner(amc::kPluginDataSec, refused);
            YW_LOG_ERROR << "refusing to write entry [" << refused << "] of ["
                         << amc::kPluginDataSec << "] for plugin [" << sender.pluginId
                         << "]: its owner is [" << bound << "]";
            outcome.Fail(static_cast<std::int32_t>(kNotAllowed),
                         "entry [" + refused + "] of [" + amc::kPluginDataSec +
                             "] is not bound to plugin [" + sender.pluginId + "]");
        } else {
            Store(plain, secure, sender, outcome);
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        outcome.code = taskhandlers::SignedErrorCode(guard.GetErrorCode(0));
        outcome.message = guard.GetErrorText();
    }
    taskhandlers::SetErrorCodeAnswer(response, outcome.code, outcome.message, outcome.status);
    return true;
}
