#pragma once
// The discovery handler under test: a plug-in object made from a command
// line of the test's own, a package manager that runs the test's script (or,
// for the agent's own requests, must not be asked at all), and the handler's
// sends recorded (and answered, where a test says how) in place of the
// agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "app_data.h"
#include "core/logging/logger.h"
#include "core/text/rjson.h"
#include "core/threading/ResetEvents.h"
#include "log_capture.h"
#include "netsys/ProcessRegistry.h"
#include "plugin-api/Plugin.h"
#include "temp_folder.h"

namespace discoverytest {

using ywAsyncRpcCommon::AgentMessage_t;
using ywPluginManager::IAgentPluginManager;
using ywPluginManager::MessageTransaction;
using zv::agent::MessagePtr;

// A package manager whose every operation records its name and runs the
// script; without a script it succeeds with the reply "{}".
class ScriptedManager final : public IAgentPluginManager {
public:
    using Script = std::function<result_t(const std::string& operation, MessageTransaction&)>;

    result_t detectplugins(MessageTransaction& t) override { return Run("detectplugins", t); }
    result_t evaluateapplicability(MessageTransaction& t) override {
        return Run("evaluateapplicability", t);
    }
    result_t installplugins(MessageTransaction& t) override { return Run("installplugins", t); }
    result_t reinstallplugins(MessageTransaction& t) override { return Run("reinstallplugins", t); }
    result_t uninstallplugins(MessageTransaction& t) override { return Run("uninstallplugins", t); }
    result_t upgradeplugin(MessageTransaction& t) override { return Run("upgradeplugin", t); }
    result_t reboot(MessageTransaction& t) override { return Run("reboot", t); }

    // Every operation from now on fails the test.
    void Forbid() {
        script = [](const std::string& operation, MessageTransaction&) -> result_t {
            ADD_FAILURE() << "the package manager was asked: " << operation;
            return {};
        };
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    // The transactions as they were handed over, in call order.
    std::vector<MessageTransaction> Transactions() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_transactions;
    }

    Script script;

private:
    result_t Run(const std::string& operation, MessageTransaction& transaction) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_calls.push_back(operation);
            m_transactions.push_back(transaction);
        }
        if (script) return script(operation, transaction);
        return {"{}", true};
    }

    std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::vector<MessageTransaction> m_transactions;
};

// The handler whose sends are recorded; `answer`, when set, sees each sent
// message right after it was recorded (to answer it as the agent would).
class RecordingHandler final : public MessageHandler {
public:
    using MessageHandler::MessageHandler;

    void SendMessage(MessagePtr message) const override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_sent.push_back(message);
        }
        if (answer) answer(message);
    }
    std::vector<MessagePtr> Sent() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sent;
    }
    void ClearSent() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sent.clear();
    }

    std::function<void(const MessagePtr&)> answer;

private:
    mutable std::mutex m_lock;
    mutable std::vector<MessagePtr> m_sent;
};

class HandlerTest : public ::testing::Test {
protected:
    static constexpr const char* kRequestId = "5a1c0e3d-2b4f-4c6e-8a9b-0c1d2e3f4a5b";

    void SetUp() override {
        zvtest::ProcessAppData();
        ResetAll();
        ywCore::logger::destroy();
        const std::vector<std::string> args = {"/opt/test/Discovery", "ep=" + agentEndpoint,
                                               "id=Discovery",        "ipc=ipc_mq_v1",
                                               "loglevel=31",         "logtype=0"};
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        plugin = std::make_unique<zv::agent::Plugin>(static_cast<int>(args.size()), argv.data());
        zvtest::StartLogCapture(ywCore::logger::verbose);
        handler = std::make_unique<RecordingHandler>(*plugin, manager, shutdown.GetHandle());
    }
    void TearDown() override {
        handler.reset();
        plugin.reset();
        ResetAll();
        // The registry's monitor logs the end of each child a test ran, also
        // after the test has seen it end: it is joined before the logger goes.
        ywnetsys::ProcessRegistry::destroy();
        ywCore::logger::destroy();
    }
    static void ResetAll() {
        ZorvikAgentPluginClient::Communications::ResetForTests();
        ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
    }

    // A message as the agent delivers it to the plug-in, from the server's
    // "Portal" unless the properties say otherwise; empty data is left out.
    static MessagePtr Incoming(const std::string& type, const std::string& id,
                               const std::string& data = "",
                               const std::map<std::string, std::string>& properties = {}) {
        AgentMessage_t message;
        message.SetMessageType(type);
        message.SetMessageId(id);
        message.SetSourceEndpointId("server-device");
        message.SetTargetEndpointId("agent-device");
        message.SetSenderId("Portal");
        message.SetRecipientId("Discovery");
        message.SetTimeout("300");
        if (!data.empty()) message.SetMessageData(data);
        for (const auto& p : properties) message.Set(p.first, p.second);
        return std::make_shared<zv::agent::Message>(static_cast<const void*>(&message));
    }
    // The agent's answer to a message the handler sent.
    static MessagePtr AnswerTo(const MessagePtr& sent, const std::string& status = "",
                               const std::string& data = "") {
        std::map<std::string, std::string> properties{{"ResponseTo", sent->GetMessageId()}};
        if (!status.empty()) properties["ResponseStatus"] = status;
        return Incoming(sent->GetMessageType(), "answer-" + sent->GetMessageId(), data, properties);
    }
    static std::string Property(const MessagePtr& message, const std::string& key) {
        return message->GetAgentMessage().GetValue(key);
    }
    // The member texts of a JSON object reply.
    static std::map<std::string, std::string> Members(const std::string& json) {
        const auto members = zv::rjson::parse(json).to_map();
        return {members.begin(), members.end()};
    }

    // A request with the fixture's message id from `requestSender`.
    MessagePtr Request(const std::string& type, const std::string& data,
                       std::map<std::string, std::string> properties = {}) const {
        properties.emplace("SenderId", requestSender);
        return Incoming(type, kRequestId, data, properties);
    }
    // The same type as a response to another message.
    MessagePtr Response(const std::string& type) const {
        return Request(type, "{}", {{"ResponseTo", "5e1f0c2a-9b7d-4c3e-8f6a-0a1b2c3d4e5f"}});
    }
    // The one message sent, which must answer the request.
    MessagePtr OneAnswer() {
        const auto sent = handler->Sent();
        EXPECT_EQ(1u, sent.size());
        if (sent.size() != 1) return nullptr;
        EXPECT_EQ(kRequestId, sent[0]->GetResponseTo());
        EXPECT_EQ(requestSender, sent[0]->GetRecipientId());
        return sent[0];
    }
    // The data of the one answer sent since the last call.
    std::string TakeAnswer() {
        const auto answer = OneAnswer();
        handler->ClearSent();
        return answer ? answer->GetMessageData() : std::string();
    }

    std::string requestSender = "Portal";
    const std::string agentEndpoint = "YWA" + std::to_string(::getpid()) + "cd34";
    ScriptedManager manager;
    ywCore::manualresetevent shutdown;
    std::unique_ptr<zv::agent::Plugin> plugin;
    std::unique_ptr<RecordingHandler> handler;
};

// The agent's own requests: they never reach the package manager.
class AgentRequestTest : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        manager.Forbid();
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

    zvtest::TempFolder folder{"discovery-request"};
};

}  // namespace discoverytest
