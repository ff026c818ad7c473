#pragma once
// "GetTime": the current UTC time and the local time zone; the time
// properties also go into the agent details.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "AsyncRpcCommon/message/PropertyMap.h"

class GetTimeTaskHandler : public IAgentTaskHandler {
public:
    // Sets "time" (UTC, "YYYY-MM-DDTHH:MM:SS"), and "timezone" (the local
    // zone's abbreviation) and "offset" (minutes, positive west of UTC) when
    // the local zone can be read; equal keys are replaced.
    static void AddTimeInfo(ywAsyncRpcCommon::CPropertyMap& properties);

    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Answers {"offset":..,"time":..,"timezone":..} (only "time" without a
    // zone), whatever the request holds.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
