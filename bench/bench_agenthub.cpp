// The agent program connected to the loopback hub in task mode: the server
// sends "infraPing" to the agent as a task and waits for the agent's
// response message, which travels back as a task of its own. Measured: the
// round trip of 1000 sequential requests (p50, p99), the stages of single
// round trips as the hub sees them with the exchanges each takes, the
// requests per second with 16 and with 64 in flight, and, side by side in
// the same run, the bare 1 KB exchange of the websocket client against the
// same hub answering each call at once. The plug-in leg does the same for a
// message that a plug-in answers (a second agent, with the test plug-in
// over the real plug-in client library), back to back and after the
// plug-in has been idle. A last run measures the connected agent over 60 s
// while the hub holds its polls for the poll time: its CPU seconds and
// resident memory, read from /proc. Another measures the same for the
// provisioning run over 30 s while it waits for an answer the hub never
// sends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "CertMgtX509/x509Helpers.h"
#include "HubCertificates.h"
#include "HubClient.h"
#include "HubTasks.h"
#include "TestHub.h"
#include "core/host/directories.h"
#include "core/threading/ResetEvents.h"
#include "figures_reporter.h"
#include "program_group.h"
#include "tls_bench_main.h"

namespace {

using zvbench::EndGroup;
using zvbench::StartInGroup;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zvtesthub::HubCertificates;

constexpr const char* kAgentId = "bench-agent";
// The test plug-in's manifest ID, and the message type it answers itself.
constexpr const char* kPluginId = "BenchPlugin";
constexpr const char* kEchoType = "BenchEcho";
// The plug-in's large message to the server.
constexpr const char* kLargeType = "BenchLarge";
// An idle plug-in's round trips each come after this long without
// messages, longer than the plug-in's longest poll pause (5 s).
constexpr auto kPluginIdleGap = 7s;
constexpr int kIdleRoundTrips = 5;
// The plug-in waits for its next poll: fewer requests than the agent's own.
constexpr int kPluginSequential = 40;
constexpr int kPluginRequests = 400;
constexpr int kRequests = 1000;
constexpr int kInFlight = 16;
constexpr int kManyInFlight = 64;
// The agent's poll time; the hub holds each poll a little less.
constexpr int kClientPollMs = 60000;
constexpr int kHoldMs = 58000;
// The provisioning run's wait, and how long the hub in provisioning mode
// holds a poll before it releases it empty.
constexpr int kProvisioningWaitMs = 60000;
constexpr auto kProvisioningHold = 50ms;
constexpr auto kWaitingWindow = 30s;

struct Folder {
    Folder() {
        char pattern[] = "/tmp/bench-agenthub-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    std::string Path(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

const HubCertificates& Certificates() {
    static const Folder folder;
    static const HubCertificates certificates(folder.path);
    return certificates;
}

zvtesthub::HubOptions HubOptions(zvtesthub::HubMode mode) {
    zvtesthub::HubOptions options;
    options.certificateChainFile = Certificates().caFile;
    options.privateKeyFile = Certificates().caKeyFile;
    options.clientCaFile = Certificates().caFile;
    options.mode = mode;
    options.holdTime = std::chrono::milliseconds(kHoldMs);
    options.serverId = "SRVA.ZUR";
    return options;
}

// The agent program hard-linked (or copied) into the folder, beside its
// configuration file: the executer's keys, then the other sections. The
// environment variable ZV_BENCH_AGENT names another build of the program to
// measure instead (an earlier one, to compare in the same conditions).
std::string PlaceAgent(const Folder& folder, const std::string& executerKeys,
                       const std::string& sections) {
    const char* other = std::getenv("ZV_BENCH_AGENT");
    const std::string source = other != nullptr && *other != '\0' ? other : ZV_AGENT_PROGRAM;
    const std::string program = folder.Path("zviagent");
    boost::system::error_code ec;
    boost::filesystem::create_hard_link(source, program, ec);
    if (ec) boost::filesystem::copy_file(source, program);
    WriteFile(program + ".cfg",
              "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><executer>"
              "<FipsMode>false</FipsMode><enablePerformanceCounters>false</"
              "enablePerformanceCounters>" +
                  executerKeys + "</executer>" + sections + "</configuration>\n");
    return program;
}

// The hub's and the server tasks' event lines of the round trips being
// looked at stage by stage, each with the time it was told.
class StageLog {
public:
    static StageLog& Get() {
        static StageLog log;
        return log;
    }
    void Tell(const std::string& line) {
        if (!m_on.load()) return;
        // Frames are told again as calls and replies.
        if (line.rfind("frame", 0) == 0) return;
        const double now = Micros();
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.emplace_back(now, line);
    }
    void Start() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_lines.clear();
        }
        m_on.store(true);
    }
    std::vector<std::pair<double, std::string>> Stop() {
        m_on.store(false);
        std::lock_guard<std::mutex> lock(m_lock);
        return std::move(m_lines);
    }
    static double Micros() {
        return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
    }

private:
    std::atomic<bool> m_on{false};
    std::mutex m_lock;
    std::vector<std::pair<double, std::string>> m_lines;
};

// The hub in task mode and the agent program connected to it, for the
// whole run. The agent runs in a folder of its own with its certificate,
// the CA's and the hub as its one target. The second one has the test
// plug-in (written against the plug-in API, over the real plug-in client
// library) installed and started with it, answering kEchoType itself.
class AgentOnHub {
public:
    static AgentOnHub& Instance() {
        static AgentOnHub instance(false);
        return instance;
    }
    static AgentOnHub& WithPlugin() {
        static AgentOnHub instance(true);
        return instance;
    }

    // Sends infraPing to the agent, or kEchoType to the plug-in; the
    // message ID.
    std::string Send() {
        ywAsyncRpcCommon::CPropertyMap message;
        message.Set("MessageType", m_plugin ? kEchoType : "infraPing");
        message.Set("RecipientId", m_plugin ? kPluginId : "AgentService");
        message.Set("TargetEndpointId", kAgentId);
        return tasks->SendAgentMessage(std::string(kAgentId) + ".YWA", message, 30s);
    }
    // Sends kEchoType to the plug-in with the data as its "MessageData".
    std::string SendData(std::string data) {
        ywAsyncRpcCommon::CPropertyMap message;
        message.Set("MessageType", kEchoType);
        message.Set("RecipientId", kPluginId);
        message.Set("TargetEndpointId", kAgentId);
        message.Set("MessageData", std::move(data));
        return tasks->SendAgentMessage(std::string(kAgentId) + ".YWA", message, 120s);
    }
    // Has the plug-in send a message of kLargeType with the data to the
    // server (a line of its send file).
    void PluginSends(const std::string& data) {
        const std::string path = folder.Path(std::string("records/send.") + kPluginId);
        WriteFile(path + ".new", std::string("- ") + kLargeType + " " + data + " to=server\n");
        std::rename((path + ".new").c_str(), path.c_str());
    }
    // Whether a message of kLargeType whose data is that long came from
    // index `from` on, within the deadline.
    bool WaitForLarge(std::size_t from, std::size_t size, std::chrono::milliseconds deadline) {
        return tasks->WaitUntil(
            [from, size](const zvtesthub::TaskLog& log) {
                for (std::size_t i = from; i < log.messages.size(); ++i) {
                    const auto& map = log.messages[i].map;
                    if (map.GetValue("MessageType") == kLargeType &&
                        map.GetValue("MessageData").size() == size) {
                        return true;
                    }
                }
                return false;
            },
            deadline);
    }
    // Waits until the agent's messages number more than `count`.
    bool WaitForMessages(std::size_t count, std::chrono::milliseconds deadline) {
        return tasks->WaitUntil(
            [count](const zvtesthub::TaskLog& log) { return log.messages.size() > count; },
            deadline);
    }
    // Read under the log's lock: a snapshot would copy every message so far
    // on each call, which with thousands of answers costs more than the
    // round trips being measured.
    std::size_t Messages() {
        std::size_t count = 0;
        tasks->WaitUntil(
            [&count](const zvtesthub::TaskLog& log) {
                count = log.messages.size();
                return true;
            },
            std::chrono::milliseconds(0));
        return count;
    }
    pid_t Pid() const { return pid; }

private:
    explicit AgentOnHub(bool plugin)
        : m_plugin(plugin), hub(HubOptions(zvtesthub::HubMode::Queue)) {
        hub.SetEventSink([](const std::string& line) { StageLog::Get().Tell(line); });
        hub.Start();
        tasks = std::make_unique<zvtesthub::HubTasks>(
            hub.Processor(), [](const std::string& line) { StageLog::Get().Tell(line); });
        boost::filesystem::create_directories(folder.Path("cert"));
        WriteFile(folder.Path("cert/agent.pem"),
                  HubCertificates::Pem(HubCertificates::Agent()) +
                      HubCertificates::Pem(HubCertificates::AgentKey()));
        WriteFile(folder.Path("cert/ca.pem"), HubCertificates::Pem(HubCertificates::Ca()) +
                                                  HubCertificates::Pem(HubCertificates::CaKey()));
        const std::string port = std::to_string(hub.Port());
        const std::string program = PlaceAgent(
            folder,
            "<deviceID>" + std::string(kAgentId) + "</deviceID><clientPoll_ms>" +
                std::to_string(kClientPollMs) + "</clientPoll_ms>",
            "<certificate><CertStore>cert</CertStore><CertSubject>agent</"
            "CertSubject><CACertSubject>ca</CACertSubject></certificate><target><host>127.0.0.1<"
            "/host><IPAddress>127.0.0.1</IPAddress><port>" +
                port + "</port><serverID>SRVA</serverID><deviceID>SRVA</deviceID></target>");
        if (m_plugin) InstallPlugin();
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid = StartInGroup(program, {"-debug"}, in[0], "/dev/null");
        ::close(in[0]);
        input = in[1];
        // The first answer shows the agent connected and routing; with the
        // plug-in, the first answer the plug-in made (before it registers
        // the agent answers that it is not there).
        for (int attempt = 0; attempt < 30 && !Answered(); ++attempt) {
            const std::size_t before = Messages();
            Send();
            WaitForMessages(before, 10s);
            if (!Answered()) std::this_thread::sleep_for(500ms);
        }
        if (!Answered()) throw std::runtime_error("the agent did not answer");
    }

    // True once the last message came from the one that was asked.
    bool Answered() {
        bool answered = false;
        const bool plugin = m_plugin;
        tasks->WaitUntil(
            [&answered, plugin](const zvtesthub::TaskLog& log) {
                answered =
                    !log.messages.empty() &&
                    (!plugin ||
                     log.messages.back().map.GetValue("MessageData").find("api_test_plugin") !=
                         std::string::npos);
                return true;
            },
            std::chrono::milliseconds(0));
        return answered;
    }

    // The test plug-in's program and manifest under the agent's plug-ins
    // folder, trusted as the agent requires (nothing writable by group or
    // others), started with the agent; neither its watchdog nor the idle
    // shut-down acts, and it records no messages.
    void InstallPlugin() {
        const std::string dir = folder.Path("Plugins/bench");
        boost::filesystem::create_directories(dir);
        boost::filesystem::create_directories(folder.Path("records"));
        ::chmod(folder.Path("Plugins").c_str(), 0755);
        ::chmod(dir.c_str(), 0755);
        boost::filesystem::copy_file(ZV_API_TEST_PLUGIN, dir + "/benchplugin");
        ::chmod((dir + "/benchplugin").c_str(), 0755);
        const std::string manifest =
            folder.Path(std::string("Plugins/") + kPluginId + ".Agent.plugin");
        WriteFile(manifest, std::string("{\"id\":\"") + kPluginId +
                                "\",\"processType\":\"exe\",\"preload\":\"1\",\"path\":\"bench\","
                                "\"fileName\":\"benchplugin\",\"fipsPaths\":\"false\","
                                "\"commandLineArguments\":\"probe_dir=" +
                                folder.Path("records") + " probe=answer:" + kEchoType +
                                ",norecord\",\"watchDogInterval\":\"none\","
                                "\"idleShutdownTimeout\":\"none\"}");
        ::chmod(manifest.c_str(), 0644);
    }
    ~AgentOnHub() {
        if (pid > 0) {
            // Enter ends the console run.
            if (::write(input, "\n", 1) < 0) ::kill(-pid, SIGKILL);
            ::close(input);
            EndGroup(pid, 30s);
        }
        tasks.reset();
        hub.Stop();
    }

    const bool m_plugin;
    Folder folder;
    zvtesthub::TestHub hub;
    std::unique_ptr<zvtesthub::HubTasks> tasks;
    pid_t pid = -1;
    int input = -1;
};

// Round trips one after the other, each after `gap` (not timed): the
// latency of each from the send to the answer.
void RunSequential(benchmark::State& state, AgentOnHub& agent, const char* noAnswer,
                   std::chrono::milliseconds gap) {
    std::vector<double> micros;
    for (auto _ : state) {
        if (gap.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(gap);
            state.ResumeTiming();
        }
        const std::size_t before = agent.Messages();
        const auto begin = Clock::now();
        agent.Send();
        if (!agent.WaitForMessages(before, 30s)) {
            state.SkipWithError(noAnswer);
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    RecordLatencyPercentiles(state, micros);
}

void BM_InfraPingRoundTrip(benchmark::State& state) {
    RunSequential(state, AgentOnHub::Instance(), "no answer from the agent", 0ms);
}

// One round trip at a time, each after the last one's exchanges have
// settled, in the order the hub sees its steps: the hub releases the agent's
// held call with the task (the server's own part, from the send); the
// agent's call that carries the task's answer "endtask" arrives (the
// agent's part: taking the task in and answering it); the hub has the
// answer; the agent's call that carries its response message arrives (the
// agent's part: routing, handling and sending the response); the hub has
// the message. Also the agent's calls (exchanges) and the calls the hub
// held in each round trip.
void BM_InfraPingStages(benchmark::State& state) {
    AgentOnHub& agent = AgentOnHub::Instance();
    const char* const kStages[] = {"hub_task_out", "agent_answer", "hub_answer_in",
                                   "agent_response", "hub_message_in"};
    std::vector<std::vector<double>> stages(5);
    std::vector<double> calls, held;
    for (auto _ : state) {
        std::this_thread::sleep_for(5ms);
        const std::size_t before = agent.Messages();
        StageLog::Get().Start();
        const double sent = StageLog::Micros();
        agent.Send();
        const bool ok = agent.WaitForMessages(before, 30s);
        const auto lines = StageLog::Get().Stop();
        if (!ok) {
            state.SkipWithError("no answer from the agent");
            break;
        }
        // The times of the five steps, and the latest call before each.
        double step[5] = {-1, -1, -1, -1, -1};
        double lastCall = -1;
        int callCount = 0, heldCount = 0;
        for (const auto& line : lines) {
            const std::string& text = line.second;
            if (text.rfind("call ", 0) == 0) {
                ++callCount;
                lastCall = line.first;
            } else if (text.rfind("held ", 0) == 0) {
                ++heldCount;
            } else if (step[0] < 0 && text.rfind("released ", 0) == 0 &&
                       text.compare(text.size() - 5, 5, " data") == 0) {
                step[0] = line.first;
            } else if (step[0] >= 0 && step[2] < 0 && text.rfind("task-answer ", 0) == 0) {
                step[1] = lastCall;
                step[2] = line.first;
            } else if (step[2] >= 0 && text.rfind("task-message ", 0) == 0) {
                step[3] = lastCall;
                step[4] = line.first;
                break;
            }
        }
        if (step[4] < 0 || step[1] < step[0] || step[3] < step[2]) continue;
        double from = sent;
        for (int i = 0; i < 5; ++i) {
            stages[i].push_back(step[i] - from);
            from = step[i];
        }
        calls.push_back(callCount);
        held.push_back(heldCount);
    }
    const auto percentile = [](std::vector<double> values, double share) {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(share * (values.size() - 1))];
    };
    for (int i = 0; i < 5; ++i) {
        state.counters[std::string(kStages[i]) + "_p50"] = percentile(stages[i], 0.5);
        state.counters[std::string(kStages[i]) + "_p90"] = percentile(stages[i], 0.9);
    }
    state.counters["calls_per_rt"] =
        calls.empty() ? 0 : std::accumulate(calls.begin(), calls.end(), 0.0) / calls.size();
    state.counters["held_per_rt"] =
        held.empty() ? 0 : std::accumulate(held.begin(), held.end(), 0.0) / held.size();
}

// Keeps `inFlight` requests outstanding until `requests` are answered.
// Also per request: the agent's calls (exchanges) and the calls the hub
// held, and the CPU time of the agent's process and of this one (the hub
// and the server's tasks), in microseconds.
void RunInFlight(benchmark::State& state, AgentOnHub& agent, int inFlight, int requests) {
    for (auto _ : state) {
        const std::size_t base = agent.Messages();
        const double agentCpu = zvbench::CpuSeconds(agent.Pid());
        const double hubCpu = ProcessCpuSeconds();
        StageLog::Get().Start();
        const auto begin = Clock::now();
        int sent = 0;
        for (; sent < inFlight; ++sent) agent.Send();
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(requests)) {
            if (!agent.WaitForMessages(base + done, 30s)) {
                state.SkipWithError("answers stopped coming");
                return;
            }
            const std::size_t now = agent.Messages() - base;
            for (; done < now; ++done) {
                if (sent < requests) {
                    agent.Send();
                    ++sent;
                }
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const auto lines = StageLog::Get().Stop();
        state.counters["rps"] = requests / seconds;
        const auto perRequest = [requests](double total) { return total / requests; };
        state.counters["calls_per_req"] = perRequest(
            static_cast<double>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
                return line.second.rfind("call ", 0) == 0;
            })));
        state.counters["held_per_req"] = perRequest(
            static_cast<double>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
                return line.second.rfind("held ", 0) == 0;
            })));
        state.counters["agent_cpu_us_per_req"] =
            perRequest((zvbench::CpuSeconds(agent.Pid()) - agentCpu) * 1e6);
        state.counters["hub_cpu_us_per_req"] = perRequest((ProcessCpuSeconds() - hubCpu) * 1e6);
    }
}

void BM_InfraPingInFlight(benchmark::State& state) {
    RunInFlight(state, AgentOnHub::Instance(), kInFlight, kRequests);
}

void BM_InfraPingInFlight64(benchmark::State& state) {
    RunInFlight(state, AgentOnHub::Instance(), kManyInFlight, kRequests);
}

// Server -> agent -> plug-in -> agent -> server, the plug-in answering the
// message itself; back to back, so that the plug-in stays active (it has
// exchanged within its short poll). Each message waits in the agent until
// the plug-in's next poll, which after a cycle without data comes after
// the plug-in's short poll pause.
void BM_PluginEchoRoundTrip(benchmark::State& state) {
    RunSequential(state, AgentOnHub::WithPlugin(), "no answer from the plug-in", 0ms);
}

void BM_PluginEchoInFlight(benchmark::State& state) {
    RunInFlight(state, AgentOnHub::WithPlugin(), kInFlight, kPluginRequests);
}

void BM_PluginEchoInFlight64(benchmark::State& state) {
    RunInFlight(state, AgentOnHub::WithPlugin(), kManyInFlight, kPluginRequests);
}

// The same round trip to a plug-in that has been idle for longer than its
// longest poll pause: the message waits for the plug-in's next poll.
void BM_PluginIdleRoundTrip(benchmark::State& state) {
    RunSequential(state, AgentOnHub::WithPlugin(), "no answer from the plug-in", kPluginIdleGap);
}

// The transport's bare 1 KB exchange against the same hub, answering each
// call at once.
void BM_BareExchangeBaseline(benchmark::State& state) {
    zvtesthub::TestHub hub(HubOptions(zvtesthub::HubMode::Scripted));
    hub.SetDefaultAction(zvtesthub::Action::Reply(std::string(512, 'm'), std::string(512, 'd')));
    hub.Start();
    auto client = std::make_shared<zvtesthub::HubClient>(zvtesthub::TargetOf(hub), "bench.YWA");
    client->Start(10000, nullptr);
    client->call_ping_impl(1000, nullptr);
    ywCore::manualresetevent wake;
    const std::string manifest(512, 'c');
    const std::vector<unsigned char> data(512, 0xA5);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto begin = Clock::now();
        client->begin_async_exchange("bench.YWA", manifest, data, 5000, nullptr);
        RPC_STATUS status = 0xFFFF;
        ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t answer;
        std::pair<std::uint64_t, bool> result{0, true};
        while (result.second) {
            result = client->poll_async_exchange(status, answer, 5000, wake.GetHandle(), nullptr);
        }
        if (result.first != 0 || status != 0 || !answer) {
            state.SkipWithError("an exchange ended without the hub's answer");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    RecordLatencyPercentiles(state, micros);
    client->Stop(1000);
    client.reset();
    hub.Stop();
}

// User and system CPU seconds of a process, and its resident memory in KiB.
std::pair<double, double> ProcessFigures(pid_t pid) {
    const double cpu = zvbench::CpuSeconds(pid);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double rss = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6));
    }
    return {cpu, rss};
}

void BM_ConnectedAgentIdle(benchmark::State& state) {
    AgentOnHub& agent = AgentOnHub::Instance();
    for (auto _ : state) {
        // The last answer's send finishes; then nothing is asked.
        std::this_thread::sleep_for(2s);
        const auto before = ProcessFigures(agent.Pid());
        std::this_thread::sleep_for(60s);
        const auto after = ProcessFigures(agent.Pid());
        state.counters["cpu_s_per_60s"] = after.first - before.first;
        state.counters["rss_kib"] = after.second;
    }
}

// The provisioning run "-provision -s" against the hub in provisioning
// mode, which takes the run's request and never answers it while it
// releases each poll at once with nothing in it: the run waits for its
// "wait" to end. Once the request is at the hub and the start-up works have
// ended, the run's CPU seconds over the window and its resident memory.
void BM_ProvisioningRunWaiting(benchmark::State& state) {
    zvtesthub::HubOptions options = HubOptions(zvtesthub::HubMode::Queue);
    // A client that asks to be provisioned has no certificate yet.
    options.requireClientCertificate = false;
    options.holdTime = kProvisioningHold;
    zvtesthub::TestHub hub(options);
    hub.Start();
    auto tasks =
        std::make_unique<zvtesthub::HubTasks>(hub.Processor(), zvtesthub::HubTasks::EventSink_t());
    zvtesthub::ProvisionReply nothing;
    nothing.kind = zvtesthub::ProvisionReply::Kind::Nothing;
    tasks->SetProvisionReply(nothing);

    const Folder folder;
    const std::string program = PlaceAgent(folder, "<ExecutionMode>provision</ExecutionMode>", "");
    const std::string output = folder.Path("output.txt");
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe2 failed");
        return;
    }
    const pid_t pid =
        StartInGroup(program,
                     {"-provision", "-s", "target=127.0.0.1", "port=" + std::to_string(hub.Port()),
                      "provisionCaThumbprint=" +
                          zvCertMgtX509::OpenSSLHelpers::x509_fingerprint(HubCertificates::Ca()),
                      "wait=" + std::to_string(kProvisioningWaitMs)},
                     in[0], output);
    ::close(in[0]);
    for (auto _ : state) {
        if (!tasks->WaitUntil(
                [](const zvtesthub::TaskLog& log) { return !log.provisionRequests.empty(); },
                20s)) {
            std::ifstream text(output);
            std::fprintf(stderr, "%s\n",
                         std::string((std::istreambuf_iterator<char>(text)),
                                     std::istreambuf_iterator<char>())
                             .c_str());
            state.SkipWithError("the run's provisioning request did not reach the hub");
            break;
        }
        std::this_thread::sleep_for(2s);
        const auto before = ProcessFigures(pid);
        std::this_thread::sleep_for(kWaitingWindow);
        const auto after = ProcessFigures(pid);
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) {
            state.SkipWithError("the run ended within the window");
            break;
        }
        state.counters["cpu_s_per_30s"] = after.first - before.first;
        state.counters["rss_kib"] = after.second;
    }
    ::kill(-pid, SIGTERM);
    EndGroup(pid, 10s);
    ::close(in[1]);
    tasks.reset();
    hub.Stop();
}

// The figure of the line "VmHWM:" or "VmRSS:" of /proc/<pid>/status, in
// bytes; 0 when unreadable.
double StatusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// Sets the peak to the resident size now; the resident size then.
double ResetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return StatusBytes(pid, "VmRSS");
}

// Random letters, digits, "-" and "_": text that packing makes no smaller
// than a job's Base64 output.
std::string RandomText(std::size_t size) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::mt19937_64 random(84);
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t bits = random();
        for (std::size_t j = i; j < i + 8 && j < size; ++j, bits >>= 6)
            text[j] = kAlphabet[bits & 63];
    }
    return text;
}

// How much a large message raises the agent's peak memory (VmHWM, reset to
// the resident size just before) on its way, as a multiple of its data:
// one message of range(0) MiB from the plug-in to the server, then one from
// the server to the plug-in (which answers it briefly).
void BM_AgentLargeMessage(benchmark::State& state) {
    AgentOnHub& agent = AgentOnHub::WithPlugin();
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    // The hub keeps a message that comes in chunks in a file until it is
    // whole.
    boost::filesystem::create_directories(zv::directories::GetAppDataDirectory() + "/tmp");
    const std::string data = RandomText(size);
    for (auto _ : state) {
        std::this_thread::sleep_for(1s);
        double base = ResetPeak(agent.Pid());
        const std::size_t from = agent.Messages();
        agent.PluginSends(data);
        if (!agent.WaitForLarge(from, size, 300s)) {
            state.SkipWithError("the plug-in's message did not reach the hub");
            return;
        }
        const double toServer = StatusBytes(agent.Pid(), "VmHWM") - base;
        std::this_thread::sleep_for(1s);
        base = ResetPeak(agent.Pid());
        const std::size_t before = agent.Messages();
        agent.SendData(data);
        if (!agent.WaitForMessages(before, 300s)) {
            state.SkipWithError("no answer from the plug-in");
            return;
        }
        const double toPlugin = StatusBytes(agent.Pid(), "VmHWM") - base;
        state.counters["to_server_growth_x"] = toServer / static_cast<double>(size);
        state.counters["to_server_growth_mib"] = toServer / 1024 / 1024;
        state.counters["to_plugin_growth_x"] = toPlugin / static_cast<double>(size);
        state.counters["to_plugin_growth_mib"] = toPlugin / 1024 / 1024;
    }
}

BENCHMARK(BM_BareExchangeBaseline)->UseRealTime()->Iterations(kRequests);
BENCHMARK(BM_InfraPingRoundTrip)->UseRealTime()->Iterations(kRequests);
BENCHMARK(BM_InfraPingStages)->UseRealTime()->Iterations(200);
BENCHMARK(BM_InfraPingInFlight)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InfraPingInFlight64)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PluginEchoRoundTrip)->UseRealTime()->Iterations(kPluginSequential);
BENCHMARK(BM_PluginEchoInFlight)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PluginEchoInFlight64)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PluginIdleRoundTrip)->UseRealTime()->Iterations(kIdleRoundTrips);
BENCHMARK(BM_ConnectedAgentIdle)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ProvisioningRunWaiting)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AgentLargeMessage)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100);

void Summary(const FiguresReporter& figures) {
    const double bare50 = figures.Figure("BM_BareExchangeBaseline", "p50_us");
    const double bare99 = figures.Figure("BM_BareExchangeBaseline", "p99_us");
    const double ping50 = figures.Figure("BM_InfraPingRoundTrip", "p50_us");
    const double ping99 = figures.Figure("BM_InfraPingRoundTrip", "p99_us");
    if (bare50 > 0 && ping50 > 0) {
        std::printf(
            "infraPing round trip through the agent: p50 %.0f us, p99 %.0f us; bare 1 KB "
            "exchange over the same hub: p50 %.0f us, p99 %.0f us; ratio p50 %.1f, p99 %.1f\n",
            ping50, ping99, bare50, bare99, ping50 / bare50, ping99 / bare99);
    }
    const double plugin50 = figures.Figure("BM_PluginEchoRoundTrip", "p50_us");
    const double plugin99 = figures.Figure("BM_PluginEchoRoundTrip", "p99_us");
    if (bare50 > 0 && plugin50 > 0) {
        std::printf(
            "%s round trip through the agent and an active plug-in: p50 %.0f us, p99 %.0f us; "
            "ratio to the bare exchange p50 %.1f, p99 %.1f\n",
            kEchoType, plugin50, plugin99, plugin50 / bare50, plugin99 / bare99);
    }
    const double bareRate = figures.Figure("BM_BareExchangeBaseline", "items_per_second");
    const struct {
        const char* benchmark;
        const char* what;
        int inFlight;
    } loads[] = {{"BM_InfraPingInFlight", "infraPing", kInFlight},
                 {"BM_InfraPingInFlight64", "infraPing", kManyInFlight},
                 {"BM_PluginEchoInFlight", kEchoType, kInFlight},
                 {"BM_PluginEchoInFlight64", kEchoType, kManyInFlight}};
    for (const auto& load : loads) {
        const double rps = figures.Figure(load.benchmark, "rps");
        if (rps > 0 && bareRate > 0) {
            std::printf(
                "%s requests per second with %d in flight: %.0f; bare exchanges per second (one "
                "at a time): %.0f; ratio %.2f; per request %.2f calls (%.2f held), CPU %.0f us "
                "in the agent and %.0f us in the hub\n",
                load.what, load.inFlight, rps, bareRate, bareRate / rps,
                figures.Figure(load.benchmark, "calls_per_req"),
                figures.Figure(load.benchmark, "held_per_req"),
                figures.Figure(load.benchmark, "agent_cpu_us_per_req"),
                figures.Figure(load.benchmark, "hub_cpu_us_per_req"));
        }
    }
    if (figures.Figure("BM_PluginIdleRoundTrip", "p50_us") > 0) {
        std::printf(
            "%s round trip to a plug-in idle for %lld s (it polls again after its pause): p50 "
            "%.0f us, p99 %.0f us over %d round trips\n",
            kEchoType, static_cast<long long>(kPluginIdleGap.count()),
            figures.Figure("BM_PluginIdleRoundTrip", "p50_us"),
            figures.Figure("BM_PluginIdleRoundTrip", "p99_us"), kIdleRoundTrips);
    }
    if (figures.Figure("BM_InfraPingStages", "calls_per_rt") > 0) {
        const auto stage = [&](const char* name, const char* p) {
            return figures.Figure("BM_InfraPingStages", std::string(name) + p);
        };
        std::printf(
            "infraPing stages one at a time, us p50/p90: hub sends the task %.0f/%.0f, agent "
            "answers the task %.0f/%.0f, hub takes the answer %.0f/%.0f, agent sends the "
            "response %.0f/%.0f, hub takes the response %.0f/%.0f; %.2f calls and %.2f held "
            "calls per round trip\n",
            stage("hub_task_out", "_p50"), stage("hub_task_out", "_p90"),
            stage("agent_answer", "_p50"), stage("agent_answer", "_p90"),
            stage("hub_answer_in", "_p50"), stage("hub_answer_in", "_p90"),
            stage("agent_response", "_p50"), stage("agent_response", "_p90"),
            stage("hub_message_in", "_p50"), stage("hub_message_in", "_p90"),
            figures.Figure("BM_InfraPingStages", "calls_per_rt"),
            figures.Figure("BM_InfraPingStages", "held_per_rt"));
    }
    if (figures.Figure("BM_ConnectedAgentIdle", "rss_kib") > 0) {
        std::printf(
            "connected agent, polls held by the hub: %.2f CPU seconds in 60 s, RSS %.0f KiB\n",
            figures.Figure("BM_ConnectedAgentIdle", "cpu_s_per_60s"),
            figures.Figure("BM_ConnectedAgentIdle", "rss_kib"));
    }
    if (figures.Figure("BM_ProvisioningRunWaiting", "rss_kib") > 0) {
        std::printf(
            "provisioning run waiting for an answer that never comes (polls released at once): "
            "%.2f CPU seconds in %lld s, RSS %.0f KiB\n",
            figures.Figure("BM_ProvisioningRunWaiting", "cpu_s_per_30s"),
            static_cast<long long>(kWaitingWindow.count()),
            figures.Figure("BM_ProvisioningRunWaiting", "rss_kib"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    return zvbench::RunTlsBenchmarks(argc, argv, &Summary);
}
