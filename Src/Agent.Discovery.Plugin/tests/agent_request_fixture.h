#pragma once
// The handler of the agent's own requests under test: a program object made
// from a command line of the test's own, a package manager that is never
// asked, the registration the agent sends at the program's start, and every
// message the handler sends recorded in place of the agent.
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
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "app_data.h"
#include "core/threading/ResetEvents.h"
#include "log_capture.h"
#include "plugin-api/Plugin.h"
#include "temp_folder.h"

namespace agentcontroltest {

// The agent's own requests never reach the package manager.
class UnusedPackageManager final : public ywPluginManager::IAgentPluginManager {
public:
    result_t detectplugins(ywPluginManager::MessageTransaction&) override { return Unused(); }
    result_t evaluateapplicability(ywPluginManager::MessageTransaction&) override {
        return Unused();
    }
    result_t installplugins(ywPluginManager::MessageTransaction&) override { return Unused(); }
    result_t reinstallplugins(ywPluginManager::MessageTransaction&) override { return Unused(); }
    result_t uninstallplugins(ywPluginManager::MessageTransaction&) override { return Unused(); }
    result_t upgradeplugin(ywPluginManager::MessageTransaction&) override { return Unused(); }
    result_t reboot(ywPluginManager::MessageTransaction&) override { return Unused(); }

private:
    static result_t Unused() {
        ADD_FAILURE() << "the package manager was asked";
        return {};
    }
};

class RecordingHandler final : public MessageHandler {
public:
    using MessageHandler::MessageHandler;
    void SendMessage(zv::agent::MessagePtr message) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sent.push_back(message);
    }
    std::vector<zv::agent::MessagePtr> Sent() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sent;
    }
    void ClearSent() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sent.clear();
    }

private:
    std::mutex m_lock;
    std::vector<zv::agent::MessagePtr> m_sent;
};

class AgentRequestTest : public ::testing::Test {
protected:
    static constexpr const char* kRequestId = "5a1c0e3d-2b4f-4c6e-8a9b-0c1d2e3f4a5b";

    void SetUp() override {
        zvtest::ProcessAppData();
        ResetClient();
        const std::string pid = std::to_string(::getpid());
        const std::vector<std::string> args{"/opt/test/Discovery",
                                            "ep=YWA" + pid + "ab12",
                                            "id=0b5e55ed-" + pid + "-4000-8000-0000000000d1.YWWP",
                                            "ipc=ipc_mq_v1",
                                            "loglevel=31",
                                            "logtype=0"};
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        plugin = std::make_unique<zv::agent::Plugin>(static_cast<int>(args.size()), argv.data());
        handler = std::make_unique<RecordingHandler>(*plugin, manager, shutdown.GetHandle());
        zvtest::StartLogCapture(0x1F);
    }
    void TearDown() override {
        handler.reset();
        plugin.reset();
        ResetClient();
        ywCore::logger::destroy();
    }
    static void ResetClient() {
        ZorvikAgentPluginClient::Communications::ResetForTests();
        ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
    }

    // The properties the agent registers this program with.
    static void Register(const std::string& agentPath, const std::string& staging) {
        ywAsyncRpcCommon::CPropertyMap registration;
        registration.Set("_pluginId", "Discovery");
        registration.Set("_agent_deviceID", "agent-device");
        registration.Set("_agent_path", agentPath);
        registration.Set("_dir_staging", staging);
        ZorvikAgentPluginClientImpl::TaskExecuter::instance()->SetupRegistrationInfo(registration);
    }

    // A request as the agent delivers it; an empty channel leaves the
    // property out.
    static zv::agent::MessagePtr Request(const std::string& type, const std::string& data,
                                         const std::string& channel = "") {
        ywAsyncRpcCommon::AgentMessage_t message;
        message.SetMessageType(type);
        message.SetMessageId(kRequestId);
        message.SetSourceEndpointId("server-device");
        message.SetTargetEndpointId("agent-device");
        message.SetSenderId("AgentService");
        message.SetRecipientId("Discovery");
        message.SetTimeout("300");
        if (!data.empty()) message.SetMessageData(data);
        if (!channel.empty()) message.Set("_origin_channel", channel);
        return std::make_shared<zv::agent::Message>(static_cast<const void*>(&message));
    }

    // The data of the one answer sent since the last call, which must
    // answer the request.
    std::string TakeAnswer() {
        const auto sent = handler->Sent();
        handler->ClearSent();
        if (sent.size() != 1) {
            ADD_FAILURE() << sent.size() << " messages sent, one answer expected";
            return {};
        }
        EXPECT_EQ(kRequestId, sent[0]->GetResponseTo());
        EXPECT_EQ("AgentService", sent[0]->GetRecipientId());
        return sent[0]->GetMessageData();
    }

    zvtest::TempFolder folder{"discovery-request"};
    UnusedPackageManager manager;
    ywCore::manualresetevent shutdown{false};
    std::unique_ptr<zv::agent::Plugin> plugin;
    std::unique_ptr<RecordingHandler> handler;
};

}  // namespace agentcontroltest
