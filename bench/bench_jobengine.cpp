// The job-engine plug-in run by the real agent, the agent connected to the
// loopback hub in task mode. Measured, side by side in the same run: the
// time from the hub's "AddJob" of a trivial one-shot job to the hub's
// receipt of that job's "ProcessFinishedJobs" result, and the round trip of
// an "infraPing" from the hub to the engine over the same path (50 of each,
// interleaved; median and p99). Then, with 20 jobs stored far in the future
// and no job child, the engine idle over 60 s: its CPU time (clock ticks of
// /proc/<pid>/stat and the nanoseconds of each thread's schedstat), its
// proportional set size (smaps_rollup) and the wake-ups (voluntary and
// involuntary context switches) of each of its threads, with where each
// thread waits. Last, one job each whose result carries 1, 10 and 100 MiB:
// the rise of the engine's and the agent's peak memory, in multiples of
// that size.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "HubCertificates.h"
#include "HubTasks.h"
#include "TestHub.h"
#include "core/host/directories.h"
#include "core/text/rjson.h"
#include "figures_reporter.h"
#include "jobengine_jobs.h"
#include "program_group.h"
#include "tls_bench_main.h"

namespace {

using zvbench::EndGroup;
using zvbench::RunToEnd;
using zvbench::StartInGroup;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zvtesthub::HubCertificates;

constexpr const char* kAgentId = "bench-engine-agent";
constexpr const char* kEngineId = "JobEngine";
constexpr const char* kEngineFile = "Zorvik.Agent.JobEngine.Plugin";
constexpr int kRounds = 50;
constexpr int kStoredJobs = 20;
constexpr auto kIdleWindow = 60s;
// The agent's poll time; the hub holds each poll a little less, so that the
// agent's own traffic does not wake the engine's path during the idle run.
constexpr int kClientPollMs = 60000;
constexpr int kHoldMs = 58000;
// The wait of the jobs stored for the idle run: ten years.
constexpr const char* kFarAway = "3650.00:00:00";

struct Folder {
    Folder() {
        char pattern[] = "/tmp/bench-jobengine-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
        // The agent trusts a plug-in only below folders that only their
        // owner can change.
        ::chmod(path.c_str(), 0755);
    }
    ~Folder() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    std::string Path(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void MakeFolder(const std::string& path) {
    boost::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0755);
}

// Hard link, else a copy, made executable.
void PlaceProgram(const std::string& from, const std::string& to) {
    boost::system::error_code ec;
    boost::filesystem::create_hard_link(from, to, ec);
    if (ec) boost::filesystem::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
}

const HubCertificates& Certificates() {
    static const Folder folder;
    static const HubCertificates certificates(folder.path);
    return certificates;
}

zvtesthub::HubOptions HubOptions() {
    zvtesthub::HubOptions options;
    options.certificateChainFile = Certificates().caFile;
    options.privateKeyFile = Certificates().caKeyFile;
    options.clientCaFile = Certificates().caFile;
    options.mode = zvtesthub::HubMode::Queue;
    options.holdTime = std::chrono::milliseconds(kHoldMs);
    options.serverId = "SRVA.ZUR";
    return options;
}

// The pid of the parent's child that runs the program file; -1 when none.
pid_t ChildRunning(pid_t parent, const std::string& program) {
    const std::string canonical = boost::filesystem::canonical(program).string();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadText("/proc/" + name + "/stat");
        const auto close = stat.rfind(") ");
        if (close == std::string::npos) continue;
        // State, then the parent's pid.
        const auto blank = stat.find(' ', close + 2);
        if (blank == std::string::npos || std::atoi(stat.c_str() + blank + 1) != parent) continue;
        char exe[4096];
        const ssize_t length = ::readlink(("/proc/" + name + "/exe").c_str(), exe, sizeof(exe) - 1);
        if (length > 0 && std::string(exe, static_cast<std::size_t>(length)) == canonical) {
            found = std::atoi(name.c_str());
            break;
        }
    }
    ::closedir(proc);
    return found;
}

ywAsyncRpcCommon::CPropertyMap EngineMessage(const std::string& type, const std::string& data) {
    ywAsyncRpcCommon::CPropertyMap message;
    message.Set("MessageType", type);
    message.Set("RecipientId", kEngineId);
    message.Set("TargetEndpointId", kAgentId);
    message.Set("MessageData", data);
    return message;
}

// A job of the echo type that runs once, ten years after it is added.
std::string FarJobRequest() {
    const zv::rjson oneShot = zv::rjson::parse(programtest::JobRequest(programtest::kEchoJobType));
    zv::rjson schedule = zv::rjson::object();
    schedule.add("Job", oneShot.at("Job"))
        .add("NotificationAddress", oneShot.at("NotificationAddress").to_string())
        .add("RunOnce", true)
        .add("InitialWait", kFarAway);
    return schedule.write();
}

// The agent program with the engine installed as a plug-in that starts with
// it, the agent connected to the hub in task mode for the whole run. The
// agent's secure-string key is made first (-initsecurestring), so that the
// engine's database key can be stored.
class EngineOnHub {
public:
    static EngineOnHub& Instance() {
        static EngineOnHub instance;
        return instance;
    }

    // Sends the message to the engine; its message ID.
    std::string Send(ywAsyncRpcCommon::CPropertyMap message) {
        return tasks->SendAgentMessage(std::string(kAgentId) + ".YWA", std::move(message), 30s);
    }

    // Waits for the first message from index `from` on that the condition
    // takes; its index, or -1 at the deadline.
    long WaitForMessage(std::size_t from,
                        const std::function<bool(const ywAsyncRpcCommon::CPropertyMap&)>& take,
                        std::chrono::milliseconds deadline) {
        long found = -1;
        tasks->WaitUntil(
            [&](const zvtesthub::TaskLog& log) {
                for (std::size_t i = from; i < log.messages.size(); ++i) {
                    if (take(log.messages[i].map)) {
                        found = static_cast<long>(i);
                        return true;
                    }
                }
                return false;
            },
            deadline);
        return found;
    }
    long WaitForResponse(std::size_t from, const std::string& messageId,
                         std::chrono::milliseconds deadline) {
        return WaitForMessage(
            from,
            [&](const ywAsyncRpcCommon::CPropertyMap& map) {
                return map.GetValue("ResponseTo") == messageId;
            },
            deadline);
    }
    ywAsyncRpcCommon::CPropertyMap MessageAt(long index) {
        return tasks->Snapshot().messages.at(static_cast<std::size_t>(index)).map;
    }
    std::size_t Messages() { return tasks->Snapshot().messages.size(); }

    // Acknowledges a result message as the server does.
    void Acknowledge(const ywAsyncRpcCommon::CPropertyMap& result) {
        auto answer = EngineMessage("ProcessFinishedJobs", "true");
        answer.Set("ResponseTo", result.GetValue("MessageId"));
        answer.Set("ResponseStatus", "ValidResponse");
        Send(answer);
    }

    // Adds the job and waits for the engine's answer: the new job's ID (the
    // answer's JSON text), empty without a valid answer.
    std::string AddJob(const std::string& schedule, std::chrono::milliseconds deadline) {
        const std::size_t from = Messages();
        const std::string id = Send(EngineMessage("AddJob", schedule));
        const long at = WaitForResponse(from, id, deadline);
        if (at < 0) return std::string();
        const auto answer = MessageAt(at);
        if (answer.GetValue("ResponseStatus") != "ValidResponse") return std::string();
        return answer.GetValue("MessageData");
    }

    pid_t AgentPid() const { return agentPid; }
    pid_t EnginePid() const { return ChildRunning(agentPid, engineProgram); }
    std::string EngineLog() const {
        std::string text;
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(folder.Path("appdata/Logs"), ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().rfind(kEngineFile, 0) == 0) {
                text += ReadText(it->path().string());
            }
        }
        return text;
    }
    const std::string& Failure() const { return failure; }
    // The folder of the test job types.
    std::string TestDir() const { return folder.Path("Plugins/Test"); }
    // The IDs of the jobs stored far ahead.
    std::vector<std::string>& FarJobs() { return farJobs; }

private:
    EngineOnHub() : hub(HubOptions()) {
        // The hub keeps a message that comes in chunks (a large result) in
        // a file of its temporary folder until it is whole.
        boost::filesystem::create_directories(zv::directories::GetTempDirectory());
        hub.Start();
        tasks = std::make_unique<zvtesthub::HubTasks>(hub.Processor(),
                                                      zvtesthub::HubTasks::EventSink_t());
        MakeFolder(folder.Path("cert"));
        WriteFile(folder.Path("cert/agent.pem"),
                  HubCertificates::Pem(HubCertificates::Agent()) +
                      HubCertificates::Pem(HubCertificates::AgentKey()),
                  0600);
        WriteFile(folder.Path("cert/ca.pem"),
                  HubCertificates::Pem(HubCertificates::Ca()) +
                      HubCertificates::Pem(HubCertificates::CaKey()),
                  0600);
        const std::string agent = folder.Path("zviagent");
        PlaceProgram(ZV_AGENT_PROGRAM, agent);
        WriteFile(agent + ".cfg",
                  "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><executer>"
                  "<FipsMode>false</FipsMode><enablePerformanceCounters>false</"
                  "enablePerformanceCounters><deviceID>" +
                      std::string(kAgentId) + "</deviceID><clientPoll_ms>" +
                      std::to_string(kClientPollMs) +
                      "</clientPoll_ms></executer><certificate><CertStore>cert</"
                      "CertStore><CertSubject>agent</CertSubject><CACertSubject>ca</"
                      "CACertSubject></certificate><target><host>127.0.0.1</"
                      "host><IPAddress>127.0.0.1</IPAddress><port>" +
                      std::to_string(hub.Port()) +
                      "</port><serverID>SRVA</serverID><deviceID>SRVA</deviceID></target>"
                      "</configuration>\n",
                  0600);
        InstallEngine();
        if (RunToEnd(agent, {"-initsecurestring"}, folder.Path("initsecurestring.txt")) != 0) {
            failure = "-initsecurestring failed: " + ReadText(folder.Path("initsecurestring.txt"));
            return;
        }
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        agentPid = StartInGroup(agent, {"-debug"}, in[0], folder.Path("agent.txt"));
        ::close(in[0]);
        input = in[1];
        // The engine runs its scheduler once its database key is set: until
        // then "AddJob" is refused. A job far in the future shows it ready.
        const auto deadline = Clock::now() + 90s;
        while (Clock::now() < deadline && farJobs.empty()) {
            const std::string id = AddJob(FarJobRequest(), 5s);
            if (!id.empty()) farJobs.push_back(id);
        }
        if (farJobs.empty()) {
            // The end of the engine's log (or of the agent's output) says why.
            std::string log = EngineLog();
            if (log.empty()) log = ReadText(folder.Path("agent.txt"));
            std::fprintf(stderr, "%s\n",
                         log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
            failure = "the engine did not take a job within 90 s";
        }
    }
    ~EngineOnHub() {
        if (agentPid > 0) {
            // Enter ends the console run, and with it the engine.
            if (::write(input, "\n", 1) < 0) ::kill(-agentPid, SIGKILL);
            ::close(input);
            EndGroup(agentPid, 30s);
        }
        tasks.reset();
        hub.Stop();
    }

    // The engine as "make run" installs it (its manifest, program and
    // configuration file), and the test plug-in folder of job types.
    void InstallEngine() {
        const std::string plugins = folder.Path("Plugins");
        MakeFolder(plugins);
        MakeFolder(plugins + "/JobEngine");
        engineProgram = plugins + "/JobEngine/" + kEngineFile;
        // The packaged configuration, with counters off (the run leaves no
        // shared memory) and FIPS mode off like the agent's (this host need
        // not have the FIPS module).
        std::string config =
            ReadText(std::string(ZV_SOURCE_DIR) + "/packaging/" + kEngineFile + ".cfg");
        const auto replace = [&config](const std::string& from, const std::string& to) {
            const auto at = config.find(from);
            if (at == std::string::npos)
                throw std::runtime_error("no [" + from + "] in the configuration");
            config.replace(at, from.size(), to);
        };
        replace("<enable_performance_counters>true<", "<enable_performance_counters>false<");
        replace("<executer>", "<executer><FipsMode>false</FipsMode>");
        WriteFile(engineProgram + ".cfg", config);
        const std::string command = "bash " + std::string(ZV_SOURCE_DIR) +
                                    "/scripts/install-jobengine.sh " + ZV_JOBENGINE_PROGRAM + " " +
                                    plugins;
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("cannot install the engine");
        programtest::WriteJobTypesFolder(plugins + "/Test");
    }

    Folder folder;
    zvtesthub::TestHub hub;
    std::unique_ptr<zvtesthub::HubTasks> tasks;
    std::string engineProgram;
    std::string failure;
    std::vector<std::string> farJobs;
    pid_t agentPid = -1;
    int input = -1;
};

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Interleaved: an "infraPing" round trip to the engine, then a one-shot
// "AddJob" until its result reaches the hub (the result acknowledged after
// the clock stops).
void BM_EngineJobAndPing(benchmark::State& state) {
    EngineOnHub& engine = EngineOnHub::Instance();
    if (!engine.Failure().empty()) {
        state.SkipWithError(engine.Failure().c_str());
        return;
    }
    const std::string schedule = programtest::JobRequest(programtest::kEchoJobType);
    std::vector<double> ping;
    std::vector<double> job;
    std::vector<double> added;
    std::vector<double> run;
    for (auto _ : state) {
        std::size_t from = engine.Messages();
        auto begin = Clock::now();
        const std::string pingId = engine.Send(EngineMessage("infraPing", ""));
        if (engine.WaitForResponse(from, pingId, 30s) < 0) {
            state.SkipWithError("no answer to infraPing");
            break;
        }
        ping.push_back(Micros(Clock::now() - begin));

        from = engine.Messages();
        begin = Clock::now();
        const std::string addId = engine.Send(EngineMessage("AddJob", schedule));
        const long answer = engine.WaitForResponse(from, addId, 30s);
        const auto answered = Clock::now();
        const long result = engine.WaitForMessage(
            from,
            [](const ywAsyncRpcCommon::CPropertyMap& map) {
                return map.GetValue("MessageType") == "ProcessFinishedJobs" &&
                       !map.Has("ResponseTo");
            },
            30s);
        const auto finished = Clock::now();
        if (answer < 0 || result < 0) {
            state.SkipWithError("no answer or no result for the one-shot job");
            break;
        }
        job.push_back(Micros(finished - begin));
        added.push_back(Micros(answered - begin));
        run.push_back(Micros(finished - answered));
        const auto resultMessage = engine.MessageAt(result);
        const std::string jobId = engine.MessageAt(answer).GetValue("MessageData");
        // The answer is the job's ID as a JSON text; the result names it.
        const std::string data = resultMessage.GetValue("MessageData");
        if (jobId.size() < 3 || data.find(jobId.substr(1, jobId.size() - 2)) == std::string::npos) {
            state.SkipWithError(("the result is not the added job's: " + data).c_str());
            break;
        }
        engine.Acknowledge(resultMessage);
    }
    RecordLatencyPercentiles(state, job);
    std::sort(ping.begin(), ping.end());
    std::sort(added.begin(), added.end());
    std::sort(run.begin(), run.end());
    if (!ping.empty()) {
        const auto at = [](const std::vector<double>& v, double q) {
            return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
        };
        state.counters["ping_p50_us"] = at(ping, 0.5);
        state.counters["ping_p99_us"] = at(ping, 0.99);
        state.counters["added_p50_us"] = at(added, 0.5);
        state.counters["run_p50_us"] = at(run, 0.5);
        state.counters["run_p99_us"] = at(run, 0.99);
    }
}

struct ThreadSample {
    std::string name;
    long long switches = 0;
    long long runNanos = 0;
};

// Per thread of the process: name, context switches, nanoseconds run.
std::map<int, ThreadSample> ThreadSamples(pid_t pid) {
    std::map<int, ThreadSample> samples;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string dir = it->path().string();
        ThreadSample sample;
        sample.name = ReadText(dir + "/comm");
        if (!sample.name.empty() && sample.name.back() == '\n') sample.name.pop_back();
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                sample.switches += std::stoll(line.substr(line.find(':') + 1));
            }
        }
        std::ifstream schedstat(dir + "/schedstat");
        schedstat >> sample.runNanos;
        samples[std::stoi(it->path().filename().string())] = sample;
    }
    return samples;
}

// A "Name: <n> kB" line of a /proc file; 0 when missing.
double KibLine(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return 0;
}

void BM_EngineIdle(benchmark::State& state) {
    EngineOnHub& engine = EngineOnHub::Instance();
    if (!engine.Failure().empty()) {
        state.SkipWithError(engine.Failure().c_str());
        return;
    }
    for (auto _ : state) {
        while (engine.FarJobs().size() < static_cast<std::size_t>(kStoredJobs)) {
            const std::string id = engine.AddJob(FarJobRequest(), 30s);
            if (id.empty()) {
                state.SkipWithError("a far job was not added");
                return;
            }
            engine.FarJobs().push_back(id);
        }
        const pid_t pid = engine.EnginePid();
        if (pid <= 0) {
            state.SkipWithError("no engine process under the agent");
            return;
        }
        // The last answers and their writes end; then nothing is asked.
        std::this_thread::sleep_for(3s);
        const std::size_t messagesBefore = engine.Messages();
        const double cpuBefore = zvbench::CpuSeconds(pid);
        // Sampled twice a second (reading /proc wakes none of the engine's
        // threads), so that a thread that ends within the window still
        // counts with what it did up to its last sample; one that starts
        // counts from zero.
        struct Span {
            ThreadSample first;
            ThreadSample last;
            bool started = false;
            bool ended = false;
        };
        std::map<int, Span> spans;
        for (const auto& thread : ThreadSamples(pid))
            spans[thread.first] = {thread.second, thread.second};
        const auto begin = Clock::now();
        std::map<int, ThreadSample> latest;
        while (Clock::now() - begin < kIdleWindow) {
            std::this_thread::sleep_for(500ms);
            latest = ThreadSamples(pid);
            for (const auto& thread : latest) {
                auto found = spans.find(thread.first);
                if (found == spans.end()) {
                    ThreadSample zero;
                    zero.name = thread.second.name;
                    Span span{zero, thread.second};
                    span.started = true;
                    spans[thread.first] = span;
                } else {
                    found->second.last = thread.second;
                }
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const double cpuAfter = zvbench::CpuSeconds(pid);
        if (engine.EnginePid() != pid) {
            state.SkipWithError("the engine process changed within the window");
            return;
        }
        long long switches = 0;
        long long nanos = 0;
        int started = 0;
        int ended = 0;
        std::printf("engine threads over %.0f s (tid name: wake-ups/s, CPU us, where it waits):\n",
                    seconds);
        for (auto& thread : spans) {
            Span& span = thread.second;
            span.ended = latest.count(thread.first) == 0;
            started += span.started ? 1 : 0;
            ended += span.ended ? 1 : 0;
            const long long s = span.last.switches - span.first.switches;
            const long long n = span.last.runNanos - span.first.runNanos;
            switches += s;
            nanos += n;
            std::string wchan = "(ended)";
            if (!span.ended) {
                wchan = ReadText("/proc/" + std::to_string(pid) + "/task/" +
                                 std::to_string(thread.first) + "/wchan");
            }
            std::printf("  %d %-16s %7.3f/s %9.0f us  %s%s\n", thread.first,
                        span.first.name.c_str(), s / seconds, n / 1e3, wchan.c_str(),
                        span.started ? " (started in the window)" : "");
        }
        const auto after = ThreadSamples(pid);
        state.counters["threads_started"] = started;
        state.counters["threads_ended"] = ended;
        state.counters["cpu_ticks_s"] = cpuAfter - cpuBefore;
        state.counters["cpu_sched_s"] = nanos / 1e9;
        state.counters["core_pct"] = nanos / 1e9 / seconds * 100;
        state.counters["wakeups_per_s"] = switches / seconds;
        state.counters["threads"] = static_cast<double>(after.size());
        state.counters["wakeups_per_s_thread"] = switches / seconds / after.size();
        state.counters["pss_kib"] =
            KibLine("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
        state.counters["rss_kib"] = KibLine("/proc/" + std::to_string(pid) + "/status", "VmRSS");
        state.counters["hub_messages"] = static_cast<double>(engine.Messages() - messagesBefore);
        state.counters["children"] = ChildRunning(pid, "/bin/sh") > 0 ? 1 : 0;
    }
}

// The figure of a "VmHWM:" or "VmRSS:" line of /proc/<pid>/status, in bytes.
double StatusBytes(pid_t pid, const std::string& name) {
    return KibLine("/proc/" + std::to_string(pid) + "/status", name) * 1024;
}

// Sets the peak to the resident size now; the resident size then.
double ResetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return StatusBytes(pid, "VmRSS");
}

// A one-shot job whose result carries the argument's MiB of data (Base64 of
// random bytes): how far the peak memory (VmHWM) of the engine and of the
// agent rises above their resident size before the job, in multiples of the
// data's size. The bare baseline is the size itself: one copy held. Above
// the engine's result limit (16 MiB) the result is the limit's error, and
// the figure shows that the output read past it is not kept.
void BM_EngineLargeResult(benchmark::State& state) {
    EngineOnHub& engine = EngineOnHub::Instance();
    if (!engine.Failure().empty()) {
        state.SkipWithError(engine.Failure().c_str());
        return;
    }
    const double size = static_cast<double>(state.range(0)) * 1024 * 1024;
    WriteFile(engine.TestDir() + "/large.size", std::to_string(state.range(0) * 1024 * 1024));
    const std::string schedule = programtest::JobRequest(programtest::kLargeJobType);
    for (auto _ : state) {
        const pid_t pid = engine.EnginePid();
        if (pid <= 0) {
            state.SkipWithError("no engine process under the agent");
            return;
        }
        const double engineBase = ResetPeak(pid);
        const double agentBase = ResetPeak(engine.AgentPid());
        const std::size_t from = engine.Messages();
        const std::string id = engine.AddJob(schedule, 30s);
        if (id.size() < 3) {
            state.SkipWithError("the large job was not added");
            return;
        }
        const long result = engine.WaitForMessage(
            from,
            [&](const ywAsyncRpcCommon::CPropertyMap& map) {
                return map.GetValue("MessageType") == "ProcessFinishedJobs" &&
                       !map.Has("ResponseTo") &&
                       map.GetValue("MessageData").find(id.substr(1, id.size() - 2)) !=
                           std::string::npos;
            },
            300s);
        if (result < 0) {
            state.SkipWithError("no result of the large job at the hub");
            return;
        }
        state.counters["engine_growth_x"] = (StatusBytes(pid, "VmHWM") - engineBase) / size;
        state.counters["agent_growth_x"] =
            (StatusBytes(engine.AgentPid(), "VmHWM") - agentBase) / size;
        state.counters["engine_growth_mib"] =
            (StatusBytes(pid, "VmHWM") - engineBase) / 1024 / 1024;
        state.counters["agent_growth_mib"] =
            (StatusBytes(engine.AgentPid(), "VmHWM") - agentBase) / 1024 / 1024;
        engine.Acknowledge(engine.MessageAt(result));
    }
}

BENCHMARK(BM_EngineJobAndPing)->UseRealTime()->Iterations(kRounds);
BENCHMARK(BM_EngineLargeResult)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100);
BENCHMARK(BM_EngineIdle)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

void Summary(const FiguresReporter& figures) {
    const double job50 = figures.Figure("BM_EngineJobAndPing", "p50_us");
    const double job99 = figures.Figure("BM_EngineJobAndPing", "p99_us");
    const double ping50 = figures.Figure("BM_EngineJobAndPing", "ping_p50_us");
    const double ping99 = figures.Figure("BM_EngineJobAndPing", "ping_p99_us");
    if (job50 > 0 && ping50 > 0) {
        std::printf(
            "one-shot AddJob to its ProcessFinishedJobs at the hub (%d): median %.0f us, p99 "
            "%.0f us; infraPing round trip hub-agent-engine, same run: median %.0f us, p99 %.0f "
            "us; ratio median %.2f, p99 %.2f (AddJob answer alone: median %.0f us; from that "
            "answer to the result: median %.0f us, p99 %.0f us)\n",
            kRounds, job50, job99, ping50, ping99, job50 / ping50, job99 / ping99,
            figures.Figure("BM_EngineJobAndPing", "added_p50_us"),
            figures.Figure("BM_EngineJobAndPing", "run_p50_us"),
            figures.Figure("BM_EngineJobAndPing", "run_p99_us"));
    }
    if (figures.Figure("BM_EngineIdle", "pss_kib") > 0) {
        std::printf(
            "idle engine under the agent, %d jobs stored far ahead, %.0f job children: CPU %.3f s "
            "by ticks, %.4f s by schedstat in %lld s = %.4f %% of one core (aim 0.03 %%); PSS "
            "%.0f KiB (RSS %.0f KiB); %.0f threads (%.0f started, %.0f ended in the window), %.3f "
            "wake-ups/s in all, %.3f per thread\n",
            kStoredJobs, figures.Figure("BM_EngineIdle", "children"),
            figures.Figure("BM_EngineIdle", "cpu_ticks_s"),
            figures.Figure("BM_EngineIdle", "cpu_sched_s"),
            static_cast<long long>(kIdleWindow.count()),
            figures.Figure("BM_EngineIdle", "core_pct"), figures.Figure("BM_EngineIdle", "pss_kib"),
            figures.Figure("BM_EngineIdle", "rss_kib"), figures.Figure("BM_EngineIdle", "threads"),
            figures.Figure("BM_EngineIdle", "threads_started"),
            figures.Figure("BM_EngineIdle", "threads_ended"),
            figures.Figure("BM_EngineIdle", "wakeups_per_s"),
            figures.Figure("BM_EngineIdle", "wakeups_per_s_thread"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    return zvbench::RunTlsBenchmarks(argc, argv, &Summary);
}
