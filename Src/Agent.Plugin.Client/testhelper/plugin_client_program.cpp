// The plug-in test program: starts the plug-in's channel from its command
// line as a plug-in program does, waits for its end and stops it.
//
//   plugin_client_program ep=<agent endpoint> id=<device ID> ipc=<protocol>
//                         [fipsmodulepath=...] [fipscnf=...] [record=<file>]
//                         [longtimeout_ms=<ms>] [messages=<file>] [early=<n>]
//
// Writes "started" once the channel is set up (or "failed: " and the
// error), "wait <code>" when the wait ends and "stopped" at the end. With
// record, appends "connected <device ID> to <server ID>" to the file once
// the agent has answered the loop's ping, or "failed: " and the error.
// With longtimeout_ms, every request gives up on its reply after that time
// in place of the product's minutes, so tests of unanswered requests end.
// With messages, appends one JSON object per line for every message the
// callbacks get: {"via":"received" or "failed","MessageId","MessageType",
// "MessageData","SenderId","RecipientId","Timeout","ResponseTo",
// "files":[names]}, and
// {"via":"returned","MessageType"} once the callback of a received message
// returns. Two received types act: "SendBack" sends the requests its data
// asks for ({"count":n,"timeout":t,"files":[paths],"after":path}: n
// requests of type "Probe" with that "Timeout" carrying those files, once
// the file "after" names exists), "Hold" keeps its callback until the file
// named by its data exists (10 s at most for either). With
// early, n "Probe" requests are sent right after the start.
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/SyncClientQueueProcessor.h"
#include "Agent.Plugin.Client/SyncRpcClientWork.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "core/settings/CommandLineArgs.h"
#include "core/text/rjson.h"
#include "core/threading/ProcessSettings.h"

namespace {

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void Record(const std::string& file, const std::string& line) {
    if (file.empty()) return;
    std::ofstream out(file, std::ios::app);
    out << line << "\n";
}

// Records the first exchange with the agent as it begins: the loop puts
// the agent's server ID into the client cache only after a ping the agent
// answered. Written at once, since the agent may end the program soon after.
class ConnectionRecorder : public ywAsyncRpcCommon::IQueueProcessorEvent {
public:
    ConnectionRecorder(std::string file, std::string deviceId)
        : m_file(std::move(file)), m_deviceId(std::move(deviceId)) {}
    void OnSendComplete(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                        const ywAsyncRpcCommon::SessionResult_t&) override {}
    void OnReceiveComplete(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                           const ywAsyncRpcCommon::SessionResult_t&) override {}
    void OnClientDisconnect(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                            const ywAsyncRpcCommon::ClientInfo_t&) override {}
    void OnClientConnect(ywAsyncRpcCommon::QueueProcessor&, const utf_string& serverId,
                         const ywAsyncRpcCommon::ClientInfo_t&) override {
        Record(m_file, "connected " + m_deviceId + " to " + serverId);
    }
    void OnWakeup(ywAsyncRpcCommon::QueueProcessor&, DWORD,
                  ywCore::IEasyThread::counter_t) override {}

private:
    const std::string m_file;
    const std::string m_deviceId;
};

std::mutex g_recordLock;

void RecordMessage(const std::string& file, const char* via,
                   const ywAsyncRpcCommon::AgentMessage_t& message) {
    if (file.empty()) return;
    std::vector<std::string> files;
    for (const auto& data : message.GetFiles()) files.push_back(data ? data->GetName() : "");
    zv::rjson line = zv::rjson::object();
    line.add("via", via);
    for (const char* key : {"MessageId", "MessageType", "MessageData", "SenderId", "RecipientId",
                            "Timeout", "ResponseTo"}) {
        line.add(key, message.GetValue(key));
    }
    line.add("files", files);
    std::lock_guard<std::mutex> lock(g_recordLock);
    Record(file, line.write());
}

void SendProbes(int count, const std::string& timeout, const std::vector<std::string>& paths) {
    for (int i = 0; i < count; ++i) {
        ywAsyncRpcCommon::AgentMessage_t message;
        message.SetMessageType("Probe");
        message.SetTimeout(timeout);
        message.SetRecipientId("AgentService");
        for (const auto& path : paths) {
            auto data = std::make_shared<ywAsyncRpcCommon::CFileData>(
                path, ywAsyncRpcCommon::CFileData::OpenExisting, 0, 1);
            data->SetName(boost::filesystem::path(path).filename().string());
            message.GetFiles().push_back(data);
        }
        ZorvikAgentPluginClient::Communications::instance()->SendMessage(message, 2147483647);
    }
}

// Waits up to 10 s for the test to make the file.
void WaitForFile(const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!boost::filesystem::exists(path) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ActOn(const ywAsyncRpcCommon::AgentMessage_t& message) {
    const std::string type = message.GetMessageType();
    if (type == "SendBack") {
        const auto data = zv::rjson::parse(message.GetMessageData());
        if (data.has("after")) WaitForFile(data.at("after").to_string());
        SendProbes(data.at("count").to_int32(), data.at("timeout").to_string(),
                   data.has("files") ? data.at("files").to_vector() : std::vector<std::string>());
    } else if (type == "Hold") {
        WaitForFile(message.GetMessageData());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ywCore::CommandLineArgs args(argc, argv);
    ywCore::ywProcessSettings::instance()->SetStartupInfo(args);
    ZorvikAgentPluginClientImpl::TaskExecuter::instance()->SetupFipsPaths(args);
    const std::string longTimeout = args.GetString("longtimeout_ms");
    if (!longTimeout.empty()) {
        ZorvikAgentPluginClientImpl::SyncRpcClientWork::SetLongTimeoutForTests(
            std::stol(longTimeout));
    }
    auto& communications = *ZorvikAgentPluginClient::Communications::instance();
    const std::string record = args.GetString("record");
    if (!record.empty()) {
        ZorvikAgentPluginClientImpl::SyncClientQueueProcessor::instance()->AddEvent(
            std::make_shared<ConnectionRecorder>(record, args.GetString("id")));
    }
    const std::string messages = args.GetString("messages");
    try {
        communications.Start(
            args.GetString("ep"), args.GetString("id"), args.GetString("ipc"),
            [messages](const ywAsyncRpcCommon::AgentMessage_t& message) {
                RecordMessage(messages, "received", message);
                ActOn(message);
                zv::rjson line = zv::rjson::object();
                line.add("via", "returned").add("MessageType", message.GetMessageType());
                std::lock_guard<std::mutex> lock(g_recordLock);
                Record(messages, line.write());
            },
            [messages](const ywAsyncRpcCommon::AgentMessage_t& message) {
                RecordMessage(messages, "failed", message);
            });
    } catch (const std::exception& e) {
        Say(std::string("failed: ") + e.what());
        Record(record, std::string("failed: ") + e.what());
        return 1;
    }
    Say("started");
    const std::string early = args.GetString("early");
    if (!early.empty()) SendProbes(std::stoi(early), "", {});
    const DWORD code = communications.Wait();
    Say("wait " + std::to_string(code));
    communications.Stop();
    Say("stopped");
    return 0;
}
