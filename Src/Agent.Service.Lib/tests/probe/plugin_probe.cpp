// A plug-in program for the supervision tests, grown from the in-process
// plug-in fake: started by the agent with "ep=", "id=" and "ipc=", it polls
// its endpoint, completes "wph_Register" and answers "infraPing" messages.
//
// Its behaviour comes from its own arguments (the manifest's
// commandLineArguments):
//   probe_dir=<dir>     (else the variable ZV_PROBE_DIR) where it writes "<pid>.txt" (its start:
//   argv, cwd,
//                       environment, open descriptors, signal mask, the
//                       registration properties, "register:" lines; those of
//                       a later registration of the same process, which the
//                       agent sends when it learns its server's device ID,
//                       as "register-again:" lines and the event
//                       "registered-again") and appends to "events"
//                       one line "<pid> <event>" per event
//   probe_poll=<ms>     the pause between polls (default 100)
//   probe=<a,b,...>     exit (ends at once with status 3), failstart (the
//                       same after writing "probe could not start" and a
//                       second line as its start report), noregister (never
//                       completes "wph_Register"), ignoreshutdown (stays
//                       after "wph_Shutdown"), trapterm (SIGTERM is logged
//                       and ignored), crashregistered (ends with status 3
//                       right after its registration went out), pingfail
//                       (answers pings with
//                       "DeliveryFailed"), pingempty (answers with an empty
//                       "ResponseStatus"), pingnone (never answers pings)
// The file "<dir>/command" is read at the start and before every poll: a
// line "quit" ends the probe, any other line replaces the probe= list.
//
// Every message of the agent is appended to "<dir>/messages" as one JSON
// line {"pid","type","SenderId","MessageData","message":{every property}},
// answers to the probe's own messages included. Once registered, the probe
// takes the file "<dir>/send.<its manifest id>" before every poll (renaming
// it, so that each file is sent once) and sends each of its lines
//   <MessageId> <MessageType> <MessageData> [<key>=<value> ...]
// to "AgentService" under its manifest id; a value is "-" for empty text,
// "hex:<bytes in hex>" or the text itself.
//
// A request (no response) of type T for which "<dir>/answer.<T>" exists is
// answered from that file's first line
//   <ResponseStatus> <MessageData> [delay=<ms>]
// (values written as in the send file), after the delay if one is given;
// the answer goes out from the poll loop, so other messages keep flowing.
// The file is read when the request arrives and stays for later requests.
#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../plugin_fake.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/service/StartReport.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskCallback.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/SendTaskScope.h"
#include "core/text/rjson.h"
#include "probe_records.h"

extern char** environ;

namespace {

using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::CPropertyMap;
using ywAsyncRpcCommon::TaskManager;

std::string g_dir;
std::string g_deviceId;
std::string g_agentId;
// From the agent's registration: the probe's manifest id and the agent's
// device ID, the addressing of the probe's own messages.
std::string g_pluginId;
std::string g_agentDeviceId;
zvtest::ProbeFlags g_mode;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_shutdownAsked{false};
std::atomic<bool> g_crashAsked{false};
std::atomic<bool> g_registered{false};
volatile sig_atomic_t g_sigterm = 0;

void Event(const std::string& text) {
    zvtest::AppendEvent(g_dir, text);
}

void RecordMessage(const AgentMessage_t& message) {
    auto properties = zv::rjson::object();
    for (const auto& entry : message.GetMap()) properties.add(entry.first, entry.second);
    auto record = zv::rjson::object();
    record.add("pid", std::to_string(::getpid()))
        .add("type", message.GetMessageType())
        .add("SenderId", message.GetSenderId())
        .add("MessageData", message.GetMessageData())
        .add("message", properties);
    zvtest::AppendRecordLine(g_dir, "messages", record.write());
}

void Record(const std::string& text) {
    if (g_dir.empty()) return;
    std::ofstream out(g_dir + "/" + std::to_string(::getpid()) + ".txt", std::ios::app);
    out << text;
}

std::string ReadLink(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// What the agent gave the process, before the probe opens anything.
std::string DumpStart(int argc, char** argv) {
    std::ostringstream out;
    for (int i = 0; i < argc; ++i) out << "argv[" << i << "]=" << argv[i] << "\n";
    char cwd[4096] = {0};
    if (::getcwd(cwd, sizeof(cwd))) out << "cwd=" << cwd << "\n";
    for (char** env = environ; *env; ++env) out << "env:" << *env << "\n";
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd == own) continue;
            out << "fd[" << fd << "]=" << ReadLink("/proc/self/fd/" + std::to_string(fd)) << "\n";
        }
        ::closedir(dir);
    }
    sigset_t mask;
    sigemptyset(&mask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    int blocked = 0;
    for (int sig = 1; sig < NSIG; ++sig) blocked += sigismember(&mask, sig) == 1 ? 1 : 0;
    out << "blocked_signals=" << blocked << "\n";
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    out << "monotonic_ms=" << (now.tv_sec * 1000LL + now.tv_nsec / 1000000) << "\n";
    return out.str();
}

void OnSigterm(int) {
    g_sigterm = 1;
}

// One data object of the agent, taken by the main loop after its poll: the
// agent's tasks carry a single data object each and no all-data mark.
struct Incoming {
    std::string handler;
    std::string deviceId;
    std::string taskId;
    ywAsyncRpcCommon::SessionResult_t result;
};
std::mutex g_incomingLock;
std::vector<Incoming> g_incoming;

class QueueingHandler : public ywAsyncRpcCommon::IReceivedTaskCallback {
public:
    explicit QueueingHandler(std::string handler) : m_handler(std::move(handler)) {}
    bool OnSent(ywAsyncRpcCommon::ReceivedTaskData&, const utf_string&,
                const ywAsyncRpcCommon::SessionResult_t&) override {
        return false;
    }
    bool OnReceived(ywAsyncRpcCommon::ReceivedTaskData& task, const utf_string& deviceId,
                    const ywAsyncRpcCommon::SessionResult_t& result) override {
        std::lock_guard<std::mutex> lock(g_incomingLock);
        g_incoming.push_back({m_handler, deviceId, task.GetTaskId(), result});
        return true;
    }
    void OnTaskCreated(ywAsyncRpcCommon::ReceivedTaskData&) override {}
    void OnSetCanceled(ywAsyncRpcCommon::ReceivedTaskData&) override {}

private:
    const std::string m_handler;
};

template <const char* kName>
ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t MakeHandler(TaskManager*, const utf_string&,
                                                          const utf_string&) {
    return std::make_shared<QueueingHandler>(kName);
}
constexpr char kRegister[] = "wph_Register";
constexpr char kShutdown[] = "wph_Shutdown";
constexpr char kMessage[] = "wph_Agent2PluginHandler";

// The probe's send tasks to the agent; kept until the probe ends.
std::vector<std::unique_ptr<ywAsyncRpcCommon::SendTaskScope>> g_sends;

void SendToAgent(TaskManager& tasks, const AgentMessage_t& message) {
    auto callback = std::make_shared<ywAsyncRpcCommon::SimpleCallbackBase>(
        &tasks, g_agentId, "ah_Plugin2AgentHandler");
    auto scope = std::make_unique<ywAsyncRpcCommon::SendTaskScope>(callback);
    // The agent's handler reads the message once the last data object says so.
    const auto data = message.GetTaskPropertiesData("");
    data->GetProperties().Set("AllSent", "1");
    tasks.Send(scope->GetTaskId(), data, TaskManager::rtCreate);
    g_sends.push_back(std::move(scope));
}

void Complete(TaskManager& tasks, const Incoming& in) {
    tasks.SendTaskResultProperties(in.deviceId, in.taskId, CPropertyMap(), true, "endtask",
                                   CPropertyMap());
}

void OnRegister(TaskManager& tasks, const Incoming& in) {
    CPropertyMap map;
    TaskManager::AsXmlResult(in.result, map, true);
    // The agent registers a running process again when it learns its
    // server's device ID: that is no new start, and its properties are kept
    // apart from those of the start.
    const bool again = g_registered.load();
    std::ostringstream out;
    for (const auto& entry : map.GetMap()) {
        out << (again ? "register-again:" : "register:") << entry.first << "=" << entry.second
            << "\n";
    }
    Record(out.str());
    g_pluginId = map.GetValue("_pluginId");
    g_agentDeviceId = map.GetValue("_agent_deviceID");
    if (g_mode.Has("noregister")) {
        Event("register-ignored");
        return;
    }
    Complete(tasks, in);
    if (again) {
        Event("registered-again");
        return;
    }
    g_registered = true;
    Event("registered");
    if (g_mode.Has("crashregistered")) g_crashAsked = true;
}

void OnShutdown(TaskManager& tasks, const Incoming& in) {
    CPropertyMap map;
    TaskManager::AsXmlResult(in.result, map, true);
    Event("shutdown " + map.GetValue("ShutdownWait"));
    Complete(tasks, in);
    if (!g_mode.Has("ignoreshutdown")) g_shutdownAsked = true;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    boost::split(
        words, line, [](char c) { return c == ' '; }, boost::token_compress_on);
    return words;
}

// Scripted answers waiting for their moment, sent from the poll loop.
struct PendingAnswer {
    std::chrono::steady_clock::time_point due;
    AgentMessage_t message;
};
std::vector<PendingAnswer> g_pendingAnswers;

AgentMessage_t AnswerTo(const AgentMessage_t& message) {
    AgentMessage_t answer;
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(message, answer, true);
    answer.SetSenderId(message.GetRecipientId());
    answer.SetRecipientId(message.GetSenderId());
    answer.SetMessageType(message.GetMessageType());
    return answer;
}

// Queues the answer of "answer.<type>", if the test wrote one.
bool QueueScriptedAnswer(const AgentMessage_t& message) {
    if (g_dir.empty()) return false;
    std::ifstream in(g_dir + "/answer." + message.GetMessageType());
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    const auto words = Words(line);
    if (words.size() < 2) return false;
    long delayMs = 0;
    if (words.size() > 2 && words[2].rfind("delay=", 0) == 0)
        delayMs = std::stol(words[2].substr(6));
    AgentMessage_t answer = AnswerTo(message);
    answer.SetResponseStatus(zvtest::PayloadText(words[0]));
    answer.SetMessageData(zvtest::PayloadText(words[1]));
    g_pendingAnswers.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), answer});
    Event("answer queued " + message.GetMessageType());
    return true;
}

void SendDueAnswers(TaskManager& tasks) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = g_pendingAnswers.begin(); it != g_pendingAnswers.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        SendToAgent(tasks, it->message);
        Event("answered " + it->message.GetMessageType());
        it = g_pendingAnswers.erase(it);
    }
}

// Messages of the agent are recorded; an "infraPing" request is answered,
// and any request that has a scripted answer.
void OnMessage(TaskManager& tasks, const Incoming& in) {
    AgentMessage_t message;
    ywAsyncRpcCommon::DataToPropertyMap(in.result.GetEntry()->GetData(), message);
    RecordMessage(message);
    Complete(tasks, in);
    const std::string type = message.GetMessageType();
    Event("message " + type);
    if (message.IsResponse()) return;
    if (QueueScriptedAnswer(message)) return;
    if (!boost::iequals(type, "infraPing") || g_mode.Has("pingnone")) return;
    AgentMessage_t answer = AnswerTo(message);
    answer.SetMessageData("{\"status\":\"up\",\"version\":\"1.0.0.0\"}");
    if (g_mode.Has("pingfail")) answer.SetResponseStatus("DeliveryFailed");
    if (g_mode.Has("pingempty")) answer.SetResponseStatus("");
    SendToAgent(tasks, answer);
}

void HandleIncoming(TaskManager& tasks) {
    std::vector<Incoming> incoming;
    {
        std::lock_guard<std::mutex> lock(g_incomingLock);
        incoming.swap(g_incoming);
    }
    for (const auto& in : incoming) {
        try {
            if (in.handler == kRegister) {
                OnRegister(tasks, in);
            } else if (in.handler == kShutdown) {
                OnShutdown(tasks, in);
            } else {
                OnMessage(tasks, in);
            }
        } catch (const std::exception& e) {
            Event(in.handler + " failed: " + e.what());
        }
    }
}

// Sends the lines of the probe's send file, if there is one.
void SendScripted(TaskManager& tasks) {
    if (g_dir.empty() || g_pluginId.empty()) return;
    for (const std::string& line : zvtest::TakeLines(g_dir + "/send." + g_pluginId)) {
        const auto words = Words(line);
        if (words.size() < 3) continue;
        AgentMessage_t message;
        message.SetMessageId(words[0]);
        message.SetMessageType(words[1]);
        message.SetMessageData(zvtest::PayloadText(words[2]));
        // A plug-in lives on its agent's endpoint: the answer comes back to
        // the agent's device and from there to the recipient plug-in.
        message.SetSourceEndpointId(g_agentDeviceId);
        message.SetTargetEndpointId(g_agentDeviceId);
        message.SetSenderId(g_pluginId);
        message.SetRecipientId("AgentService");
        message.SetTimeout("300");
        for (std::size_t i = 3; i < words.size(); ++i) {
            const auto eq = words[i].find('=');
            if (eq != std::string::npos) {
                message.Set(words[i].substr(0, eq), zvtest::PayloadText(words[i].substr(eq + 1)));
            }
        }
        SendToAgent(tasks, message);
        Event("sent " + words[0]);
    }
}

void ReadCommandFile() {
    if (g_dir.empty()) return;
    std::ifstream in(g_dir + "/command");
    std::string line;
    if (!in) return;
    std::getline(in, line);
    boost::trim(line);
    if (line == "quit") {
        g_stop = true;
    } else {
        g_mode.Set(line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        args[eq == std::string::npos ? arg : arg.substr(0, eq)] =
            eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    }
    g_dir = args["probe_dir"];
    if (g_dir.empty()) {
        const char* dir = ::getenv("ZV_PROBE_DIR");
        if (dir) g_dir = dir;
    }
    g_deviceId = args["id"];
    // The agent as the probe's queue processor knows it.
    g_agentId = args["ep"].empty() ? std::string("agent") : args["ep"];
    g_mode.Set(args["probe"]);
    const long pollMs = args["probe_poll"].empty() ? 100 : std::stol(args["probe_poll"]);
    ReadCommandFile();
    Record(DumpStart(argc, argv));
    Event("start");
    if (g_mode.Has("exit")) {
        Event("exit");
        return 3;
    }
    if (g_mode.Has("failstart")) {
        ywAsyncRpcCommon::AdoptStartReport();
        ywAsyncRpcCommon::ReportStartFailure("probe could not start\nsecond line");
        Event("exit");
        return 3;
    }
    if (g_mode.Has("trapterm")) {
        struct sigaction action {};
        action.sa_handler = OnSigterm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
    }

    int failures = 0;
    {
        plugintest::PluginFake plugin(g_deviceId, g_deviceId, g_agentId);
        plugin.tasks.AddTaskHandler(kRegister, &MakeHandler<kRegister>);
        plugin.tasks.AddTaskHandler(kShutdown, &MakeHandler<kShutdown>);
        plugin.tasks.AddTaskHandler(kMessage, &MakeHandler<kMessage>);
        bool termLogged = false;
        while (!g_stop) {
            if (g_sigterm && !termLogged) {
                Event("SIGTERM");
                termLogged = true;
            }
            ReadCommandFile();
            try {
                plugin.Poll(2000);
                failures = 0;
                HandleIncoming(plugin.tasks);
                SendScripted(plugin.tasks);
                SendDueAnswers(plugin.tasks);
                if (g_crashAsked) {
                    // The registration's answer goes out with one more poll.
                    plugin.Poll(2000);
                    Event("crash");
                    std::_Exit(3);
                }
                if (g_shutdownAsked) {
                    // The answer to the shut-down goes out with one more poll.
                    plugin.Poll(2000);
                    break;
                }
            } catch (const std::exception& e) {
                // The agent is gone, or its endpoint was replaced: give up
                // after a few tries, as a plug-in whose agent went does.
                if (++failures == 1) Event(std::string("poll failed: ") + e.what());
                if (failures >= 50) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
        }
        g_sends.clear();
        g_pendingAnswers.clear();
    }
    Event("exit");
    return 0;
}
