#pragma once
// The handler of one "wph_Agent2PluginHandler" task: it rebuilds the
// agent's message from the task's "TaskProperties" data with its attached
// files, hands it to the executer for the plug-in's code and answers the
// task ("endtask", or the error "infraError").
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"

namespace ywAsyncRpcCommon {
class AgentMessage_t;
}  // namespace ywAsyncRpcCommon

namespace ZorvikAgentPluginClientImpl {

class Agent2PluginTaskHandler : public ywAsyncRpcCommon::WorkBaseTaskHandler {
public:
    Agent2PluginTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                            const utf_string& taskId);
    ~Agent2PluginTaskHandler() override;

    void execute() override;
};

// While a handler delivers its message to the executer, the receiver on
// the same thread may take that message over instead of copying it. The
// handler offers it for the time of the delivery and reads nothing of it
// afterwards.
class MessageHandOver {
public:
    explicit MessageHandOver(ywAsyncRpcCommon::AgentMessage_t& message);
    ~MessageHandOver();
    MessageHandOver(const MessageHandOver&) = delete;
    MessageHandOver& operator=(const MessageHandOver&) = delete;

private:
    ywAsyncRpcCommon::AgentMessage_t* m_previous;
};

// The message offered on this thread when the given one is it and it was
// not taken yet, else null.
ywAsyncRpcCommon::AgentMessage_t* TakeDeliveredMessage(
    const ywAsyncRpcCommon::AgentMessage_t& message);

// The map as compact JSON object text, one string member per entry in the
// map's order. With unquote set, every string member value that is null,
// true, false or a decimal number (digits with an optional fraction) is
// written without its quotes.
utf_string PropertyMapToJson(const ywAsyncRpcCommon::CPropertyMap& map, bool unquote = false);

}  // namespace ZorvikAgentPluginClientImpl
