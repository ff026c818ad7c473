// What large messages cost the discovery plug-in: the program run by the
// real agent, the agent connected to the loopback hub in task mode, as
// "make run" installs it (the packaged manifest, its default log level).
// Measured: the rise of the plug-in's peak memory (VmHWM, reset to its
// resident size by /proc/<pid>/clear_refs just before the request) over
// one request, in multiples of the message's size, for
// - a "GetMachineInfo" whose script prints 1, 10 and 100 MiB of JSON-like
//   text (the answer carries it escaped: each quote and line end takes a
//   backslash, about a fifth larger), and
// - a "DetectPlugins" package request of 1, 10 and 100 MiB (one package
//   object with a long member), which reaches the plug-in as a file of the
//   chunked transfer and is held as the pending request while it runs.
// The bare baseline is the size itself: one copy held. The agent's rise is
// shown beside, for the record.
//
// Figures of one run on the development machine (1, 10, 100 MiB):
// - machine information: 2.52, 2.58, 2.70 times the answer (a 100 MiB
//   output makes a 118 MiB answer): the answer text, written once at its
//   measured size, and the message's XML text that the plug-in client packs
//   from it (each escaped quote of the answer takes six bytes there).
// - package request: 5.34, 5.95, 5.99 times before the operation took the
//   request's data over; 4.57, 4.97, 5.00 before the plug-in API took the
//   plug-in client's message over and the package manager took the text
//   over and read it in place; now 2.83, 2.99, 3.00: the peak comes as the
//   request arrives, while the plug-in client reads its data file whole and
//   builds the message from that text.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "HubCertificates.h"
#include "HubTasks.h"
#include "TestHub.h"
#include "core/host/directories.h"
#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "figures_reporter.h"
#include "program_group.h"
#include "tls_bench_main.h"

namespace {

using zvbench::EndGroup;
using zvbench::RunToEnd;
using zvbench::StartInGroup;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zvtesthub::HubCertificates;

constexpr const char* kAgentId = "bench-discovery-agent";
constexpr const char* kDiscoveryId = "Discovery";
constexpr const char* kDiscoveryFile = "Zorvik.Agent.Discovery.Plugin";
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kClientPollMs = 60000;
constexpr int kHoldMs = 58000;

struct Folder {
    Folder() {
        char pattern[] = "/tmp/bench-discovery-XXXXXX";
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
    boost::system::error_code ec;
    const std::string canonical = boost::filesystem::canonical(program, ec).string();
    if (ec) return -1;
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

// The figure of a "VmHWM:" or "VmRSS:" line of /proc/<pid>/status, in bytes.
double StatusBytes(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

// Sets the peak to the resident size now; the resident size then.
double ResetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return StatusBytes(pid, "VmRSS");
}

ywAsyncRpcCommon::CPropertyMap DiscoveryMessage(const std::string& type, std::string data) {
    ywAsyncRpcCommon::CPropertyMap message;
    message.Set("MessageType", type);
    message.Set("RecipientId", kDiscoveryId);
    message.Set("SenderId", "BenchServer");
    message.Set("TargetEndpointId", kAgentId);
    message.Set("Timeout", "600");
    message.Set("MessageData", std::move(data));
    return message;
}

// The data of a "GetMachineInfo" request that runs the script.
std::string ScriptData(const std::string& script) {
    return zv::rjson::object()
        .add("machine_info",
             ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(script.data()),
                                  script.size(), false))
        .write();
}

// What the answer's data says: its error code (-1 when it is no such
// object) and the length of its "machine_info" text.
struct MachineInfoAnswer {
    int code = -1;
    std::size_t length = 0;
    std::string message;
};

MachineInfoAnswer ReadAnswer(const std::string& data) {
    MachineInfoAnswer answer;
    const zv::rjson root = zv::rjson::parse(data);
    if (!root.is_object() || !root.has("errorCode")) return answer;
    answer.code = root.at("errorCode").to_int32();
    answer.length = root.has("machine_info") ? root.at("machine_info").to_string().size() : 0;
    answer.message = root.has("errorMessage") ? root.at("errorMessage").to_string() : "";
    return answer;
}

// The agent program with the discovery plug-in installed as "make run"
// installs it, the agent connected to the hub in task mode for the whole
// run.
class DiscoveryOnHub {
public:
    static DiscoveryOnHub& Instance() {
        static DiscoveryOnHub instance;
        return instance;
    }

    // Sends the message to the plug-in, and waits for the answer to it: the
    // answer's data, or nothing (false) at the deadline. The hub's record of
    // the answer is read in place, not copied.
    bool Ask(ywAsyncRpcCommon::CPropertyMap message, std::chrono::milliseconds deadline,
             const std::function<void(const ywAsyncRpcCommon::CPropertyMap&)>& take) {
        const std::string id =
            tasks->SendAgentMessage(std::string(kAgentId) + ".YWA", std::move(message), 60s);
        return tasks->WaitUntil(
            [&](const zvtesthub::TaskLog& log) {
                for (std::size_t i = seen; i < log.messages.size(); ++i) {
                    const auto& map = log.messages[i].map;
                    const auto to = map.find("ResponseTo");
                    if (to == map.end() || to->second != id) continue;
                    take(map);
                    seen = i + 1;
                    return true;
                }
                return false;
            },
            deadline);
    }

    pid_t AgentPid() const { return agentPid; }
    pid_t PluginPid() const { return ChildRunning(agentPid, pluginProgram); }
    const std::string& Failure() const { return failure; }
    std::string Work() const { return folder.Path("work"); }

private:
    DiscoveryOnHub() : hub(HubOptions()) {
        // The hub keeps a message that comes in chunks in a file of its
        // temporary folder until it is whole.
        boost::filesystem::create_directories(zv::directories::GetTempDirectory());
        hub.Start();
        tasks = std::make_unique<zvtesthub::HubTasks>(hub.Processor(),
                                                      zvtesthub::HubTasks::EventSink_t());
        MakeFolder(folder.Path("cert"));
        MakeFolder(Work());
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
        InstallDiscovery();
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        agentPid = StartInGroup(agent, {"-debug"}, in[0], folder.Path("agent.txt"));
        ::close(in[0]);
        input = in[1];
        // Ready once a small machine-information request is answered.
        const std::string data = ScriptData("printf '{}'\n");
        const auto deadline = Clock::now() + 90s;
        bool ready = false;
        while (!ready && Clock::now() < deadline) {
            Ask(DiscoveryMessage("GetMachineInfo", data), 5s,
                [&](const ywAsyncRpcCommon::CPropertyMap& map) {
                    ready = ReadAnswer(map.GetValue("MessageData")).code == 0;
                });
        }
        if (!ready) {
            const std::string log = ReadText(folder.Path("agent.txt"));
            std::fprintf(stderr, "%s\n",
                         log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
            failure = "the discovery plug-in did not answer within 90 s";
        }
    }
    ~DiscoveryOnHub() {
        if (agentPid > 0) {
            // Enter ends the console run, and with it the plug-in.
            if (::write(input, "\n", 1) < 0) ::kill(-agentPid, SIGKILL);
            ::close(input);
            EndGroup(agentPid, 30s);
        }
        tasks.reset();
        hub.Stop();
    }

    // The packaged manifest, with the agent's watchdog off so that its pings
    // do not fall into a measurement.
    void InstallDiscovery() {
        const std::string plugins = folder.Path("Plugins");
        MakeFolder(plugins);
        MakeFolder(plugins + "/" + kDiscoveryId);
        pluginProgram = plugins + "/" + kDiscoveryId + "/" + kDiscoveryFile;
        PlaceProgram(ZV_DISCOVERY_PROGRAM, pluginProgram);
        std::string manifest =
            ReadText(std::string(ZV_SOURCE_DIR) + "/packaging/" + kDiscoveryId + ".Agent.plugin");
        const auto version = manifest.find("@VERSION@");
        if (version == std::string::npos) throw std::runtime_error("no version in the manifest");
        manifest.replace(version, 9, "1.0.0.0");
        const auto end = manifest.rfind('}');
        if (end == std::string::npos) throw std::runtime_error("the manifest is no object");
        manifest.insert(end, ",\"watchDogInterval\":\"none\"");
        WriteFile(plugins + "/" + kDiscoveryId + ".Agent.plugin", manifest);
    }

    Folder folder;
    zvtesthub::TestHub hub;
    std::unique_ptr<zvtesthub::HubTasks> tasks;
    std::string pluginProgram;
    std::string failure;
    std::size_t seen = 0;
    pid_t agentPid = -1;
    int input = -1;
};

// Resets both peaks, runs the request, and records the rises in multiples
// of the message's size (the data of the request, or of the answer, that
// the request returns; 0 when it failed) and in MiB.
void MeasureRequest(benchmark::State& state, DiscoveryOnHub& discovery,
                    const std::function<double()>& request) {
    const pid_t plugin = discovery.PluginPid();
    if (plugin <= 0) {
        state.SkipWithError("no discovery process under the agent");
        return;
    }
    const double pluginBase = ResetPeak(plugin);
    const double agentBase = ResetPeak(discovery.AgentPid());
    const double size = request();
    if (size <= 0) return;
    const double pluginGrowth = StatusBytes(plugin, "VmHWM") - pluginBase;
    const double agentGrowth = StatusBytes(discovery.AgentPid(), "VmHWM") - agentBase;
    state.counters["plugin_growth_x"] = pluginGrowth / size;
    state.counters["plugin_growth_mib"] = pluginGrowth / kMiB;
    state.counters["agent_growth_x"] = agentGrowth / size;
    state.counters["message_mib"] = size / kMiB;
}

// A script whose standard output is the argument's MiB of JSON-like text:
// one line of a package list over and over.
void BM_DiscoveryMachineInfo(benchmark::State& state) {
    DiscoveryOnHub& discovery = DiscoveryOnHub::Instance();
    if (!discovery.Failure().empty()) {
        state.SkipWithError(discovery.Failure().c_str());
        return;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
    const std::string data = ScriptData(
        "yes '{\"name\":\"libexample-utils\",\"version\":\"2.36.1-8+deb12u1\",\"arch\":"
        "\"amd64\"}' | head -c " +
        std::to_string(bytes) + "\n");
    for (auto _ : state) {
        MeasureRequest(state, discovery, [&] {
            MachineInfoAnswer answer;
            double size = 0;
            const bool answered = discovery.Ask(DiscoveryMessage("GetMachineInfo", data), 300s,
                                                [&](const ywAsyncRpcCommon::CPropertyMap& map) {
                                                    const auto found = map.find("MessageData");
                                                    if (found == map.end()) return;
                                                    answer = ReadAnswer(found->second);
                                                    size =
                                                        static_cast<double>(found->second.size());
                                                });
            if (!answered || answer.code != 0 || answer.length != bytes) {
                state.SkipWithError(("no whole machine-information answer: code " +
                                     std::to_string(answer.code) + ", " +
                                     std::to_string(answer.length) + " bytes, " + answer.message)
                                        .c_str());
                return 0.0;
            }
            state.counters["output_mib"] = static_cast<double>(bytes) / kMiB;
            return size;
        });
    }
}

// A "DetectPlugins" request of the argument's MiB: one package that is not
// installed, with a description that long.
void BM_DiscoveryPackageRequest(benchmark::State& state) {
    DiscoveryOnHub& discovery = DiscoveryOnHub::Instance();
    if (!discovery.Failure().empty()) {
        state.SkipWithError(discovery.Failure().c_str());
        return;
    }
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    const std::string head = "{\"plugins\":[{\"id\":\"bench-absent\",\"description\":\"";
    const std::string tail = "\"}]}";
    std::string request = head;
    request.reserve(bytes);
    const std::string words = "a plug-in that is not installed on this machine; ";
    while (request.size() + words.size() + tail.size() <= bytes) request += words;
    request.append(bytes - tail.size() - request.size(), 'x');
    request += tail;
    for (auto _ : state) {
        MeasureRequest(state, discovery, [&] {
            std::string status;
            const bool answered = discovery.Ask(DiscoveryMessage("DetectPlugins", request), 300s,
                                                [&](const ywAsyncRpcCommon::CPropertyMap& map) {
                                                    status = map.GetValue("ResponseStatus");
                                                });
            if (!answered || status != "ValidResponse") {
                state.SkipWithError(
                    ("no valid answer to the package request: [" + status + "]").c_str());
                return 0.0;
            }
            return static_cast<double>(bytes);
        });
    }
}

BENCHMARK(BM_DiscoveryMachineInfo)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100);
BENCHMARK(BM_DiscoveryPackageRequest)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100);

// The reporter keeps the figures of a benchmark's last argument, the
// largest size; the table above shows every size.
void Summary(const FiguresReporter& figures) {
    for (const char* name : {"BM_DiscoveryMachineInfo", "BM_DiscoveryPackageRequest"}) {
        if (figures.Figure(name, "plugin_growth_mib") <= 0) continue;
        std::printf(
            "%s, largest size: a message of %.0f MiB raised the plug-in's peak by %.0f MiB, %.2f "
            "times its size (bare baseline 1.00, one copy held; goal at most 3), the agent's by "
            "%.2f times\n",
            name, figures.Figure(name, "message_mib"), figures.Figure(name, "plugin_growth_mib"),
            figures.Figure(name, "plugin_growth_x"), figures.Figure(name, "agent_growth_x"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    return zvbench::RunTlsBenchmarks(argc, argv, &Summary);
}
