#include "Agent.Service.Lib/handlers/GetTimeTaskHandler.h"

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <cstdint>
#include <ctime>
#include <ios>
#include <string>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "core/logging/logsite.h"
#include "core/text/TimeZone.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_t;

void GetTimeTaskHandler::AddTimeInfo(ywAsyncRpcCommon::CPropertyMap& properties) {
    // Whole seconds: the extended ISO form then has no fraction.
    properties.Set("time", boost::posix_time::to_iso_extended_string(
                               boost::posix_time::from_time_t(std::time(nullptr))));

    std::int64_t offsetMinutes = 0;
    std::string zoneName;
    const DWORD error = ywCore::GetLocalTimeZone(offsetMinutes, zoneName);
    if (error != 0) {
        YW_LOG_ERROR << "Failed to get time zone information, error [0x" << std::hex << error
                     << "]";
        return;
    }
    properties.Set("timezone", zoneName);
    properties.Set("offset", std::to_string(offsetMinutes));
}

utf_string GetTimeTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypeGetTime;
}

bool GetTimeTaskHandler::GetResponseMessage(const AgentMessage_t& request, AgentMessage_t& response,
                                            ywCore::event_handle_t /*shutdownEvent*/) {
    ywAsyncRpcCommon::CPropertyMap properties;
    AddTimeInfo(properties);
    auto data = zv::rjson::object();
    for (const auto& entry : properties) data.add(entry.first, entry.second);
    const utf_string text = data.write();
    YW_LOG_VERBOSE << "JSON: " << text;

    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    response.SetMessageData(text);
    return true;
}
