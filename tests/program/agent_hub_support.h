#pragma once
// What the tests of the agent program against the loopback hub share: the
// certificates and the hub's options, the agent's configuration with its
// targets, the agent's answers to server messages, and the probe plug-in
// installed into the agent's plug-ins folder with its records.
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HubCertificates.h"
#include "agent_runner.h"
#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "hub_runner.h"
#include "temp_folder.h"

namespace programtest {

using zvtesthub::HubCertificates;

inline constexpr char kAgentId[] = "e2e-agent";

// The test's certificates, and the chains a hub can present.
struct Certificates {
    zvtest::TempFolder folder{"zv-e2e-certs"};
    HubCertificates files{folder.str()};
    // A leaf issued by the CA, with the CA after it.
    std::string LeafChainFile() const {
        const std::string path = folder.str("leaf-chain.pem");
        zvtest::WriteFile(path, HubCertificates::Pem(HubCertificates::Agent()) +
                                    HubCertificates::Pem(HubCertificates::Ca()));
        return path;
    }
};

struct HubIdentity {
    std::string certificate;
    std::string key;
};

// A hub in task mode whose register answers carry "<server>.ZUR".
inline std::vector<std::string> HubOptions(const Certificates& c, const HubIdentity& identity,
                                           const std::string& server) {
    return {
        "--queue", "--tasks",    "--hold-ms", "500",          "--cert",      identity.certificate,
        "--key",   identity.key, "--ca",      c.files.caFile, "--server-id", server + ".ZUR"};
}

inline HubIdentity CaIdentity(const Certificates& c) {
    return {c.files.caFile, c.files.caKeyFile};
}

struct TargetOf {
    int port;
    std::string server;
};

// The agent in its normal mode with its certificate in the store "cert"
// (and the CA's beside it when withCa), the targets and short times.
inline void Configure(const AgentFolder& folder, const std::vector<TargetOf>& targets, bool withCa,
                      const std::string& deviceId = kAgentId, const std::string& sections = "") {
    boost::filesystem::create_directories(folder.Path("cert"));
    zvtest::WriteFile(folder.Path("cert/agent.pem"),
                      HubCertificates::Pem(HubCertificates::Agent()) +
                          HubCertificates::Pem(HubCertificates::AgentKey()));
    if (withCa) {
        zvtest::WriteFile(folder.Path("cert/ca.pem"),
                          HubCertificates::Pem(HubCertificates::Ca()) +
                              HubCertificates::Pem(HubCertificates::CaKey()));
    }
    std::string target = "<target>";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string n = i == 0 ? "" : std::to_string(i);
        target +=
            "<host" + n + ">127.0.0.1</host" + n + "><IPAddress" + n + ">127.0.0.1</IPAddress" + n +
            "><port" + n + ">" + std::to_string(targets[i].port) + "</port" + n + "><serverID" + n +
            ">" + targets[i].server + "</serverID" + n + "><deviceID" + n + ">" +
            targets[i].server + "</deviceID" + n + "><priority" + n + ">1</priority" + n + ">";
    }
    target += "</target>";
    zvtest::WriteFile(
        folder.Program() + ".cfg",
        "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><executer>"
        "<FipsMode>false</FipsMode><deviceID>" +
            deviceId +
            "</deviceID><clientPoll_ms>1000</clientPoll_ms>"
            "<ReconnectTimeout_ms>1000</ReconnectTimeout_ms><serverTimeoutMeanS>1</"
            "serverTimeoutMeanS><interhubWaitTimeoutS>2</interhubWaitTimeoutS></executer>"
            "<certificate><CertStore>cert</CertStore><CertSubject>agent</CertSubject>"
            "<CACertSubject>ca</CACertSubject></certificate>" +
            target + sections + "</configuration>\n");
}

inline std::vector<std::string> AgentArguments() {
    return {"-debug", "loglevel=29", "logtype=65537"};
}

// The hub's task and command lines, for failure messages.
inline std::string TaskLines(const HubProcess& hub) {
    std::string text;
    for (const auto& line : hub.Lines()) {
        if (line.rfind("task-", 0) == 0 || line.rfind("ok ", 0) == 0 ||
            line.rfind("error ", 0) == 0) {
            text += line + "\n";
        }
    }
    return text;
}

// Stops a console run with ENTER and expects it to end well.
inline void StopAgent(AgentRun& run) {
    run.Write("\n");
    ASSERT_TRUE(run.Wait(std::chrono::seconds(20))) << run.Stdout() << run.Stderr();
    EXPECT_EQ(0, run.ExitCode()) << run.Stderr();
}

// The JSON map of the first "task-message" line from `at` on whose
// "ResponseTo" is the message ID.
inline zv::rjson ResponseTo(HubProcess& hub, const std::string& messageId, std::size_t& at) {
    const std::string line = hub.WaitFor(
        [&](const std::string& l) {
            return l.rfind("task-message ", 0) == 0 &&
                   l.find("\"ResponseTo\":\"" + messageId + "\"") != std::string::npos;
        },
        std::chrono::seconds(15), at);
    if (line.empty()) return zv::rjson::object();
    return zv::rjson::parse(line.substr(line.find('{')));
}

// The lines of the text that hold the part, in order.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        const std::string line = text.substr(begin, end - begin);
        if (line.find(part) != std::string::npos) lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

// The agent's log lines with the text, in order.
inline std::vector<std::string> LogLines(const AgentFolder& folder, const std::string& text) {
    return LinesWith(folder.Log(), text);
}

// A plug-in program to install into the agent's plug-ins folder as
// "<sub>/<fileName>" (sub may name several folders) under a manifest of
// the id.
struct PluginInstall {
    std::string program;
    std::string id;
    std::string sub;
    std::string fileName;
    std::string arguments;
    // Further manifest members, each beginning with a comma.
    std::string manifestExtra;
    // The agent adds its FIPS module and configuration paths to the
    // arguments.
    bool fipsPaths = false;
    // Started with the agent, else when a message for it comes.
    bool preload = true;
};

// Copies the program and writes its manifest, trusted as the agent
// requires: folders and manifest not writable by group or others, the
// program 0755.
inline void InstallPlugin(const AgentFolder& folder, const PluginInstall& plugin) {
    const std::string dir = folder.Path("Plugins/" + plugin.sub);
    boost::filesystem::create_directories(dir);
    for (boost::filesystem::path p = dir; p.string().size() >= folder.Path("Plugins").size();
         p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
    }
    const std::string program = dir + "/" + plugin.fileName;
    boost::filesystem::copy_file(plugin.program, program);
    ::chmod(program.c_str(), 0755);
    const std::string manifest = folder.Path("Plugins/" + plugin.id + ".Agent.plugin");
    const auto flag = [](bool on) { return on ? std::string("true") : std::string("false"); };
    zvtest::WriteFile(manifest, "{\"id\":\"" + plugin.id +
                                    "\",\"processType\":\"exe\",\"preload\":\"" +
                                    (plugin.preload ? "1" : "0") + "\",\"path\":\"" + plugin.sub +
                                    "\",\"fileName\":\"" + plugin.fileName + "\",\"fipsPaths\":\"" +
                                    flag(plugin.fipsPaths) + "\",\"commandLineArguments\":\"" +
                                    plugin.arguments + "\"" + plugin.manifestExtra + "}");
    ::chmod(manifest.c_str(), 0644);
}

// The arguments that send a probe's records to the folder, in the mode.
inline std::string ProbeArguments(const std::string& records, const std::string& mode) {
    std::string arguments = "probe_dir=" + records;
    if (!mode.empty()) arguments += " probe=" + mode;
    return arguments;
}

// The probe plug-in installed as "<sub>/probe", its records sent to the
// folder.
inline void InstallProbe(const AgentFolder& folder, const std::string& id, const std::string& sub,
                         const std::string& records, const std::string& mode) {
    PluginInstall probe;
    probe.program = ZV_PLUGIN_PROBE;
    probe.id = id;
    probe.sub = sub;
    probe.fileName = "probe";
    probe.arguments = ProbeArguments(records, mode);
    InstallPlugin(folder, probe);
}

// The lines of a probe's start record ("<pid>.txt") that begin with the
// prefix, without it.
inline std::vector<std::string> ProbeValues(const std::string& records, const std::string& pid,
                                            const std::string& prefix) {
    std::vector<std::string> values;
    std::istringstream in(zvtest::ReadFile(records + "/" + pid + ".txt"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
    }
    return values;
}

// The pids of the probes that wrote the event.
inline std::vector<std::string> ProbePids(const std::string& records, const std::string& event) {
    std::vector<std::string> pids;
    std::istringstream in(zvtest::ReadFile(records + "/events"));
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        if (blank != std::string::npos && line.substr(blank + 1) == event) {
            pids.push_back(line.substr(0, blank));
        }
    }
    return pids;
}

// The payload word of a hub command that carries the text as it is.
inline std::string HexPayload(const std::string& text) {
    if (text.empty()) return "-";
    std::string hex = "hex:";
    char byte[3];
    for (unsigned char c : text) {
        std::snprintf(byte, sizeof(byte), "%02x", c);
        hex += byte;
    }
    return hex;
}

// The messages the probes writing to the records folder received, in order:
// each {"pid","type","SenderId","MessageData","message":{every property}}.
inline std::vector<zv::rjson> ProbeMessages(const std::string& records) {
    std::vector<zv::rjson> messages;
    std::istringstream in(zvtest::ReadFile(records + "/messages"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) messages.push_back(zv::rjson::parse(line));
    }
    return messages;
}

// Has the probe of the manifest id (its records in the folder) send a
// message of the type and data to "AgentService" and returns the properties
// of the agent's answer (an empty object when none came within the wait).
// `extra` holds further "<key>=<value>" words (values as HexPayload makes
// them); `messageId` gets the request's "MessageId".
inline zv::rjson ProbeAsk(const std::string& records, const std::string& pluginId,
                          const std::string& type, const std::string& data,
                          const std::string& extra = "", std::string* messageId = nullptr,
                          std::chrono::seconds wait = std::chrono::seconds(30)) {
    const std::string id = zv::uuid::ToText(zv::uuid::Generate());
    if (messageId != nullptr) *messageId = id;
    std::string line = id + " " + type + " " + HexPayload(data);
    if (!extra.empty()) line += " " + extra;
    // Renamed into place whole: the probe never reads half a file.
    const std::string path = records + "/send." + pluginId;
    zvtest::WriteFile(path + ".new", line + "\n");
    std::rename((path + ".new").c_str(), path.c_str());
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& record : ProbeMessages(records)) {
            const auto message = record.at("message");
            if (message.has("ResponseTo") && message.at("ResponseTo").to_string() == id) {
                return message;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return zv::rjson::object();
}

// Has the probes writing to the records folder answer every later request
// of the type with the status and data, after the delay; a later call
// replaces the answer.
inline void ProbeAnswers(const std::string& records, const std::string& type,
                         const std::string& status, const std::string& data,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::string line = HexPayload(status) + " " + HexPayload(data);
    if (delay.count() > 0) line += " delay=" + std::to_string(delay.count());
    const std::string path = records + "/answer." + type;
    zvtest::WriteFile(path + ".new", line + "\n");
    std::rename((path + ".new").c_str(), path.c_str());
}

// Sends a message for the recipient ("AgentService" or a plug-in's id) to
// the agent that registered last (its device ID `agentId`, the message's
// "TargetEndpointId"), to be answered within `wait`; `extra` holds further
// "<key>=<payload>" words of the hub command. Returns the message's
// "MessageId", empty when the hub refused the command.
inline std::string PostAgentMessage(HubProcess& hub, const std::string& type,
                                    const std::string& data, std::size_t& at,
                                    const std::string& extra, std::chrono::seconds wait,
                                    const std::string& agentId = kAgentId,
                                    const std::string& recipient = "AgentService") {
    std::string command = "agent-message - MessageType=" + type + " RecipientId=" + recipient +
                          " TargetEndpointId=" + agentId + " MessageData=" + HexPayload(data) +
                          " Timeout_ms=" + std::to_string(wait.count() * 1000);
    if (!extra.empty()) command += " " + extra;
    // The hub knows the agent once its registration is complete: until then
    // the command is refused and sent again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        hub.Send(command);
        const std::string answer = hub.WaitFor(
            [](const std::string& l) {
                return l.rfind("ok agent-message ", 0) == 0 || l.rfind("error ", 0) == 0;
            },
            std::chrono::seconds(10), at);
        if (answer.rfind("ok ", 0) == 0)
            return answer.substr(std::string("ok agent-message ").size());
        if (answer.find("no device has registered") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::string();
}

// As PostAgentMessage, and returns the agent's answer (an empty object when
// none came within the wait); `messageId` gets the request's "MessageId".
inline zv::rjson AskAgent(HubProcess& hub, const std::string& type, const std::string& data,
                          std::size_t& at, const std::string& extra = "",
                          std::string* messageId = nullptr,
                          std::chrono::seconds wait = std::chrono::seconds(30),
                          const std::string& agentId = kAgentId,
                          const std::string& recipient = "AgentService") {
    const std::string id = PostAgentMessage(hub, type, data, at, extra, wait, agentId, recipient);
    if (id.empty()) return zv::rjson::object();
    if (messageId != nullptr) *messageId = id;
    std::size_t answers = at;
    if (hub.WaitForLine("task-answer " + id + " ", wait, &answers).empty()) {
        return zv::rjson::object();
    }
    return ResponseTo(hub, id, at);
}

// The names of the entries of a folder; none when it cannot be read.
inline std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

}  // namespace programtest
