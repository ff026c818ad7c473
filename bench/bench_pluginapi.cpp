// A plug-in program written against the plug-in API, answering the agent:
// requests carried as "wph_Agent2PluginHandler" tasks from an agent-side
// task manager over the plug-in's real socket to the test plug-in program,
// answered by its message callback with CreateResponse and Send, and
// returned as "ah_Plugin2AgentHandler" tasks; beside the "Ping_tm_" task
// round trip over the same pair, which stops in the plug-in's task manager.
// The agent's side runs on threads of this process, the plug-in is a child
// process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskCallback.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/SendTaskScope.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "agent_server_end.h"
#include "core/errors/ErrorText.h"
#include "core/logging/logger.h"
#include "core/threading/ResetEvents.h"
#include "figures_reporter.h"
#include "ping_task.h"

namespace {

using Clock = std::chrono::steady_clock;
using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::CPropertyMap;
using ywAsyncRpcCommon::TaskManager;

const std::string kPid = std::to_string(::getpid());
const std::string kAgentEndpoint = "YWAAPIBENCH" + kPid;
const std::string kClientId = "0b5e55ed-api-" + kPid + ".YWWP";
constexpr char kPluginId[] = "ApiBench";
constexpr char kRequestType[] = "benchEcho";

// What the plug-in sent the agent: the answers by the request they answer,
// and the tasks to complete, which a thread of its own completes outside
// the task manager's callback.
class Inbox {
public:
    Inbox() : m_completer([this] { Complete(); }) {}
    ~Inbox() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_completer.join();
    }
    void SetTasks(TaskManager* tasks) { m_tasks.store(tasks); }

    void Take(const std::string& deviceId, const std::string& taskId,
              const ywAsyncRpcCommon::SessionResult_t& result) {
        AgentMessage_t message;
        if (const auto entry = result.GetEntry()) {
            if (const auto data = entry->GetData()) {
                ywAsyncRpcCommon::DataToPropertyMap(data, message);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!message.GetResponseTo().empty()) m_answered.insert(message.GetResponseTo());
            m_toComplete.push_back({deviceId, taskId});
        }
        m_changed.notify_all();
    }
    // True once the answer to the request came within the wait.
    bool WaitAnswer(const std::string& requestId, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(m_lock);
        const bool came =
            m_changed.wait_for(lock, wait, [&] { return m_answered.count(requestId) != 0; });
        m_answered.erase(requestId);
        return came;
    }

private:
    void Complete() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stop || !m_toComplete.empty(); });
            if (m_toComplete.empty()) return;
            const auto task = m_toComplete.front();
            m_toComplete.pop_front();
            lock.unlock();
            if (TaskManager* tasks = m_tasks.load()) {
                tasks->SendTaskResultProperties(task.first, task.second, CPropertyMap(), true,
                                                "endtask", CPropertyMap());
            }
            lock.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<std::string> m_answered;
    std::deque<std::pair<std::string, std::string>> m_toComplete;
    std::atomic<TaskManager*> m_tasks{nullptr};
    bool m_stop = false;
    std::thread m_completer;
};

Inbox* g_inbox = nullptr;

// The agent's handler of the plug-in's messages, as far as the round trip
// needs it: the message is read and its task completed.
class Plugin2AgentHandler : public ywAsyncRpcCommon::IReceivedTaskCallback {
public:
    bool OnSent(ywAsyncRpcCommon::ReceivedTaskData&, const utf_string&,
                const ywAsyncRpcCommon::SessionResult_t&) override {
        return false;
    }
    bool OnReceived(ywAsyncRpcCommon::ReceivedTaskData& task, const utf_string& deviceId,
                    const ywAsyncRpcCommon::SessionResult_t& result) override {
        if (g_inbox) g_inbox->Take(deviceId, task.GetTaskId(), result);
        return true;
    }
    void OnTaskCreated(ywAsyncRpcCommon::ReceivedTaskData&) override {}
    void OnSetCanceled(ywAsyncRpcCommon::ReceivedTaskData&) override {}

    static ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t Make(TaskManager*, const utf_string&,
                                                              const utf_string&) {
        return std::make_shared<Plugin2AgentHandler>();
    }
};

class AgentTasks : public TaskManager {
public:
    explicit AgentTasks(ywAsyncRpcCommon::QueueProcessor* processor)
        : TaskManager(processor, nullptr) {
        AgentTasks::RegisterTaskHandlers();
    }
    ~AgentTasks() override { DetachEvents(); }
    void RegisterTaskHandlers() override {
        RegisterDefaultHandlers();
        AddTaskHandler("ah_Plugin2AgentHandler", &Plugin2AgentHandler::Make);
    }
};

// The agent's end of the plug-in's endpoint, with its handler of the
// plug-in's messages, and the agent's alive block the plug-in waits on.
class AgentSide {
    // First, so that it stays until the serving has stopped.
    ywAsyncRpcCommon::AliveMutex m_alive;

public:
    AgentSide() {
        m_alive.Create("Global" + kAgentEndpoint, {});
        inbox.SetTasks(&end.taskManager);
        g_inbox = &inbox;
    }
    ~AgentSide() {
        g_inbox = nullptr;
        inbox.SetTasks(nullptr);
    }

    // A request for the plug-in as a "wph_Agent2PluginHandler" task, and
    // the wait for its answer; the round trip in microseconds, negative
    // when no answer came.
    double Request() {
        AgentMessage_t message;
        const std::string id = zv::uuid::ToText(zv::uuid::Generate());
        message.SetMessageId(id);
        message.SetMessageType(kRequestType);
        message.SetSenderId("AgentService");
        message.SetRecipientId(kPluginId);
        message.SetSourceEndpointId(kAgentEndpoint);
        message.SetTargetEndpointId(kAgentEndpoint);
        message.SetTimeout("300");
        message.SetMessageData("{\"n\":1}");
        const auto started = Clock::now();
        auto callback = std::make_shared<ywAsyncRpcCommon::SimpleCallbackBase>(
            &end.taskManager, kClientId, "wph_Agent2PluginHandler");
        ywAsyncRpcCommon::SendTaskScope scope(callback);
        const auto data = message.GetTaskPropertiesData("");
        data->GetProperties().Set("AllSent", "1");
        end.taskManager.Send(scope.GetTaskId(), data, TaskManager::rtCreate);
        if (!inbox.WaitAnswer(id, std::chrono::seconds(30))) return -1;
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
        // The plug-in completes the request's task once its callbacks
        // returned: the task goes when it has, and is not cancelled. Not
        // part of the round trip.
        if (ywCore::WaitForSingleEvent(callback->GetTaskCompletedEvent(), 5000) != 0) {
            ++taskEndsMissed;
        }
        return us;
    }
    double PingTask() { return end.PingTask(); }

    Inbox inbox;
    // Requests whose task the plug-in had not completed 5 s after its answer.
    long taskEndsMissed = 0;
    AgentServerEnd<AgentTasks> end{kClientId};
};

// The test plug-in program started as the agent starts a plug-in; asked to
// stop with SIGTERM when it goes, killed if it does not end in time.
class PluginProcess {
public:
    PluginProcess(AgentSide& agent, const std::string& records) {
        std::vector<std::string> argv = {ZV_API_TEST_PLUGIN,
                                         "ep=" + kAgentEndpoint,
                                         "id=" + kClientId,
                                         "ipc=ipc_mq_v1",
                                         std::string("probe=answer:") + kRequestType + ",norecord",
                                         "probe_dir=" + records,
                                         "fipsmodulepath=",
                                         "fipscnf="};
        std::vector<char*> pointers;
        for (auto& a : argv) pointers.push_back(&a[0]);
        pointers.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            // It goes with the benchmark, however the benchmark ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!agent.end.queueProcessor.IsClientConnected(kClientId) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        connected = agent.end.queueProcessor.IsClientConnected(kClientId);
    }
    ~PluginProcess() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(-m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool connected = false;

private:
    pid_t m_pid = -1;
};

// One pair for both benchmarks, made by the first that runs.
struct Pair {
    explicit Pair(const std::string& records) : plugin(agent, records) {}
    AgentSide agent;
    PluginProcess plugin;
};
std::unique_ptr<Pair> g_pair;
std::string g_records;

Pair& SharedPair() {
    if (!g_pair) g_pair = std::make_unique<Pair>(g_records);
    return *g_pair;
}

template <class Trip>
void RoundTrips(benchmark::State& state, Trip trip, const char* failure) {
    Pair& pair = SharedPair();
    if (!pair.plugin.connected) {
        state.SkipWithError("the test plug-in did not connect");
        return;
    }
    // The first trips after the start pay for the plug-in's first cycles.
    for (int i = 0; i < 3; ++i) trip(pair.agent);
    const long missed = pair.agent.taskEndsMissed;
    std::vector<double> micros;
    for (auto _ : state) {
        const double us = trip(pair.agent);
        if (us < 0) {
            state.SkipWithError(failure);
            break;
        }
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    state.counters["task_ends_missed"] = static_cast<double>(pair.agent.taskEndsMissed - missed);
    double total = 0;
    for (const double us : micros) total += us;
    if (total > 0) state.counters["trips_per_s"] = micros.size() * 1e6 / total;
    RecordLatencyPercentiles(state, micros);
}

void BM_RequestAnsweredByPluginCallback(benchmark::State& state) {
    RoundTrips(
        state, [](AgentSide& agent) { return agent.Request(); }, "no answer from the plug-in");
}
// Timed by the round trips themselves: what a request waits for after its
// answer is left out. A trip that misses the plug-in's exchange waits for
// its next poll (seconds), so the run is kept short.
BENCHMARK(BM_RequestAnsweredByPluginCallback)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PingTaskSamePair(benchmark::State& state) {
    RoundTrips(
        state, [](AgentSide& agent) { return agent.PingTask(); }, "ping task failed");
}
BENCHMARK(BM_PingTaskSamePair)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A short application-data folder of this run, for the socket; the
    // plug-in's log and records beside it.
    char pattern[] = "/tmp/zv-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    ::setenv("zviagent_appdata", pattern, 1);
    const std::string logs = std::string(pattern) + "/logs";
    g_records = std::string(pattern) + "/records";
    boost::filesystem::create_directories(logs);
    boost::filesystem::create_directories(g_records);
    ::setenv("zviagent_logs", logs.c_str(), 1);
    ywCore::logger::instance()->set_enabled(false);
    benchmark::Initialize(&argc, argv);
    FiguresReporter reporter([](const FiguresReporter& figures) {
        const double request = figures.Figure("BM_RequestAnsweredByPluginCallback", "p50_us");
        const double ping = figures.Figure("BM_PingTaskSamePair", "p50_us");
        if (request > 0 && ping > 0) {
            std::printf(
                "request answered by the plug-in's callback: %.2f round trips/s, p50 %.0f us, "
                "p99 %.0f us; ping task over the same pair: %.2f round trips/s, p50 %.0f us, "
                "p99 %.0f us; ratio of p50s %.2f\n",
                figures.Figure("BM_RequestAnsweredByPluginCallback", "trips_per_s"), request,
                figures.Figure("BM_RequestAnsweredByPluginCallback", "p99_us"),
                figures.Figure("BM_PingTaskSamePair", "trips_per_s"), ping,
                figures.Figure("BM_PingTaskSamePair", "p99_us"), request / ping);
        }
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_pair.reset();
    boost::system::error_code ec;
    boost::filesystem::remove_all(pattern, ec);
    return 0;
}
