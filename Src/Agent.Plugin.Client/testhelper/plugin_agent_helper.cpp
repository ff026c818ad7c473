// The agent's side of a plug-in, for the two-process tests: the alive block
// "Global" + endpoint, the socket of the plug-in's device ID served into a
// server queue processor with a task manager, and the plug-in test program
// started as its child with the argument vector the agent gives a plug-in.
//
//   plugin_agent_helper <endpoint> <device ID> <plug-in program> [option...]
//
// Options, for the faults of an agent that answers badly:
//   drop=<n>         the first n pings get no reply;
//   late=<n>:<ms>    the first n pings (after the dropped ones) are
//                    answered "late" after ms milliseconds;
//   plugin:<arg>     arg is added to the plug-in's command line.
// Writes "ping <k> dropped", "ping <k> answered late" or "ping <k>
// answered" for the k-th ping it receives, and "connected" once the
// plug-in's first exchange arrived (waited for up to a minute). Commands on
// standard input, one per line: "ping" sends a "Ping_tm_" task to the
// plug-in and writes "pinged <code>" (0: answered). The helper ends when
// its standard input ends, leaving the plug-in running.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"

namespace {

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class AgentTaskManager : public ywAsyncRpcCommon::TaskManager {
public:
    explicit AgentTaskManager(ywAsyncRpcCommon::QueueProcessor* processor)
        : TaskManager(processor, nullptr) {
        AgentTaskManager::RegisterTaskHandlers();
    }
    ~AgentTaskManager() override { DetachEvents(); }
    void RegisterTaskHandlers() override { RegisterDefaultHandlers(); }
};

// Started before any thread: a plain fork and exec.
pid_t StartPlugin(const std::string& program, const std::string& endpoint,
                  const std::string& deviceId, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {program,         "ep=" + endpoint,  "id=" + deviceId,
                                     "ipc=ipc_mq_v1", "fipsmodulepath=", "fipscnf="};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(0);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: see the head of plugin_agent_helper.cpp\n", stderr);
        return 2;
    }
    const std::string endpoint = argv[1];
    const std::string deviceId = argv[2];
    int dropPings = 0;
    int latePings = 0;
    int lateMs = 0;
    std::vector<std::string> pluginArgs;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.rfind("drop=", 0) == 0) {
            dropPings = std::stoi(option.substr(5));
        } else if (option.rfind("late=", 0) == 0 && option.find(':') != std::string::npos) {
            latePings = std::stoi(option.substr(5));
            lateMs = std::stoi(option.substr(option.find(':') + 1));
        } else if (option.rfind("plugin:", 0) == 0) {
            pluginArgs.push_back(option.substr(7));
        } else {
            std::fputs(("unknown option " + option + "\n").c_str(), stderr);
            return 2;
        }
    }
    ywAsyncRpcCommon::AliveMutex alive;
    alive.Create("Global" + endpoint, {});
    ywAsyncRpcCommon::ServerQueueProcessorImpl queueProcessor{"AgentQP", 1, 4, 1000};
    AgentTaskManager taskManager(&queueProcessor);
    zvIPC::MqServerRegistration server(deviceId, "", 10, 524288);
    int pings = 0;
    server.pingHandler = [&](const zvIPC::MqPing::Input&) {
        const int k = ++pings;
        if (k <= dropPings) {
            Say("ping " + std::to_string(k) + " dropped");
            throw zvIPC::MqRequestRefused("dropped on command");
        }
        if (k <= dropPings + latePings) {
            std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
            Say("ping " + std::to_string(k) + " answered late");
            return zvIPC::MqPing::Results{"late"};
        }
        Say("ping " + std::to_string(k) + " answered");
        return zvIPC::MqPing::Results{"helper 1.0"};
    };
    server.exchangeHandler = [&](const zvIPC::MqExchange::Input& in) {
        ywAsyncRpcCommon::ExchangeBuffer_t reply;
        auto data = std::make_shared<ywAsyncRpcCommon::ServerExchangeData_t>(
            in.clientId, in.command, &reply.Get());
        if (!in.data.empty()) {
            data->GetInputData().Write(
                0, ywAsyncRpcCommon::byte_vector_t(in.data.begin(), in.data.end()));
        }
        queueProcessor.ProcessSyncCall(*data, nullptr);
        const auto bytes = reply.GetData();
        return zvIPC::MqExchange::Results{reply.GetCommand(), {bytes.begin(), bytes.end()}};
    };
    const pid_t plugin = StartPlugin(argv[3], endpoint, deviceId, pluginArgs);
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        server.Serve(zvIPC::MqTimeouts(boost::posix_time::milliseconds(50),
                                       boost::posix_time::seconds(300),
                                       [&] { return stop.load(); }));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!queueProcessor.IsClientConnected(deviceId) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Say(queueProcessor.IsClientConnected(deviceId) ? "connected" : "not connected");
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "ping") continue;
        auto callback = std::make_shared<ywAsyncRpcCommon::PingCallback>(&taskManager, deviceId);
        const auto task = taskManager.CreateSendTask(callback);
        const utf_string taskId = task->GetData().GetTaskId();
        taskManager.Send(
            taskId,
            ywAsyncRpcCommon::PropertyMapToData(ywAsyncRpcCommon::CPropertyMap(), true, "ping",
                                                ywAsyncRpcCommon::CPropertyMap(), false),
            ywAsyncRpcCommon::TaskManager::rtCreate);
        const DWORD waited = ywCore::WaitForSingleEvent(callback->GetTaskCompletedEvent(), 30000);
        taskManager.RemoveSendTask(taskId);
        Say("pinged " + std::to_string(waited == 0 ? callback->GetLastErrorCode() : -1));
    }
    stop = true;
    serving.join();
    queueProcessor.Stop(1000);
    (void)plugin;
    return 0;
}
