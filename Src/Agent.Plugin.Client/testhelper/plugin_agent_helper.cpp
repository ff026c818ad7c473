// The agent's side of a plug-in, for the two-process tests: the alive block
// "Global" + endpoint, the socket of the plug-in's device ID served into a
// server queue processor with a task manager, and the plug-in test program
// started as its child with the argument vector the agent gives a plug-in.
//
//   plugin_agent_helper <endpoint> <device ID> <plug-in program> [option...]
//
// Options, for the faults of an agent that answers badly, in the order the
// pings meet them:
//   drop=<n>                 the first n pings get no reply;
//   cut=<n>                  the next n pings get a reply cut to 7 bytes;
//   late=<n>:<ms>            the next n pings are answered "late" after ms
//                            milliseconds;
//   late-exchange=<n>:<ms>   the first n exchanges are answered after ms
//                            milliseconds;
//   plugin:<arg>             arg is added to the plug-in's command line.
// Writes "connection <c>" when a request arrives over a connection other
// than the one before, "ping <k> dropped", "ping <k> cut", "ping <k>
// answered late" or "ping <k> answered" for the k-th ping, "exchange <k>
// answered late" for a delayed exchange, and "connected" once the plug-in's
// first exchange arrived (waited for up to a minute). Commands on
// standard input, one per line: "ping" sends a "Ping_tm_" task to the
// plug-in and writes "pinged <code>" (0: answered). The helper ends when
// its standard input ends, leaving the plug-in running.
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "ping_task.h"

namespace {

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

using AgentTaskManager = zvtest::AgentSideTaskManager;

// A count and a delay: "<n>:<ms>".
bool ParseCountAndDelay(const std::string& text, int& count, int& delayMs) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    count = std::stoi(text.substr(0, colon));
    delayMs = std::stoi(text.substr(colon + 1));
    return true;
}

// Tells which connection a request came over: a socket's inode is its own
// for as long as it is open, unlike its descriptor number, which a new
// connection may take over.
class ConnectionTracker {
public:
    void Saw(int fd) {
        struct stat info = {};
        if (::fstat(fd, &info) != 0 || info.st_ino == m_inode) return;
        m_inode = info.st_ino;
        Say("connection " + std::to_string(++m_count));
    }

private:
    ino_t m_inode = 0;
    int m_count = 0;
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
    int cutPings = 0;
    int latePings = 0;
    int latePingMs = 0;
    int lateExchanges = 0;
    int lateExchangeMs = 0;
    std::vector<std::string> pluginArgs;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        bool known = true;
        if (option.rfind("drop=", 0) == 0) {
            dropPings = std::stoi(option.substr(5));
        } else if (option.rfind("cut=", 0) == 0) {
            cutPings = std::stoi(option.substr(4));
        } else if (option.rfind("late=", 0) == 0) {
            known = ParseCountAndDelay(option.substr(5), latePings, latePingMs);
        } else if (option.rfind("late-exchange=", 0) == 0) {
            known = ParseCountAndDelay(option.substr(14), lateExchanges, lateExchangeMs);
        } else if (option.rfind("plugin:", 0) == 0) {
            pluginArgs.push_back(option.substr(7));
        } else {
            known = false;
        }
        if (!known) {
            std::fputs(("unknown option " + option + "\n").c_str(), stderr);
            return 2;
        }
    }
    ywAsyncRpcCommon::AliveMutex alive;
    alive.Create("Global" + endpoint, {});
    ywAsyncRpcCommon::ServerQueueProcessorImpl queueProcessor{"AgentQP", 1, 4, 1000};
    AgentTaskManager taskManager(&queueProcessor);
    zvIPC::MqServerRegistration server(deviceId, "", 10, 524288);
    // The handlers run on the serving thread, where the connection of the
    // request is the server's current one.
    ConnectionTracker connections;
    int pings = 0;
    server.pingHandler = [&](const zvIPC::MqPing::Input&) {
        connections.Saw(server.Stream().ConnectionFd());
        const int k = ++pings;
        if (k <= dropPings) {
            Say("ping " + std::to_string(k) + " dropped");
            throw zvIPC::MqRequestRefused("dropped on command");
        }
        if (k <= dropPings + cutPings) {
            // The length word and 7 bytes: less than the size word of the
            // reply's text.
            const unsigned char cut[4 + 7] = {7, 0, 0, 0};
            const ssize_t sent =
                ::send(server.Stream().ConnectionFd(), cut, sizeof cut, MSG_NOSIGNAL);
            Say("ping " + std::to_string(k) + (sent == sizeof cut ? " cut" : " cut, not sent"));
            throw zvIPC::MqRequestRefused("cut on command");
        }
        if (k <= dropPings + cutPings + latePings) {
            std::this_thread::sleep_for(std::chrono::milliseconds(latePingMs));
            Say("ping " + std::to_string(k) + " answered late");
            return zvIPC::MqPing::Results{"late"};
        }
        Say("ping " + std::to_string(k) + " answered");
        return zvIPC::MqPing::Results{"helper 1.0"};
    };
    int exchanges = 0;
    server.exchangeHandler = [&](const zvIPC::MqExchange::Input& in) {
        connections.Saw(server.Stream().ConnectionFd());
        const int k = ++exchanges;
        ywAsyncRpcCommon::ExchangeBuffer_t reply;
        auto data = std::make_shared<ywAsyncRpcCommon::ServerExchangeData_t>(
            in.clientId, in.command, &reply.Get());
        if (!in.data.empty()) {
            data->GetInputData().Write(
                0, ywAsyncRpcCommon::byte_vector_t(in.data.begin(), in.data.end()));
        }
        queueProcessor.ProcessSyncCall(*data, nullptr);
        if (k <= lateExchanges) {
            std::this_thread::sleep_for(std::chrono::milliseconds(lateExchangeMs));
            Say("exchange " + std::to_string(k) + " answered late");
        }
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
        Say("pinged " + std::to_string(zvtest::PingTask(taskManager, deviceId, 30000)));
    }
    stop = true;
    serving.join();
    queueProcessor.Stop(1000);
    (void)plugin;
    return 0;
}
