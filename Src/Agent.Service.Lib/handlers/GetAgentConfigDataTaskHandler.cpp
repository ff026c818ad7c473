#include "Agent.Service.Lib/handlers/GetAgentConfigDataTaskHandler.h"

#include <map>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/handlers/PluginDataOwners.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/security/securestring.h"
#include "core/text/lessiPred.h"
#include "core/text/rjson.h"

namespace amc = AgentMessageConstants;
using ywAsyncRpcCommon::AgentMessage_t;

namespace {

using Values_t = std::map<utf_string, utf_string, zv::string::lessiPred>;

// One stored entry: its text, and for "PluginDataSec" the plug-in it is
// bound to.
struct Stored_t {
    utf_string text;
    utf_string owner;
};
using Section_t = std::map<utf_string, Stored_t, zv::string::lessiPred>;

// The entries of one section of the configuration; of two keys that differ
// only in case the first spelling stays and the later entry wins.
Section_t SectionValues(const ywAsyncRpcCommon::CMapXml& document, const utf_string& section) {
    Section_t values;
    const auto* node = document.FindChild("configuration." + section);
    if (node == nullptr) return values;
    for (const auto& child : *node) {
        if (child.first == "<xmlattr>") continue;
        values[child.first] = {child.second.data(),
                               taskhandlers::SecureEntryOwner(child.first, child.second)};
    }
    return values;
}

// The stored entries the request lists under its member of the section's
// name; the request is looked at only when the section holds anything. Of
// "PluginDataSec" a limited sender gets only the entries bound to it: the
// others are left out as if the section lacked them.
Values_t Requested(const zv::rjson& request, const utf_string& section, const Section_t& stored,
                   bool secure, const taskhandlers::PluginDataSender_t& sender) {
    Values_t found;
    if (stored.empty()) return found;
    for (const auto& key : taskhandlers::MemberOf(request, section).to_vector()) {
        const auto entry = stored.find(key);
        if (key.empty() || entry == stored.end()) continue;
        if (secure) {
            if (!taskhandlers::MayReadSecureEntry(sender, entry->second.owner)) {
                YW_LOG_WARN << "leaving out entry [" << entry->first << "] of [" << section
                            << "] for plugin [" << sender.pluginId << "]: it is bound to ["
                            << entry->second.owner << "]";
                continue;
            }
            ywCore::securestring value = ywCore::securestring::FromBase64(entry->second.text);
            const DWORD rc = value.try_decrypt();
            if (rc != 0) {
                throw w32_exception("failed to decrypt the value of [" + entry->first + "]", rc);
            }
            found[entry->first] = value.str();
            value.clear();
        } else {
            found[entry->first] = entry->second.text;
        }
    }
    return found;
}

zv::rjson ObjectOf(const Values_t& values, bool censored) {
    zv::rjson object = zv::rjson::object();
    for (const auto& entry : values) {
        object.add(entry.first,
                   censored ? utf_string(ywAsyncRpcCommon::kCensoredText) : entry.second);
    }
    return object;
}

}  // namespace

utf_string GetAgentConfigDataTaskHandler::GetMessageType() {
    return amc::kTypeGetAgentConfigData;
}

bool GetAgentConfigDataTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                       AgentMessage_t& response,
                                                       ywCore::event_handle_t /*shutdownEvent*/) {
    const utf_string data = taskhandlers::BeginAnswer(request, response);

    utf_string status = amc::kStatusValidResponse;
    zv::rjson answer = zv::rjson::object();
    // The log form, with the secure values masked.
    zv::rjson shown = zv::rjson::object();
    se_exception_initializer guard;
    try {
        const zv::rjson json = zv::rjson::parse(data);
        ywAsyncRpcCommon::CMapXml document;
        if (!TaskExecuter::instance()->ReadConfigFile(document)) {
            answer.add(amc::kErrorCode, -1)
                .add(amc::kErrorMessage, "Failed to load Agent config file");
            shown = answer;
            status = amc::kStatusErrorProcessingRequest;
        } else {
            const auto sender = taskhandlers::PluginDataSender(request);
            const Values_t plain = Requested(
                json, amc::kPluginData, SectionValues(document, amc::kPluginData), false, sender);
            const Values_t secure =
                Requested(json, amc::kPluginDataSec, SectionValues(document, amc::kPluginDataSec),
                          true, sender);
            answer.add(amc::kPluginData, ObjectOf(plain, false))
                .add(amc::kPluginDataSec, ObjectOf(secure, false));
            shown.add(amc::kPluginData, ObjectOf(plain, false))
                .add(amc::kPluginDataSec, ObjectOf(secure, true));
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        // A failure answers with its code and text only.
        answer = zv::rjson::object();
        answer.add(amc::kErrorCode, taskhandlers::SignedErrorCode(guard.GetErrorCode(0)))
            .add(amc::kErrorMessage, guard.GetErrorText());
        shown = answer;
    }
    YW_LOG_VERBOSE << "JSON: " << shown.write();
    response.SetMessageData(answer.write());
    response.SetResponseStatus(status);
    return true;
}
