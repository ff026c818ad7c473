#include "Agent.Service.Lib/handlers/PluginDataOwners.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/state/TaskExecuterConfigProtection.h"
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
    const utf_string bound = TaskExecuterConfigProtection::BoundOwner(amc::kPluginDataSec, key);
    if (!bound.empty()) return bound;
    return entry.get(
        utf_string(ywCore::kXmlAttributeKey) + "." + ywAsyncRpcCommon::kSettingOwnerAttribute,
        utf_string());
}

std::size_t SecureEntryToRead(const PluginDataSender_t& sender,
                              const std::vector<utf_string>& owners) {
    if (sender.limited && sender.pluginId.empty()) return kNoSecureEntry;
    std::size_t shared = owners.size();
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (sender.limited && zv::string::iequal(owners[i], sender.pluginId)) return i;
        if (owners[i].empty() && shared == owners.size()) shared = i;
    }
    if (shared != owners.size()) return shared;
    if (!sender.limited && !owners.empty()) return 0;
    return kNoSecureEntry;
}

bool MayWriteSecureEntry(const PluginDataSender_t& sender, const utf_string& key) {
    if (!sender.limited) return true;
    if (sender.pluginId.empty()) return false;
    const utf_string bound = TaskExecuterConfigProtection::BoundOwner(amc::kPluginDataSec, key);
    return bound.empty() || zv::string::iequal(bound, sender.pluginId);
}

utf_string SecureWriteOwner(const PluginDataSender_t& sender) {
    return sender.limited ? sender.pluginId : utf_string();
}

}  // namespace taskhandlers
