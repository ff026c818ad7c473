#pragma once
// The router under test: a real router over the fake agent state, whose
// task managers are those of the in-process agent-server pair. Messages
// the router itself routes (error and failure responses) are recorded by
// the fake; works are recorded, and run on the agent's pool when a test
// asks for it.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <string>
#include <vector>

#include "Agent.Service.Lib/routing/AgentAsyncSendWork.h"
#include "Agent.Service.Lib/routing/AgentMessageWork.h"
#include "Agent.Service.Lib/routing/MessageRouter.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "app_data.h"
#include "core/host/directories.h"
#include "core/text/rjson.h"
#include "fake_agent_state.h"
#include "log_capture.h"
#include "routing_pair.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace routingtest {

// A request from the server to the agent's own service.
inline AgentMessage_t Request(const utf_string& type, const utf_string& recipient = "AgentService",
                              const utf_string& target = kAgentId) {
    AgentMessage_t message;
    message.SetMessageId("7d444840-9dc0-11d1-b245-5ffdce74fad2");
    message.SetSourceEndpointId(kServerId);
    message.SetSenderId("ZUR");
    message.SetTargetEndpointId(target);
    message.SetRecipientId(recipient);
    message.SetMessageType(type);
    return message;
}

// The "MessageData" members of an error response.
struct ErrorData {
    std::uint64_t code;
    std::string text;
};
inline ErrorData ErrorOf(const AgentMessage_t& response) {
    const auto data = zv::rjson::parse(response.GetMessageData());
    return {data.at("errorCode").value().GetUint64(), data.at("errorMessage").to_string()};
}

// The application-data folder and a fresh logger capturing every level,
// made before any thread of the pair starts.
struct RoutingLog {
    RoutingLog() {
        zvtest::ProcessAppData();
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
    }
};

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        state.deviceId = kAgentId;
        state.amsDeviceId = kServerId;
        state.syncTaskManager = &pair.sync;
        state.asyncTaskManager = &pair.async;
        state.router = &router;
    }
    // Nothing of the pair may run once the logger is gone.
    void TearDown() override {
        pair.Stop();
        ywCore::logger::destroy();
    }

    // Works go to the agent's pool, messages the works route to the router.
    void RunForReal() {
        state.onSubmit = [this](const ywCore::threadwork_ptr_t& work) {
            pair.pool.GetThreadpool().submitwork(work);
        };
        state.onRoute = [this](AgentMessage_t& message, bool sendFailureResponse, bool notifyWpc) {
            return router.SubmitWork(message, sendFailureResponse, notifyWpc);
        };
    }
    // A plug-in in the registry whose sends are plain send works on its
    // route, as plug-in supervision makes them.
    void AddPlugin(const utf_string& id, const utf_string& deviceId, bool enabled = true) {
        state.plugins.Add(id, {enabled, deviceId, ""});
        state.onCreatePluginSendWork =
            [this](const AgentMessage_t& message, const MessageRoutingInfo_t& route,
                   bool sendFailureResponse, bool ignoreNotConnected, const WorkerProcessProxy_t&) {
                pluginRoutes.push_back(route);
                return std::make_shared<AgentAsyncSendWork>(
                    state, message, route, sendFailureResponse, ignoreNotConnected);
            };
    }
    // Data objects waiting for the device in the processor's send queue.
    static void Fill(QueueProcessor& processor, const utf_string& deviceId, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            processor.Send(deviceId, std::make_shared<ywAsyncRpcCommon::CMemoryData>(
                                         "filler" + std::to_string(i)));
        }
    }
    // The works submitted that are of the type.
    template <class Work>
    std::vector<std::shared_ptr<Work>> SubmittedOf() {
        std::vector<std::shared_ptr<Work>> found;
        for (const auto& work : state.Submitted()) {
            if (auto typed = std::dynamic_pointer_cast<Work>(work)) found.push_back(typed);
        }
        return found;
    }

    RoutingLog log;
    // The pair goes first, so that no work of its pools outlives the state.
    agenttest::FakeAgentState state;
    CMessageRouter router{state};
    std::vector<MessageRoutingInfo_t> pluginRoutes;
    RoutingPair pair;
};

}  // namespace routingtest
