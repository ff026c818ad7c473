#pragma once
// The handler of one "wph_Agent2PluginHandler" task: it rebuilds the
// agent's message from the task's "TaskProperties" data with its attached
// files, hands it to the executer for the plug-in's code and answers the
// task ("endtask", or the error "infraError").
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"

namespace ZorvikAgentPluginClientImpl {

class Agent2PluginTaskHandler : public ywAsyncRpcCommon::WorkBaseTaskHandler {
public:
    Agent2PluginTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                            const utf_string& taskId);
    ~Agent2PluginTaskHandler() override;

    void execute() override;
};

// The map as compact JSON object text, one string member per entry in the
// map's order. With unquote set, every string member value that is null,
// true, false or a decimal number (digits with an optional fraction) is
// written without its quotes.
utf_string PropertyMapToJson(const ywAsyncRpcCommon::CPropertyMap& map, bool unquote = false);

}  // namespace ZorvikAgentPluginClientImpl
