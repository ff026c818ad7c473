#pragma once
// The plug-in end of an IPC endpoint, as a plug-in process has it: a client
// of the endpoint's socket that sends pings and exchanges (through the
// channel's client proxy) or raw frames, and, for exchanges, a client queue
// processor with its task manager, whose handler "wph_Agent2PluginHandler"
// records what the agent sends in the routing tests' inbox and completes
// the task. Free of the test framework, so that benchmarks use it too.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcMessages.h"
#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Service.Lib/ipc/IpcServerWork.h"
#include "Agent.Service.Lib/ipc/LocalIpcServer.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "exchange_steps.h"
#include "routing_pair.h"

namespace plugintest {

constexpr const char* kPluginHandler = "wph_Agent2PluginHandler";

// Time-outs of the fake's requests: a short slice and a bounded wait, so
// that a request without reply fails the test instead of waiting 300 s.
inline zvIPC::MqTimeouts FakeTimeouts(long longMs = 5000) {
    return zvIPC::MqTimeouts(boost::posix_time::milliseconds(100),
                             boost::posix_time::milliseconds(longMs), nullptr);
}

// A started local IPC server whose exchanges go to the processor, as the
// agent's go to its synchronous server queue processor.
inline std::unique_ptr<LocalIpcServer> StartIpcServer(
    ywAsyncRpcCommon::ServerQueueProcessorImpl& processor, const utf_string& version = "1.0.0.0") {
    IpcServerWork::Services_t services;
    services.processSyncCall = [&processor](ywAsyncRpcCommon::ServerManifestExchangeData_t& data) {
        processor.ProcessSyncCall(data, ywAsyncRpcCommon::RpcCallContext_ptr_t());
    };
    services.agentVersion = [version] { return version; };
    auto server = std::make_unique<LocalIpcServer>("ipc_mq_v1", services);
    server->Start(false);
    return server;
}

class PluginFake {
public:
    // deviceId: the ID the fake sends in its exchanges; endpoint: the
    // endpoint it connects to (its own device ID, unless a test lies);
    // agentId: the agent as its queue processor knows it.
    PluginFake(const utf_string& deviceId, const utf_string& endpoint, const utf_string& agentId)
        : m_deviceId(deviceId),
          m_agentId(agentId),
          m_client(endpoint, "", IpcServerWork::kQueueLength, IpcServerWork::kMaxMessageSize) {
        tasks.AddTaskHandler(kPluginHandler, &routingtest::PeerMessageHandler::Make);
        processor.AddCache(m_agentId);
        scheduler.GetThreadpool().start();
        tasks.Start(ywAsyncRpcCommon::TaskManager::ssScheduler);
    }
    ~PluginFake() {
        scheduler.GetThreadpool().shutdown(5000);
        tasks.Stop(1000, ywAsyncRpcCommon::TaskManager::ssAll);
    }
    PluginFake(const PluginFake&) = delete;
    PluginFake& operator=(const PluginFake&) = delete;

    std::string Ping(long longMs = 5000) {
        zvIPC::MqClientProxy<zvIPC::MqPing> proxy(m_client);
        return proxy.Execute(zvIPC::MqPing::Input{}, FakeTimeouts(longMs)).text;
    }
    zvIPC::MqExchange::Results Exchange(const zvIPC::MqExchange::Input& input, long longMs = 5000) {
        zvIPC::MqClientProxy<zvIPC::MqExchange> proxy(m_client);
        return proxy.Execute(input, FakeTimeouts(longMs));
    }
    // One poll of the plug-in's queue processor: its outgoing data to the
    // agent, the agent's answer into it.
    void Poll(long longMs = 5000) {
        ywAsyncRpcCommon::QueueManifest_t outgoing;
        ywAsyncRpcCommon::byte_vector_t bytes;
        rpctest::ClientRequestTo(processor, m_agentId, outgoing, bytes);
        zvIPC::MqExchange::Input input;
        input.clientId = m_deviceId;
        input.command = outgoing.ToXml();
        input.data = bytes;
        const auto answer = Exchange(input, longMs);
        ywAsyncRpcCommon::QueueManifest_t back;
        back.FromXml(answer.command);
        ywAsyncRpcCommon::SessionResults_t results;
        processor.ClientOutput(m_agentId, back, answer.data.data(), answer.data.size(), results);
        processor.OnReceiveComplete(m_agentId, results);
    }

    // Raw frames: one message of these bytes; the reply, false when none
    // came within the wait.
    void SendRaw(const std::vector<std::uint8_t>& bytes) {
        auto& stream = m_client.Stream();
        if (!stream.Connected()) m_client.Connect();
        zvIPC::MqIoBase::Send(stream, bytes.data(), bytes.size(), FakeTimeouts());
    }
    bool ReceiveRaw(std::vector<std::uint8_t>& reply, long longMs) {
        reply.assign(IpcServerWork::kMaxMessageSize, 0);
        std::uint64_t received = 0;
        try {
            if (!zvIPC::MqIoBase::Receive(m_client.Stream(), reply.data(), reply.size(), received,
                                          FakeTimeouts(longMs))) {
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
        reply.resize(received);
        return true;
    }
    static std::vector<std::uint8_t> Word(std::uint64_t value) {
        std::vector<std::uint8_t> bytes(8);
        std::memcpy(bytes.data(), &value, 8);
        return bytes;
    }

    const utf_string& DeviceId() const { return m_deviceId; }

    ywCore::CommandSchedulerDyn scheduler{"Plugin", 1, 4, 2147483647};
    ywAsyncRpcCommon::ClientQueueProcessorImpl processor{"PluginQP"};
    routingtest::PairTaskManager tasks{&processor, &scheduler};

private:
    const utf_string m_deviceId;
    const utf_string m_agentId;
    zvIPC::MqClientBase m_client;
};

}  // namespace plugintest
