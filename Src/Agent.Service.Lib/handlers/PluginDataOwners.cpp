#include "Agent.Service.Lib/handlers/PluginDataOwners.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/settings/XmlParameters.h"
#include "core/text/lessiPred.h"

namespace amc = AgentMessageConstants;
using ywAsyncRpcCommon::MessageOrigin_t;

namespace taskhandlers {

PluginDataSender_t PluginDataSender(const ywAsyncRpcCommon::AgentMessage_t& request) {
    const MessageOrigin_t& origin = request.GetOrigin();
    PluginDataSender_t sender;
    if (origin.kind == MessageOrigin_t::Kind::Plugin) {
        sender.limited = true;
        sender.pluginId = origin.pluginId;
    } else if (origin.kind == MessageOrigin_t::Kind::Unknown) {
        sender.limited = true;
    }
    return sender;
}

utf_string SecureEntryOwner(const utf_string& key, const ywAsyncRpcCommon::CMapXml::tree_t& entry) {
    // The job engine stored its key long before owners were recorded; a
    // recorded owner cannot take it from the engine either.
    if (zv::string::iequal(key, amc::kJobEngineKeyEntry)) return amc::kRecipientJobEngine;
    return entry.get(
        utf_string(ywCore::kXmlAttributeKey) + "." + ywAsyncRpcCommon::kSettingOwnerAttribute,
        utf_string());
}

bool MayReadSecureEntry(const PluginDataSender_t& sender, const utf_string& owner) {
    if (!sender.limited) return true;
    return !sender.pluginId.empty() && zv::string::EqualsIgnoringCase(owner, sender.pluginId);
}

bool MayWriteSecureEntry(const PluginDataSender_t& sender, const utf_string& owner) {
    if (!sender.limited) return true;
    return !sender.pluginId.empty() &&
           (owner.empty() || zv::string::EqualsIgnoringCase(owner, sender.pluginId));
}

}  // namespace taskhandlers
