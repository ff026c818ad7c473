// The messages the agent delivers to the discovery program, handed to its
// message handler as the plug-in API hands them: the infrastructure
// messages, the package requests with their replies and the package
// manager's events, the transfer of package files and the answers to the
// handler's own messages. Left out are the agent's own requests, which run
// a script or the package tool or remove the agent ("AgentUpgrade",
// "UninstallAgent", "AgentRestart", "GetMachineInfo"). The package manager
// is a stand-in that reports every event of its operation and answers with
// the request's JSON (or refuses text that is none); the handler's sends go
// nowhere, and those that wait for the agent are answered at once.
//
// One record a line, its fields split by tabs: the message type, the
// message data, "ResponseTo" (a response when set), the status of the
// message and of the answers to the handler's messages ("ValidResponse"
// when empty), "MessageId", "_origin_channel" and "SenderId". A message
// the handler sends has JSON data or none.
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/text/rjson.h"
#include "core/threading/ResetEvents.h"
#include "fuzz_support.h"
#include "plugin-api/Plugin.h"

namespace {

using ywPluginManager::IAgentPluginManager;
using ywPluginManager::MessageTransaction;
using zv::agent::MessagePtr;
using zvfuzz::Require;

constexpr std::size_t kMostRecords = 32;
const std::set<std::string> kLeftOut = {"AgentUpgrade", "UninstallAgent", "AgentRestart",
                                        "GetMachineInfo"};
// The handler's messages that wait for the agent's answer.
const std::set<std::string> kAwaited = {"PluginsInstallationComplete", "infraPing", "KillPlugin",
                                        "ShutdownAllPlugins"};

// Reports each event an operation of its kind reports, with the request's
// text where the real manager puts a package's id, and answers with the
// request's JSON.
class StandInManager final : public IAgentPluginManager {
public:
    result_t detectplugins(MessageTransaction& t) override { return Reply(t); }
    result_t evaluateapplicability(MessageTransaction& t) override { return Reply(t); }
    result_t installplugins(MessageTransaction& t) override { return Install(t); }
    result_t reinstallplugins(MessageTransaction& t) override { return Install(t); }
    result_t upgradeplugin(MessageTransaction& t) override { return Install(t); }
    result_t uninstallplugins(MessageTransaction& t) override {
        t.listener->TerminatePlugin(t.requestJson, t.msgId);
        t.listener->UninstallComplete(t.msgId, t.msgId, t.requestJson);
        return Reply(t);
    }
    result_t reboot(MessageTransaction& t) override {
        t.listener->RebootRequested(t.msgId);
        return Reply(t);
    }

private:
    static result_t Reply(MessageTransaction& t) {
        try {
            zv::rjson::parse(t.requestJson);
        } catch (const std::exception&) {
            throw ywException(22, "Invalid request format");
        }
        return {t.requestJson, true};
    }
    static result_t Install(MessageTransaction& t) {
        t.listener->InstallationStarted(t.msgId, t.msgId);
        t.responded = true;
        t.listener->TerminatePlugin(t.requestJson, t.msgId);
        t.listener->InstallationCompleteNotifyAgent(t.msgId);
        t.listener->PingPlugin(t.requestJson, t.msgId);
        const result_t result = Reply(t);
        t.listener->InstallationComplete(t.msgId, t.msgId, result.replyJson);
        return result;
    }
};

// The handler whose sends go nowhere: each is checked, and those that wait
// for the agent's answer get it through `answer`.
class Handler final : public MessageHandler {
public:
    using MessageHandler::MessageHandler;

    void SendMessage(MessagePtr message) const override {
        Require(++sends < 1000);
        const std::string data = message->GetMessageData();
        if (!data.empty()) {
            try {
                zv::rjson::parse(data);
            } catch (const std::exception&) {
                Require(false);
            }
        }
        if (message->IsResponse() || kAwaited.count(message->GetMessageType()) == 0) return;
        ywAsyncRpcCommon::AgentMessage_t reply;
        reply.SetMessageType(message->GetMessageType());
        reply.SetMessageId("answer-" + message->GetMessageId());
        reply.SetResponseTo(message->GetMessageId());
        reply.SetResponseStatus(answerStatus);
        reply.SetSenderId(message->GetRecipientId());
        reply.SetRecipientId("Discovery");
        answer(std::make_shared<zv::agent::Message>(static_cast<const void*>(&reply)));
    }

    std::function<void(MessagePtr)> answer;
    std::string answerStatus;
    // The sends of the record being handled.
    mutable std::size_t sends = 0;
};

struct Discovery {
    Discovery() : appData("zvfuzz-discovery") {
        ::setenv(zv::directories::kAppDataEnvironmentVariable, appData.path().c_str(), 1);
        boost::filesystem::create_directories(appData / "tmp");
        const std::string endpoint = "ep=YWA" + std::to_string(::getpid()) + "fz";
        const char* const argv[] = {
            "/opt/zvfuzz/Discovery", endpoint.c_str(), "id=Discovery", "ipc=ipc_mq_v1",
            "loglevel=31",           "logtype=0",      nullptr};
        plugin = std::make_unique<zv::agent::Plugin>(6, argv);
        handler = std::make_unique<Handler>(*plugin, manager, shutdown.GetHandle());
        handler->answer = [this](MessagePtr reply) { handler->ProcessMessage(std::move(reply)); };
    }

    zvfuzz::ScratchFolder appData;
    StandInManager manager;
    // Set: a wait for an answer that did not come ends at once.
    ywCore::manualresetevent shutdown{true};
    std::unique_ptr<zv::agent::Plugin> plugin;
    std::unique_ptr<Handler> handler;
};

MessagePtr Incoming(const zvfuzz::Record& record) {
    using zvfuzz::Field;
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageType(Field(record, 0));
    if (!Field(record, 1).empty()) message.SetMessageData(Field(record, 1));
    if (!Field(record, 2).empty()) message.SetResponseTo(Field(record, 2));
    if (!Field(record, 3).empty()) message.SetResponseStatus(Field(record, 3));
    message.SetMessageId(Field(record, 4).empty() ? "5a1c0e3d-2b4f-4c6e-8a9b-0c1d2e3f4a5b"
                                                  : Field(record, 4));
    if (!Field(record, 5).empty()) message.Set("_origin_channel", Field(record, 5));
    message.SetSenderId(Field(record, 6).empty() ? "Portal" : Field(record, 6));
    message.SetSourceEndpointId("server-device");
    message.SetTargetEndpointId("agent-device");
    message.SetRecipientId("Discovery");
    message.SetTimeout("300");
    auto incoming = std::make_shared<zv::agent::Message>(static_cast<const void*>(&message));
    // Files come only with what the agent attaches, never from the text.
    Require(incoming->GetFiles().empty());
    return incoming;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Discovery discovery;
    const auto records = zvfuzz::Records(data, size);
    for (std::size_t i = 0; i < records.size() && i < kMostRecords; ++i) {
        if (kLeftOut.count(zvfuzz::Field(records[i], 0)) != 0) continue;
        const std::string& status = zvfuzz::Field(records[i], 3);
        discovery.handler->answerStatus = status.empty() ? "ValidResponse" : status;
        discovery.handler->sends = 0;
        try {
            discovery.handler->ProcessMessage(Incoming(records[i]));
        } catch (...) {
            // The plug-in API logs whatever a handler throws and goes on.
        }
    }
    return 0;
}
