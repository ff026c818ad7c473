#pragma once
// The program object under test: a fresh client library and log capture
// for every test, a plug-in made from a command line of the test's own, and
// the messages it hands over for sending recorded in place of the agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "app_data.h"
#include "log_capture.h"
#include "plugin-api/PluginImpl.h"

namespace pluginapitest {

constexpr const char* kNilId = "00000000-0000-0000-0000-000000000000";

class PluginApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::ProcessAppData();
        ResetAll();
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
    }
    void TearDown() override {
        impl.reset();
        ResetAll();
        ywCore::logger::destroy();
    }
    static void ResetAll() {
        ZorvikAgentPluginClient::Communications::ResetForTests();
        ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
    }
    // The arguments the agent gives a plug-in, logging to the capture only.
    std::vector<std::string> Arguments() const {
        return {"/opt/test/MyPlugin", "ep=" + agentEndpoint, "id=" + clientId,
                "ipc=ipc_mq_v1",      "loglevel=31",         "logtype=0"};
    }
    static std::unique_ptr<zv::agent::PluginImpl> Make(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        return std::make_unique<zv::agent::PluginImpl>(static_cast<int>(args.size()), argv.data());
    }
    // A plug-in whose sends are recorded.
    zv::agent::PluginImpl& Recorded() {
        impl = Make(Arguments());
        impl->SetSendForTests([this](ywAsyncRpcCommon::AgentMessage_t& message, bool handOver) {
            std::lock_guard<std::mutex> guard(lock);
            sent.push_back(message);
            handedOver.push_back(handOver);
        });
        zvtest::StartLogCapture(0x1F);
        return *impl;
    }
    std::vector<ywAsyncRpcCommon::AgentMessage_t> Sent() {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    // A request as the agent delivers it.
    static ywAsyncRpcCommon::AgentMessage_t Request(const std::string& type,
                                                    const std::string& id) {
        ywAsyncRpcCommon::AgentMessage_t message;
        message.SetMessageType(type);
        message.SetMessageId(id);
        message.SetSourceEndpointId("server-device");
        message.SetTargetEndpointId("agent-device");
        message.SetSenderId("Portal");
        message.SetRecipientId("MyPlugin");
        message.SetTimeout("300");
        return message;
    }

    const std::string pid = std::to_string(::getpid());
    const std::string agentEndpoint = "YWA" + pid + "cd34";
    const std::string clientId = "0b5e55ed-" + pid + "-4000-8000-0000000000a1.YWWP";
    std::unique_ptr<zv::agent::PluginImpl> impl;
    std::mutex lock;
    std::vector<ywAsyncRpcCommon::AgentMessage_t> sent;
    // For each sent message, whether Send handed it over.
    std::vector<bool> handedOver;
};

}  // namespace pluginapitest
