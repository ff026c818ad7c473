#include "Agent.Service.Lib/handlers/GetAgentConfigDataTaskHandler.h"

#include <map>
#include <optional>
#include <vector>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/handlers/PluginDataOwners.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/state/TaskExecuterConfigProtection.h"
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

// One stored element: its name as spelled, its text, and for
// "PluginDataSec" the plug-in it belongs to (empty when shared).
struct Stored_t {
    utf_string name;
    utf_string text;
    utf_string owner;
};
// The elements of a section by name (without regard to case), each name's
// in the file's order.
using Section_t = std::map<utf_string, std::vector<Stored_t>, zv::string::lessiPred>;

Section_t SectionValues(const ywAsyncRpcCommon::CMapXml& document, const utf_string& section,
                        bool secure) {
    Section_t values;
    const auto* node = document.FindChild("configuration." + section);
    if (node == nullptr) return values;
    for (const auto& child : *node) {
        if (child.first == "<xmlattr>") continue;
        values[child.first].push_back(
            {child.first, child.second.data(),
             secure ? taskhandlers::SecureEntryOwner(child.first, child.second) : utf_string()});
    }
    return values;
}

// The element of the name that the sender reads, if any. Of "PluginData"
// the first spelling with the last element's text; of "PluginDataSec" the
// one of the sender's name space (PluginDataOwners.h): a name that holds
// none there is left out as if the section lacked it.
std::optional<Stored_t> Chosen(const std::vector<Stored_t>& entries, bool secure,
                               const taskhandlers::PluginDataSender_t& sender) {
    if (!secure) return Stored_t{entries.front().name, entries.back().text, utf_string()};
    std::vector<utf_string> owners;
    for (const auto& entry : entries) owners.push_back(entry.owner);
    const std::size_t index = taskhandlers::SecureEntryToRead(sender, owners);
    if (index != taskhandlers::kNoSecureEntry) return entries[index];
    // Another plug-in's entries of the name are no concern of the sender's;
    // asking for the job engine's key, or asking as no plug-in, is.
    const utf_string bound =
        TaskExecuterConfigProtection::BoundOwner(amc::kPluginDataSec, entries.front().name);
    if (!bound.empty()) {
        YW_LOG_WARN << "leaving out entry [" << entries.front().name << "] of ["
                    << amc::kPluginDataSec << "] for plugin [" << sender.pluginId
                    << "]: it is bound to [" << bound << "]";
    } else if (sender.pluginId.empty()) {
        YW_LOG_WARN << "leaving out entry [" << entries.front().name << "] of ["
                    << amc::kPluginDataSec << "]: the sender is no plugin";
    }
    return std::nullopt;
}

// The stored entries the request lists under its member of the section's
// name; the request is looked at only when the section holds anything.
Values_t Requested(const zv::rjson& request, const utf_string& section, const Section_t& stored,
                   bool secure, const taskhandlers::PluginDataSender_t& sender) {
    Values_t found;
    if (stored.empty()) return found;
    for (const auto& key : taskhandlers::MemberOf(request, section).to_vector()) {
        const auto entries = stored.find(key);
        if (key.empty() || entries == stored.end()) continue;
        const auto entry = Chosen(entries->second, secure, sender);
        if (!entry) continue;
        if (secure) {
            ywCore::securestring value = ywCore::securestring::FromBase64(entry->text);
            const DWORD rc = value.try_decrypt();
            if (rc != 0) {
                throw w32_exception("failed to decrypt the value of [" + entry->name + "]", rc);
            }
            found[entry->name] = value.str();
            value.clear();
        } else {
            found[entry->name] = entry->text;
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
            const Values_t plain =
                Requested(json, amc::kPluginData, SectionValues(document, amc::kPluginData, false),
                          false, sender);
            const Values_t secure =
                Requested(json, amc::kPluginDataSec,
                          SectionValues(document, amc::kPluginDataSec, true), true, sender);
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
