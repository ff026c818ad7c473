// The plug-in test program: starts the plug-in's channel from its command
// line as a plug-in program does, waits for its end and stops it.
//
//   plugin_client_program ep=<agent endpoint> id=<device ID> ipc=<protocol>
//                         [fipsmodulepath=...] [fipscnf=...] [record=<file>]
//                         [longtimeout_ms=<ms>]
//
// Writes "started" once the channel is set up (or "failed: " and the
// error), "wait <code>" when the wait ends and "stopped" at the end. With
// record, appends "connected <device ID> to <server ID>" to the file once
// the agent has answered the loop's ping, or "failed: " and the error.
// With longtimeout_ms, every request gives up on its reply after that time
// in place of the product's minutes, so tests of unanswered requests end.
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/SyncClientQueueProcessor.h"
#include "Agent.Plugin.Client/SyncRpcClientWork.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "core/settings/CommandLineArgs.h"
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
    try {
        communications.Start(args.GetString("ep"), args.GetString("id"), args.GetString("ipc"),
                             nullptr, nullptr);
    } catch (const std::exception& e) {
        Say(std::string("failed: ") + e.what());
        Record(record, std::string("failed: ") + e.what());
        return 1;
    }
    Say("started");
    const DWORD code = communications.Wait();
    Say("wait " + std::to_string(code));
    communications.Stop();
    Say("stopped");
    return 0;
}
