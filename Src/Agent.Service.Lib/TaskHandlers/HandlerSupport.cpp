#include "Agent.Service.Lib/TaskHandlers/HandlerSupport.h"

#include <boost/algorithm/string/predicate.hpp>

#include "Agent.Service.Lib/AgentMessageConstants.h"
#include "AsyncRpcCommon/message/PropertyMap.h"

namespace taskhandlers {

utf_string CensorConfigData(const utf_string& json) {
    const utf_string censored = ywAsyncRpcCommon::kCensoredText;
    // A text that does not parse could be anything, a secret included.
    try {
        const zv::rjson document = zv::rjson::parse(json);
        if (!document.is_object()) return censored;
        const auto identity = [](const zv::rjson& value) { return value; };
        zv::rjson shown = zv::rjson::object();
        for (const auto& member : document.to_map(identity)) {
            // Member names are matched exactly elsewhere; here any spelling
            // is masked, so that no variant slips through.
            if (!boost::algorithm::iequals(member.first, AgentMessageConstants::kPluginDataSec)) {
                shown.add(member.first, member.second);
            } else if (member.second.is_object()) {
                zv::rjson values = zv::rjson::object();
                for (const auto& value : member.second.to_map(identity)) {
                    values.add(value.first, censored);
                }
                shown.add(member.first, values);
            } else {
                shown.add(member.first, censored);
            }
        }
        return shown.write();
    } catch (...) {
        return censored;
    }
}

}  // namespace taskhandlers
