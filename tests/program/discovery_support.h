#pragma once
// The discovery program under the real agent on the loopback hub: the
// program installed as the agent's trusted plug-in "Discovery", the agent's
// install signer beside the agent program, a demo plug-in package (the test
// plug-in of the plug-in API in a zip archive, with its digest and a
// signature made at test time), and the hub's requests and answers.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_hub_support.h"
#include "core/text/codecs.h"
#include "install_signer.h"
#include "python_zip.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace programtest {

inline constexpr char kDiscoveryId[] = "Discovery";
inline constexpr char kDiscoveryFileName[] = "Zorvik.Agent.Discovery.Plugin";
// Neither the agent's watchdog nor its idle shut-down acts on the plug-in.
inline constexpr char kQuietPlugin[] =
    ",\"watchDogInterval\":\"none\",\"idleShutdownTimeout\":\"none\"";

// The discovery program as the agent's plug-in "Discovery": manifest 0644,
// program 0755, folders not writable by group or others.
inline void InstallDiscovery(const AgentFolder& folder, const std::string& arguments = "",
                             const std::string& manifestExtra = kQuietPlugin) {
    PluginInstall discovery;
    discovery.program = ZV_DISCOVERY_PROGRAM;
    discovery.id = kDiscoveryId;
    discovery.sub = kDiscoveryId;
    discovery.fileName = kDiscoveryFileName;
    discovery.arguments = arguments;
    discovery.manifestExtra = manifestExtra;
    InstallPlugin(folder, discovery);
}

// What the programs of the folder named `fileName` wrote to their logs.
inline std::string ProgramLog(const AgentFolder& folder, const std::string& fileName) {
    std::string text;
    for (const auto& name : FilesIn(folder.Path("appdata/Logs"))) {
        if (name.rfind(fileName, 0) == 0) {
            text += zvtest::ReadFile(folder.Path("appdata/Logs/" + name));
        }
    }
    return text;
}

// A plug-in package of the test plug-in of the plug-in API (stripped, as a
// package carries it), id `id`, installed as "<folder>/apitest": the archive
// and the package object of an installation request for it.
struct DemoPackage {
    std::string archive;
    std::string package;
};

// Without `sign` the package object carries the archive's digest alone.
inline DemoPackage MakeDemoPackage(const installtest::Signer& signer, const std::string& dir,
                                   const std::string& id, const std::string& folder,
                                   const std::string& arguments, bool sign = true) {
    const auto describe = [&] {
        return zv::rjson::object()
            .add("id", id)
            .add("name", id)
            .add("displayName", id)
            .add("version", "1.0")
            .add("type", "plugin")
            .add("processType", "exe")
            .add("path", folder)
            .add("fileName", "apitest");
    };
    DemoPackage demo;
    demo.archive = dir + "/" + folder + ".zip";
    zv::rjson manifest = describe();
    manifest.add("preload", "1")
        .add("commandLineArguments", arguments)
        .add("watchDogInterval", "none")
        .add("idleShutdownTimeout", "none");
    zvtest::WritePythonModeZip(
        demo.archive, {{id + ".Agent.plugin", manifest.write(), 0644},
                       {folder + "/apitest", zvtest::ReadFile(ZV_PACKED_API_TEST_PLUGIN), 0755}});
    const std::string bytes = zvtest::ReadFile(demo.archive);
    zv::rjson rules = zv::rjson::array();
    rules.push_back(zv::rjson::object()
                        .add("$type", "plugininstall")
                        .add("binary", folder + ".zip")
                        .add("action", "install"));
    zv::rjson package = describe();
    package.add("packageHashType", "sha256").add("packageHash", installtest::Sha256Hex(bytes));
    if (sign) package.add("packageSignature", signer.Sign(bytes));
    package.add("actionRules", rules);
    demo.package = package.write();
    return demo;
}

// The agent on the hub with the discovery program installed, its install
// signer trusted.
struct DiscoveryAgent {
    Certificates certificates;
    HubProcess hub{HubOptions(certificates, CaIdentity(certificates), "SRVA")};
    AgentFolder folder{""};
    installtest::Signer signer;
    std::unique_ptr<AgentRun> run;
    std::size_t at = 0;

    // The discovery program logs verbosely unless told otherwise.
    explicit DiscoveryAgent(const std::string& arguments = "loglevel=31") {
        InstallDiscovery(folder, arguments);
        signer.WriteCertificate(folder.Path("zviagent-signer.pem"));
    }

    // `executerKeys` go into the agent's executer section; `variables`
    // ("NAME=value") into the agent's environment.
    void Start(const std::string& executerKeys = "",
               const std::vector<std::string>& variables = {}) {
        Configure(folder, {{hub.Port(), "SRVA"}}, true, kAgentId);
        if (!executerKeys.empty()) {
            std::string config = zvtest::ReadFile(folder.Program() + ".cfg");
            config.replace(config.find("</executer>"), 0, executerKeys);
            zvtest::WriteFile(folder.Program() + ".cfg", config);
        }
        run = std::make_unique<AgentRun>(folder, AgentArguments(), variables);
    }
    std::string Staging() const { return folder.Path("appdata/Plugins"); }
    std::string Plugins() const { return folder.Path("Plugins"); }
    std::string Log() const { return ProgramLog(folder, kDiscoveryFileName); }
    // Waits until the discovery program's log holds the text.
    bool WaitLog(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(30),
                 std::size_t count = 1) const {
        return zvtest::WaitUntil([&] { return LinesWith(Log(), text).size() >= count; }, wait);
    }
    bool Registered() const { return WaitLog("directories: plugins ["); }

    // A server request through the agent, from the server's "HubTester";
    // the answer's properties (an empty object when none came).
    zv::rjson Ask(const std::string& type, const std::string& data, const std::string& extra = "",
                  std::string* messageId = nullptr) {
        std::string words = "SenderId=HubTester";
        if (!extra.empty()) words += " " + extra;
        return AskAgent(hub, type, data, at, words, messageId);
    }
    // Sends a server request without waiting for its answer; its
    // "MessageId", empty when the hub refused the command.
    std::string Post(const std::string& type, const std::string& data,
                     const std::string& extra = "") {
        std::string words = "SenderId=HubTester";
        if (!extra.empty()) words += " " + extra;
        return PostAgentMessage(hub, type, data, at, words, std::chrono::seconds(60));
    }
    // The messages the agent sent the hub that answer the id, as written.
    std::vector<zv::rjson> AnswersTo(const std::string& messageId) const {
        std::vector<zv::rjson> answers;
        for (const auto& line : hub.LinesStarting("task-message ")) {
            if (line.find("\"ResponseTo\":\"" + messageId + "\"") != std::string::npos) {
                answers.push_back(zv::rjson::parse(line.substr(line.find('{'))));
            }
        }
        return answers;
    }
    // The messages the agent sent the hub of the type that are no answers.
    std::vector<zv::rjson> MessagesOfType(const std::string& type) const {
        std::vector<zv::rjson> found;
        for (const auto& line : hub.LinesStarting("task-message ")) {
            const auto message = zv::rjson::parse(line.substr(line.find('{')));
            if (message.has("MessageType") && message.at("MessageType").to_string() == type &&
                (!message.has("ResponseTo") || message.at("ResponseTo").to_string().empty())) {
                found.push_back(message);
            }
        }
        return found;
    }
    std::string Diagnostics() const {
        return "discovery log:\n" + Log() + "\nhub:\n" + TaskLines(hub);
    }
};

// The data of a "GetMachineInfo" request: the script, Base64-encoded.
inline std::string ScriptData(const std::string& script) {
    return zv::rjson::object()
        .add("machine_info",
             ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(script.data()),
                                  script.size(), false))
        .write();
}

// The files below the folder whose names begin with "machine_info": what the
// program's machine-information requests write.
inline std::vector<std::string> MachineInfoFiles(const std::string& folder) {
    std::vector<std::string> found;
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().rfind("machine_info", 0) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

inline std::string MessageText(const zv::rjson& message, const std::string& key) {
    return message.has(key) ? message.at(key).to_string() : std::string("<none>");
}

}  // namespace programtest
