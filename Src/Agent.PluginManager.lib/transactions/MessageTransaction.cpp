#include "Agent.PluginManager.lib/transactions/MessageTransaction.h"

#include <utility>

#include "core/text/JsonMembers.h"
#include "core/text/rjson.h"

namespace ywPluginManager {

MessageTransaction MessageTransaction::takeRequest() {
    utf_string text;
    text.swap(requestJson);
    MessageTransaction taken(*this);
    taken.requestJson = std::move(text);
    return taken;
}

void MessageTransaction::addResponse(const ResponseObject& response) {
    results.push_back(response);
}

const utf_string& MessageTransaction::getResultJson() {
    if (resultJson.empty()) {
        zv::rjson reply = zv::rjson::array();
        for (const auto& response : results) {
            zv::rjson entry = zv::rjson::object();
            for (const auto& [key, value] : response.entries()) entry.add(key, value);
            reply.push_back(entry);
        }
        resultJson = ywCore::JsonToString(reply);
    }
    return resultJson;
}

}  // namespace ywPluginManager
