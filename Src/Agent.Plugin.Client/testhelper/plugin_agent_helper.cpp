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
// first exchange arrived (waited for up to a minute).
//
// Commands on standard input, one per line; a <map> is "key=value" pairs
// separated by ";" (an empty value is kept):
//   ping                      a "Ping_tm_" task; writes "pinged <code>"
//                             (0: answered);
//   register <map>            a "wph_Register" task with the map as data;
//   shutdown <map>            a "wph_Shutdown" task with the map as data;
//   shutdown-unreadable       a "wph_Shutdown" task whose data is no map;
//   shutdown-untasked <map>   the "wph_Shutdown" data outside any task, so
//                             the plug-in holds no task for it;
//   message <map>             a "wph_Agent2PluginHandler" task whose
//                             "TaskProperties" hold the map (files are named
//                             in it by "_file_names", "_file_names1", ...);
//   message-lower <map>       the same with the data object named
//                             "taskproperties";
//   cancel                    a "Cancel" command for the last task sent;
//   last                      writes "last answered" or "last open" for the
//                             last task sent.
// Each task command writes, once its answer came (within 10 s),
// "<command> answered [<data name>] code [<code>] error [<text>]", or
// "<command> unanswered"; "cancel" and "message..." tasks are not waited
// for when the line ends with " nowait".
//   stall / unstall           exchanges are refused from now on / served
//                             again, as of an agent that cannot be reached;
//                             writes "stalled" / "unstalled".
// Every "ah_Plugin2AgentHandler" task the plug-in sends is written, once its
// last data object is in, as "p2a <MessageType> <MessageId> <data names in
// arrival order, comma-separated>", and answered "endtask".
// The helper ends when its standard input ends, leaving the plug-in running.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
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
#include "AsyncRpcCommon/tasks/WorkBaseTaskHandler.h"
#include "agent_exchange.h"
#include "ping_task.h"

namespace {

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The plug-in's sends: the data names of each task in arrival order, its
// message read from "TaskProperties", one line once its last object is in.
class PluginSendHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;
    bool OnReceived(ywAsyncRpcCommon::ReceivedTaskData& /*task*/, const utf_string& deviceId,
                    const ywAsyncRpcCommon::SessionResult_t& result) override {
        const auto data = result.GetEntry() ? result.GetEntry()->GetData() : nullptr;
        if (!data) return true;
        m_names += (m_names.empty() ? "" : ",") + data->GetName();
        if (boost::algorithm::iequals(data->GetName(), "TaskProperties")) {
            ywAsyncRpcCommon::DataToPropertyMap(data, m_message);
        }
        if (data->GetProperties().GetBool(ywAsyncRpcCommon::kAllSentProperty, false)) {
            Say("p2a " + m_message.GetValue("MessageType") + " " + m_message.GetValue("MessageId") +
                " " + m_names);
            m_taskManager->SendTaskResultProperties(deviceId, m_taskId,
                                                    ywAsyncRpcCommon::CPropertyMap(), true,
                                                    "endtask", ywAsyncRpcCommon::CPropertyMap());
        }
        return true;
    }

private:
    std::string m_names;
    ywAsyncRpcCommon::CPropertyMap m_message;
};

class AgentTaskManager : public ywAsyncRpcCommon::TaskManager {
public:
    explicit AgentTaskManager(ywAsyncRpcCommon::QueueProcessor* processor)
        : TaskManager(processor, nullptr) {
        AgentTaskManager::RegisterTaskHandlers();
    }
    ~AgentTaskManager() override { DetachEvents(); }
    void RegisterTaskHandlers() override {
        RegisterDefaultHandlers();
        AddTaskHandler("ah_Plugin2AgentHandler", &Make);
    }

private:
    static ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t Make(
        ywAsyncRpcCommon::TaskManager* manager, const utf_string& deviceId,
        const utf_string& taskId) {
        return std::make_shared<PluginSendHandler>(manager, deviceId, taskId);
    }
};

// Keeps the plug-in's answer to a task: its data name and error entries.
class AnswerCallback : public ywAsyncRpcCommon::SimpleCallbackBase {
public:
    using SimpleCallbackBase::SimpleCallbackBase;
    bool OnReceived(ywAsyncRpcCommon::SendTaskData& data, const utf_string& deviceId,
                    const ywAsyncRpcCommon::SessionResult_t& result, bool taskCompleted) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto entry = result.GetEntry();
            m_name = entry && entry->GetData() ? entry->GetData()->GetName() : std::string();
            m_answer = ywAsyncRpcCommon::CPropertyMap();
            ywAsyncRpcCommon::TaskManager::AsXmlResult(result, m_answer, true);
        }
        return SimpleCallbackBase::OnReceived(data, deviceId, result, taskCompleted);
    }
    std::string Describe() {
        std::lock_guard<std::mutex> lock(m_lock);
        return "answered [" + m_name + "] code [" +
               m_answer.GetValue(ywAsyncRpcCommon::kTaskErrorCodeKey) + "] error [" +
               m_answer.GetValue(ywAsyncRpcCommon::kTaskErrorKey) + "]";
    }

private:
    std::mutex m_lock;
    std::string m_name;
    ywAsyncRpcCommon::CPropertyMap m_answer;
};

// "k=v;k=v".
ywAsyncRpcCommon::CPropertyMap ParseMap(const std::string& text) {
    ywAsyncRpcCommon::CPropertyMap map;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find(';', from);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(from, end - from);
        const auto equals = pair.find('=');
        if (equals != std::string::npos) map.Set(pair.substr(0, equals), pair.substr(equals + 1));
        from = end + 1;
    }
    return map;
}

// The tasks the helper sends the plug-in, and the last of them.
class TaskSender {
public:
    TaskSender(AgentTaskManager& manager, ywAsyncRpcCommon::QueueProcessor& processor,
               std::string deviceId)
        : m_manager(manager), m_processor(processor), m_deviceId(std::move(deviceId)) {}

    void Send(const std::string& command, const std::string& handler,
              const ywAsyncRpcCommon::IDataExchange_ptr_t& data, bool wait) {
        auto callback = std::make_shared<AnswerCallback>(&m_manager, m_deviceId, handler);
        const auto task = m_manager.CreateSendTask(callback);
        m_lastTaskId = task->GetData().GetTaskId();
        m_last = callback;
        m_manager.Send(m_lastTaskId, data, ywAsyncRpcCommon::TaskManager::rtCreate);
        if (!wait) return;
        const DWORD waited = ywCore::WaitForSingleEvent(callback->GetTaskCompletedEvent(), 10000);
        Say(command + " " + (waited == 0 ? callback->Describe() : std::string("unanswered")));
    }
    // Data outside any task, for the handler of that name.
    void SendUntasked(const std::string& handler, ywAsyncRpcCommon::CPropertyMap map) {
        ywAsyncRpcCommon::CPropertyMap properties;
        properties.Set(ywAsyncRpcCommon::kTaskHandlerProperty, handler);
        properties.Set(ywAsyncRpcCommon::kTaskDataTypeProperty, ywAsyncRpcCommon::kTaskDataTypeXml);
        m_processor.Send(m_deviceId,
                         ywAsyncRpcCommon::PropertyMapToData(map, true, "", properties, false));
    }
    void Cancel() { m_manager.SendTaskCancelCommand(m_deviceId, m_lastTaskId, true); }
    void Last() {
        const bool answered =
            m_last && ywCore::WaitForSingleEvent(m_last->GetTaskCompletedEvent(), 0) == 0;
        Say(std::string("last ") + (answered ? "answered" : "open"));
    }

private:
    AgentTaskManager& m_manager;
    ywAsyncRpcCommon::QueueProcessor& m_processor;
    const std::string m_deviceId;
    std::string m_lastTaskId;
    std::shared_ptr<AnswerCallback> m_last;
};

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
    std::atomic<bool> stalled{false};
    server.exchangeHandler = [&](const zvIPC::MqExchange::Input& in) {
        connections.Saw(server.Stream().ConnectionFd());
        if (stalled) throw zvIPC::MqRequestRefused("stalled on command");
        const int k = ++exchanges;
        auto results = zvtest::ServeExchange(queueProcessor, in);
        if (k <= lateExchanges) {
            std::this_thread::sleep_for(std::chrono::milliseconds(lateExchangeMs));
            Say("exchange " + std::to_string(k) + " answered late");
        }
        return results;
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
    TaskSender sender(taskManager, queueProcessor, deviceId);
    for (std::string line; std::getline(std::cin, line);) {
        const auto blank = line.find(' ');
        const std::string command = line.substr(0, blank);
        std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        const std::string noWait = " nowait";
        const bool wait = !(rest.size() >= noWait.size() &&
                            rest.compare(rest.size() - noWait.size(), noWait.size(), noWait) == 0);
        if (!wait) rest.resize(rest.size() - noWait.size());
        // One data object per task, marked as its last.
        const auto mapData = [&](const std::string& name) {
            ywAsyncRpcCommon::CPropertyMap last;
            last.Set(ywAsyncRpcCommon::kAllSentProperty, "1");
            return taskManager.CreateData(deviceId, ParseMap(rest), name, last);
        };
        if (command == "ping") {
            Say("pinged " + std::to_string(zvtest::PingTask(taskManager, deviceId, 30000)));
        } else if (command == "register") {
            sender.Send(command, "wph_Register", mapData(""), true);
        } else if (command == "shutdown") {
            sender.Send(command, "wph_Shutdown", mapData(""), true);
        } else if (command == "shutdown-unreadable") {
            ywAsyncRpcCommon::CPropertyMap properties;
            properties.Set(ywAsyncRpcCommon::kTaskDataTypeProperty,
                           ywAsyncRpcCommon::kTaskDataTypeXml);
            sender.Send(command, "wph_Shutdown",
                        ywAsyncRpcCommon::TextToData(*queueProcessor.GetDataCreator(),
                                                     "this is no map", true, "", properties, false),
                        true);
        } else if (command == "shutdown-untasked") {
            sender.SendUntasked("wph_Shutdown", ParseMap(rest));
        } else if (command == "message") {
            sender.Send(command, "wph_Agent2PluginHandler", mapData("TaskProperties"), wait);
        } else if (command == "message-lower") {
            sender.Send(command, "wph_Agent2PluginHandler", mapData("taskproperties"), wait);
        } else if (command == "cancel") {
            sender.Cancel();
        } else if (command == "last") {
            sender.Last();
        } else if (command == "stall") {
            stalled = true;
            Say("stalled");
        } else if (command == "unstall") {
            stalled = false;
            Say("unstalled");
        }
    }
    stop = true;
    serving.join();
    queueProcessor.Stop(1000);
    (void)plugin;
    return 0;
}
