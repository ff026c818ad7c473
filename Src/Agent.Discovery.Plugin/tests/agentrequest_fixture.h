#pragma once
// The discovery program's message handler as the agent's own requests meet
// it: a plug-in object made from a test command line, a package manager
// that no request here may reach, and every message the handler sends
// recorded in place of the agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "app_data.h"
#include "core/logging/logger.h"
#include "log_capture.h"
#include "plugin-api/Plugin.h"

namespace agentrequesttest {

// The agent's requests never reach the package manager.
class UnreachableManager : public ywPluginManager::IAgentPluginManager {
public:
    result_t detectplugins(ywPluginManager::MessageTransaction&) override { return Fail(); }
    result_t evaluateapplicability(ywPluginManager::MessageTransaction&) override { return Fail(); }
    result_t installplugins(ywPluginManager::MessageTransaction&) override { return Fail(); }
    result_t reinstallplugins(ywPluginManager::MessageTransaction&) override { return Fail(); }
    result_t uninstallplugins(ywPluginManager::MessageTransaction&) override { return Fail(); }
    result_t upgradeplugin(ywPluginManager::MessageTransaction&) override { return Fail(); }
    result_t reboot(ywPluginManager::MessageTransaction&) override { return Fail(); }

private:
    static result_t Fail() {
        ADD_FAILURE() << "a package manager operation ran";
        return {};
    }
};

class RecordingHandler : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void SendMessage(zv::agent::MessagePtr message) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sent.push_back(std::move(message));
    }
    std::vector<zv::agent::MessagePtr> Sent() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sent;
    }

private:
    std::mutex m_lock;
    std::vector<zv::agent::MessagePtr> m_sent;
};

class AgentRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::ProcessAppData();
        ResetClient();
        ywCore::logger::destroy();
        const std::vector<std::string> args = {
            "/opt/test/Discovery", "ep=YWA" + std::to_string(::getpid()) + "d1",
            "id=" + kClientId,     "ipc=ipc_mq_v1",
            "loglevel=31",         "logtype=0"};
        std::vector<const char*> argv;
        for (const auto& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        m_plugin = std::make_unique<zv::agent::Plugin>(static_cast<int>(args.size()), argv.data());
        m_handler = std::make_unique<RecordingHandler>(*m_plugin, m_manager, nullptr);
        zvtest::StartLogCapture(0x1F);
    }
    void TearDown() override {
        m_handler.reset();
        m_plugin.reset();
        ResetClient();
        ywCore::logger::destroy();
    }
    static void ResetClient() {
        ZorvikAgentPluginClient::Communications::ResetForTests();
        ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
    }

    // A request as the agent delivers it.
    static zv::agent::MessagePtr Request(const std::string& type, const std::string& data,
                                         const std::string& timeout = "300") {
        ywAsyncRpcCommon::AgentMessage_t message;
        message.SetMessageType(type);
        message.SetMessageId(kRequestId);
        message.SetSourceEndpointId("server-device");
        message.SetTargetEndpointId("agent-device");
        message.SetSenderId("Portal");
        message.SetRecipientId("Discovery");
        message.SetTimeout(timeout);
        message.SetMessageData(data);
        return std::make_shared<zv::agent::Message>(static_cast<const void*>(&message));
    }
    // The same type as a response to another message.
    static zv::agent::MessagePtr Response(const std::string& type) {
        auto message = Request(type, "{}");
        message->GetAgentMessage().SetResponseTo("5e1f0c2a-9b7d-4c3e-8f6a-0a1b2c3d4e5f");
        return message;
    }

    // The one message sent, which must answer the request.
    zv::agent::MessagePtr OneAnswer() {
        const auto sent = m_handler->Sent();
        EXPECT_EQ(1u, sent.size());
        if (sent.size() != 1) return nullptr;
        EXPECT_EQ(kRequestId, sent[0]->GetResponseTo());
        return sent[0];
    }

    static constexpr const char* kRequestId = "1d2c3b4a-5f6e-4a8b-9c0d-112233445566";
    const std::string kClientId = "0b5e55ed-" + std::to_string(::getpid()) + "-4000-8000-00d1.YWWP";
    UnreachableManager m_manager;
    std::unique_ptr<zv::agent::Plugin> m_plugin;
    std::unique_ptr<RecordingHandler> m_handler;
};

}  // namespace agentrequesttest
