// A task of the agent's task manager reaches the plug-in's task manager
// over the whole plug-in channel (the facade's start, the executer, the RPC
// client work's loop, the exchange client, the agent's server end and its
// server queue processor) and its answer returns.
#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>
#include <future>

#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "plugin_test_support.h"
#include "taskmanager_test_support.h"

namespace {

namespace pt = boost::posix_time;
using namespace pluginclienttest;

class PluginRoundTripTest : public PluginTest {};

TEST_F(PluginRoundTripTest, AgentPingTaskIsAnsweredThroughTheLoop) {
    ywAsyncRpcCommon::AliveMutex agentAlive;
    agentAlive.Create("Global" + agentEndpoint, {});
    ywAsyncRpcCommon::ServerQueueProcessorImpl agentQP{"AgentQP", 1, 4, 1000};
    rpctest::TestTaskManager agent(&agentQP);

    zvIPC::MqServerRegistration server(clientId, "", 10, 524288);
    server.pingHandler = [](const zvIPC::MqPing::Input&) {
        return zvIPC::MqPing::Results{"agent 9.9"};
    };
    server.exchangeHandler = [&](const zvIPC::MqExchange::Input& in) {
        if (!boost::algorithm::iequals(in.clientId, clientId)) {
            throw zvIPC::MqRequestRefused("device ID does not match the endpoint");
        }
        rpctest::ServerExchange exchange(
            in.clientId, in.command,
            ywAsyncRpcCommon::byte_vector_t(in.data.begin(), in.data.end()));
        agentQP.ProcessSyncCall(*exchange.data, nullptr);
        const auto data = exchange.reply.GetData();
        return zvIPC::MqExchange::Results{exchange.reply.GetCommand(), {data.begin(), data.end()}};
    };
    std::atomic<bool> stop{false};
    auto serving = std::async(std::launch::async, [&] {
        server.Serve(
            zvIPC::MqTimeouts(pt::milliseconds(20), pt::seconds(60), [&] { return stop.load(); }));
    });

    auto& communications = *ZorvikAgentPluginClient::Communications::instance();
    communications.Start(agentEndpoint, clientId, "ipc_mq_v1", nullptr, nullptr);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return agentQP.IsClientConnected(clientId); },
                                  std::chrono::milliseconds(20000)));

    auto callback = std::make_shared<ywAsyncRpcCommon::PingCallback>(&agent, clientId);
    const auto task = agent.CreateSendTask(callback);
    const utf_string taskId = task->GetData().GetTaskId();
    agent.Send(taskId, rpctest::MapData(ywAsyncRpcCommon::CPropertyMap(), "ping"),
               ywAsyncRpcCommon::TaskManager::rtCreate);
    EXPECT_EQ(0u, ywCore::WaitForSingleEvent(callback->GetTaskCompletedEvent(), 30000));
    EXPECT_EQ(0, callback->GetLastErrorCode());
    agent.RemoveSendTask(taskId);

    const std::string display = "client id [ncalrpc:" + agentEndpoint + "]";
    EXPECT_EQ(1u, zvtest::LinesContaining(display + " - ping returned: agent 9.9").size());

    communications.Stop();
    stop = true;
    ASSERT_EQ(std::future_status::ready, serving.wait_for(std::chrono::seconds(30)));
    serving.get();
    agentQP.Stop(1000);
    EXPECT_TRUE(zvtest::AnyLogContains("finished: " + display));
}

}  // namespace
