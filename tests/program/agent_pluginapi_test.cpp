// A plug-in written against the plug-in API, started by the real agent that
// the loopback hub drives in task mode: its registration and the watchdog,
// server requests and their answers, the agent's idle shut-down, what the
// agent refuses or cannot take, log levels, secrets kept out of its log and
// infrastructure messages forged by the server. The plug-in records what
// its callbacks see (api_test_plugin.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_hub_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

constexpr char kPluginId[] = "ApiTest";
constexpr char kProgramName[] = "apitest";
// Neither the watchdog nor the idle shut-down acts on their own.
constexpr char kQuiet[] = ",\"watchDogInterval\":\"none\",\"idleShutdownTimeout\":\"none\"";
constexpr char kNilId[] = "00000000-0000-0000-0000-000000000000";
// The plug-in manager wakes often, so that the watchdog and the idle check
// come soon after they are due; the agent waits 5 s for a registration.
constexpr char kFastManager[] =
    "<worker_process_manager><loop_wakeup_timeout>300</loop_wakeup_timeout>"
    "<agent_register_timeout>5000</agent_register_timeout></worker_process_manager>";

std::string Text(const zv::rjson& message, const std::string& key) {
    return message.has(key) ? message.at(key).to_string() : std::string("<none>");
}

// The lines of a records file of the test plug-in, each a JSON object.
std::vector<zv::rjson> Records(const std::string& file) {
    std::vector<zv::rjson> records;
    std::istringstream in(zvtest::ReadFile(file));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) records.push_back(zv::rjson::parse(line));
    }
    return records;
}

// The agent on the hub with the test plug-in installed, started once the
// plug-in is in place.
struct ApiPlugin {
    Certificates certificates;
    HubProcess hub{HubOptions(certificates, CaIdentity(certificates), "SRVA")};
    AgentFolder folder{""};
    zvtest::TempFolder records{"zv-e2e-api"};
    std::unique_ptr<AgentRun> run;
    std::size_t at = 0;
    std::string sub = "api";
    std::string id = kPluginId;

    // The test plug-in in the mode, with further arguments.
    PluginInstall Plugin(const std::string& mode, const std::string& manifestExtra = kQuiet,
                         const std::string& arguments = "") const {
        PluginInstall plugin;
        plugin.program = ZV_API_TEST_PLUGIN;
        plugin.id = id;
        plugin.sub = sub;
        plugin.fileName = kProgramName;
        plugin.arguments = ProbeArguments(records.str(), mode);
        if (!arguments.empty()) plugin.arguments += " " + arguments;
        plugin.manifestExtra = manifestExtra;
        return plugin;
    }
    void Install(const std::string& mode, const std::string& manifestExtra = kQuiet,
                 const std::string& arguments = "") {
        InstallPlugin(folder, Plugin(mode, manifestExtra, arguments));
    }
    void Start(const std::string& sections = "", const std::vector<std::string>& variables = {}) {
        Configure(folder, {{hub.Port(), "SRVA"}}, true, kAgentId, sections);
        run = std::make_unique<AgentRun>(folder, AgentArguments(), variables);
    }
    std::string ConfigFile() const {
        return folder.Path("Plugins/" + sub + "/" + kProgramName + ".cfg");
    }

    // The plug-in's events, without their pids.
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        std::istringstream in(zvtest::ReadFile(records.str("events")));
        for (std::string line; std::getline(in, line);) {
            const auto blank = line.find(' ');
            if (blank != std::string::npos) events.push_back(line.substr(blank + 1));
        }
        return events;
    }
    std::size_t CountEvents(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& e : Events()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    bool WaitEvent(const std::string& prefix, std::size_t count = 1,
                   std::chrono::milliseconds wait = 30s) const {
        return zvtest::WaitUntil([&] { return CountEvents(prefix) >= count; }, wait);
    }
    // The first record of the callback of the message type for which the
    // condition holds; an empty object when none came within the wait.
    zv::rjson WaitMessage(const std::string& type,
                          const std::function<bool(const zv::rjson&)>& match = nullptr,
                          std::chrono::milliseconds wait = 30s,
                          const std::string& file = "messages") const {
        zv::rjson found = zv::rjson::object();
        zvtest::WaitUntil(
            [&] {
                for (const auto& record : Records(records.str(file))) {
                    if (record.at("type").to_string() == type && (!match || match(record))) {
                        found = record;
                        return true;
                    }
                }
                return false;
            },
            wait);
        return found;
    }
    bool Registered() const { return WaitMessage("infraRegisterPlugin").has("message"); }

    // One line for the plug-in's send file, once it took the one before.
    void SendLine(const std::string& line) {
        const std::string path = records.str("send." + id);
        ASSERT_TRUE(zvtest::WaitUntil([&] { return !boost::filesystem::exists(path); }, 10s));
        zvtest::WriteFile(path + ".new", line + "\n");
        std::rename((path + ".new").c_str(), path.c_str());
    }
    // What GetAgentDeviceId and GetAmsDeviceId answer now.
    std::string Ids() {
        const std::size_t before = CountEvents("ids ");
        SendLine("ids");
        if (!WaitEvent("ids ", before + 1, 10s)) return "<none>";
        std::string last;
        for (const auto& e : Events()) {
            if (e.rfind("ids ", 0) == 0) last = e;
        }
        return last;
    }
    // Replaces the plug-in's mode.
    void Mode(const std::string& mode) {
        const std::string path = records.str("command");
        zvtest::WriteFile(path + ".new", mode + "\n");
        std::rename((path + ".new").c_str(), path.c_str());
    }
    // A server message for the plug-in through the agent; the answer's
    // properties (an empty object when none came).
    zv::rjson Ask(const std::string& type, const std::string& data, const std::string& extra = "",
                  std::string* messageId = nullptr) {
        std::string words = "RecipientId=" + id + " SenderId=HubTester";
        if (!extra.empty()) words += " " + extra;
        return AskAgent(hub, type, data, at, words, messageId);
    }
    // What the plug-in wrote to its log files.
    std::string PluginLog() const {
        std::string text;
        for (const auto& name : FilesIn(folder.Path("appdata/Logs"))) {
            if (name.rfind(kProgramName, 0) == 0) {
                text += zvtest::ReadFile(folder.Path("appdata/Logs/" + name));
            }
        }
        return text;
    }
    std::string Diagnostics() const {
        return "events:\n" + zvtest::ReadFile(records.str("events")) + "messages:\n" +
               zvtest::ReadFile(records.str("messages")) + "hub:\n" + TaskLines(hub);
    }
};

// The argument of the start record that begins with the prefix; "<none>".
std::string Argument(const std::string& records, const std::string& pid,
                     const std::string& prefix) {
    for (const auto& value : ProbeValues(records, pid, "argv[")) {
        const std::string text = value.substr(value.find("]=") + 2);
        if (text.rfind(prefix, 0) == 0) return text;
    }
    return "<none>";
}

TEST(AgentPluginApi, StartRegistersThePluginAndItsBuiltInAnswersTheWatchdogUnlessACallbackTakesIt) {
    ApiPlugin plugin;
    ASSERT_NE(0, plugin.hub.Port());
    PluginInstall install =
        plugin.Plugin("", ",\"watchDogInterval\":\"0:0:1\",\"idleShutdownTimeout\":\"none\"");
    install.fipsPaths = true;
    // Started by the first message for it, once the agent knows its server.
    install.preload = false;
    InstallPlugin(plugin.folder, install);
    plugin.Start(kFastManager);

    // The built-in's answer to a ping as the server sees it.
    const zv::rjson answer = plugin.Ask("infraPing", "");
    ASSERT_TRUE(answer.has("ResponseTo")) << plugin.Diagnostics() << plugin.folder.Log();
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    const zv::rjson status = zv::rjson::parse(Text(answer, "MessageData"));
    EXPECT_EQ("0.0.0.0", status.at("version").to_string());
    EXPECT_EQ("up", status.at("status").to_string());
    EXPECT_EQ(2u, status.to_map().size());

    const zv::rjson registration = plugin.WaitMessage("infraRegisterPlugin");
    ASSERT_TRUE(registration.has("message")) << plugin.Diagnostics() << plugin.folder.Log();
    const zv::rjson message = registration.at("message");
    EXPECT_EQ(kNilId, Text(message, "MessageId"));
    EXPECT_EQ("AgentService", Text(message, "SenderId"));
    EXPECT_EQ(kPluginId, Text(message, "RecipientId"));
    EXPECT_EQ("300", Text(message, "Timeout"));
    const zv::rjson data = zv::rjson::parse(registration.at("MessageData").to_string());
    const auto properties = data.to_map([](const zv::rjson& value) {
        EXPECT_TRUE(value.is_string());
        return value.is_string() ? value.to_string() : std::string();
    });
    EXPECT_EQ(kPluginId, properties.at("_pluginId"));
    // The server's device ID without its suffix.
    EXPECT_EQ("SRVA", properties.at("_ams_deviceID"));
    EXPECT_EQ(1u, properties.count("_ams_deviceID_Pool"));
    const std::string agentDeviceId = properties.at("_agent_deviceID");
    EXPECT_EQ(0u, agentDeviceId.rfind(kAgentId, 0)) << agentDeviceId;
    // Only the discovery plug-in is told the agent's folders.
    EXPECT_EQ(0u, properties.count("_dir_staging"));
    EXPECT_EQ(agentDeviceId, Text(message, "SourceEndpointId"));

    const std::string pid = registration.at("pid").to_string();
    const std::string records = plugin.records.str();
    EXPECT_EQ(0u, Argument(records, pid, "ep=YWA").rfind("ep=YWA", 0));
    const std::string id = Argument(records, pid, "id=");
    EXPECT_EQ(id.size() - 5, id.rfind(".YWWP")) << id;
    EXPECT_EQ("ipc=ipc_mq_v1", Argument(records, pid, "ipc="));
    EXPECT_EQ("probe_dir=" + records, Argument(records, pid, "probe_dir="));
    // The agent runs in plain mode: so does the plug-in, whatever its
    // manifest allows; and it logs at the agent's level.
    EXPECT_EQ("<none>", Argument(records, pid, "fipsmodulepath="));
    EXPECT_EQ("<none>", Argument(records, pid, "fipscnf="));
    EXPECT_EQ("loglevel=29", Argument(records, pid, "loglevel="));

    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return !LogLines(plugin.folder, "worker process was registered").empty(); }, 20s))
        << plugin.folder.Log();
    EXPECT_EQ("ids agent=" + agentDeviceId + " ams=SRVA", plugin.Ids());

    // The watchdog's ping reaches the callbacks, both return false, and the
    // built-in answers it.
    const zv::rjson ping = plugin.WaitMessage("infraPing", [](const zv::rjson& r) {
        return r.at("SenderId").to_string() == "AgentService";
    });
    ASSERT_TRUE(ping.has("message")) << plugin.Diagnostics() << plugin.folder.Log();
    const zv::rjson pingMessage = ping.at("message");
    EXPECT_EQ("AgentService", Text(pingMessage, "SenderId"));
    EXPECT_EQ(kPluginId, Text(pingMessage, "RecipientId"));
    EXPECT_FALSE(pingMessage.has("ResponseTo"));
    const double seconds = std::stod(Text(pingMessage, "Timeout"));
    EXPECT_GT(seconds, 0.0);
    EXPECT_LE(seconds, 5.0);
    EXPECT_TRUE(plugin.WaitEvent("second infraPing"));
    const auto pingResults = [&](const std::string& returns) {
        std::size_t n = 0;
        for (const auto& line : LogLines(plugin.folder, "watchdog task completed")) {
            if (line.find(std::string("pluginId [") + kPluginId + "]") != std::string::npos &&
                line.find("returns [" + returns + "]") != std::string::npos) {
                ++n;
            }
        }
        return n;
    };
    EXPECT_TRUE(zvtest::WaitUntil([&] { return pingResults("0") > 0; }, 20s))
        << plugin.folder.Log();
    EXPECT_EQ(0u, pingResults("1"));

    // A callback that takes the ping leaves it unanswered: a failed ping.
    plugin.Mode("true:infraPing");
    EXPECT_TRUE(plugin.WaitEvent("took infraPing"));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return pingResults("1") > 0; }, 20s))
        << plugin.folder.Log();
    StopAgent(*plugin.run);
}

TEST(AgentPluginApi, TheDiscoveryPluginIsAlsoToldTheAgentsFolders) {
    ApiPlugin plugin;
    ASSERT_NE(0, plugin.hub.Port());
    plugin.id = "Discovery";
    plugin.Install("");
    plugin.Start();
    const zv::rjson registration = plugin.WaitMessage("infraRegisterPlugin");
    ASSERT_TRUE(registration.has("message")) << plugin.Diagnostics() << plugin.folder.Log();
    const auto properties = zv::rjson::parse(registration.at("MessageData").to_string()).to_map();
    EXPECT_EQ("Discovery", properties.at("_pluginId"));
    EXPECT_EQ(plugin.folder.Path("Plugins"), properties.at("_dir_plugins"));
    EXPECT_EQ(plugin.folder.Program(), properties.at("_agent_path"));
    EXPECT_FALSE(properties.at("_dir_staging").empty());
    StopAgent(*plugin.run);
}

TEST(AgentPluginApi, ServerRequestsReachTheCallbacksWithTheirFilesAndGetOneAnswerEach) {
    ApiPlugin plugin;
    ASSERT_NE(0, plugin.hub.Port());
    plugin.Install("answer:apiFile,keep:apiFile,throw:apiThrow,throw:infraPing");
    plugin.Start();
    ASSERT_TRUE(plugin.Registered()) << plugin.Diagnostics() << plugin.folder.Log();
    zvtest::TempFolder outgoing("zv-e2e-api-files");
    const std::string payload = "file for the test plug-in";

    // The attached file is there, whole, while the callback runs; it is the
    // agent's, which the agent removes once the delivery has ended (it
    // comes with delete-on-close off, so keeping it changes nothing).
    const std::string attachment = outgoing.str("payload.txt");
    zvtest::WriteFile(attachment, payload);
    std::string id;
    const zv::rjson answer = plugin.Ask("apiFile", "{\"n\":1}", "Attachment=" + attachment, &id);
    ASSERT_TRUE(answer.has("ResponseTo")) << plugin.Diagnostics() << plugin.folder.Log();
    EXPECT_EQ(id, Text(answer, "ResponseTo"));
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    EXPECT_EQ("apiFile", Text(answer, "MessageType"));
    // The addresses of the request, swapped.
    EXPECT_EQ(kPluginId, Text(answer, "SenderId"));
    EXPECT_EQ("HubTester", Text(answer, "RecipientId"));
    EXPECT_EQ("apiFile", zv::rjson::parse(Text(answer, "MessageData")).at("type").to_string());
    const zv::rjson record = plugin.WaitMessage("apiFile");
    ASSERT_TRUE(record.has("files"));
    ASSERT_EQ(1u, record.at("files").size());
    const zv::rjson file = record.at("files").element(0);
    EXPECT_TRUE(file.at("exists").to_bool());
    EXPECT_EQ(payload.size(), file.at("size").to_number<std::size_t>());
    EXPECT_EQ("payload.txt", boost::filesystem::path(file.at("name").to_string()).filename());
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return !boost::filesystem::exists(file.at("name").to_string()); }, 10s));

    // Requests nobody handles, one whose callback throws (the second
    // callback and the built-in are skipped), and a ping in other letters,
    // which the built-in does not take: one error answer each, no data.
    const std::size_t secondThrow = plugin.CountEvents("second apiThrow");
    std::vector<std::string> ids;
    for (const char* type : {"apiUnknown", "apiThrow", "infraPing", "infraping"}) {
        SCOPED_TRACE(type);
        std::string id;
        const zv::rjson answer = plugin.Ask(type, "{}", "", &id);
        ASSERT_TRUE(answer.has("ResponseTo")) << plugin.Diagnostics();
        EXPECT_EQ("ErrorProcessingRequest", Text(answer, "ResponseStatus"));
        EXPECT_FALSE(answer.has("MessageData")) << Text(answer, "MessageData");
        EXPECT_EQ(kPluginId, Text(answer, "SenderId"));
        EXPECT_EQ("HubTester", Text(answer, "RecipientId"));
        ids.push_back(id);
    }
    EXPECT_EQ(secondThrow, plugin.CountEvents("second apiThrow"));
    EXPECT_EQ(0u, plugin.CountEvents("second infraPing"));
    EXPECT_EQ(1u, plugin.CountEvents("second infraping"));
    // A last round trip lets any second answer arrive before the count.
    ASSERT_TRUE(plugin.Ask("apiLast", "").has("ResponseTo")) << plugin.Diagnostics();
    for (const auto& id : ids) {
        std::size_t answers = 0;
        for (const auto& line : plugin.hub.LinesStarting("task-message ")) {
            answers += line.find("\"ResponseTo\":\"" + id + "\"") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(1u, answers) << id;
    }
    StopAgent(*plugin.run);
}

TEST(AgentPluginApi, IdleShutdownEndsThePluginWithinTheAgentsWait) {
    ApiPlugin plugin;
    ASSERT_NE(0, plugin.hub.Port());
    PluginInstall install = plugin.Plugin(
        "answer:apiHello", ",\"watchDogInterval\":\"none\",\"idleShutdownTimeout\":\"0:0:2\"");
    // A preloaded plug-in is always in use: this one is started by a request
    // and idle once it is answered.
    install.preload = false;
    InstallPlugin(plugin.folder, install);
    plugin.Start(kFastManager);
    ASSERT_EQ("ValidResponse", Text(plugin.Ask("apiHello", ""), "ResponseStatus"))
        << plugin.Diagnostics() << plugin.folder.Log();

    const zv::rjson shutdown = plugin.WaitMessage("infraShutdownPlugin");
    ASSERT_TRUE(shutdown.has("message")) << plugin.Diagnostics() << plugin.folder.Log();
    ASSERT_TRUE(plugin.WaitEvent("exit")) << plugin.Diagnostics();
    // The agent's wait in milliseconds, as its shut-down logged it.
    std::string waitMs;
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            for (const auto& line : LogLines(plugin.folder, "wait_complete_ms [")) {
                if (line.find(std::string("pluginId [") + kPluginId + "]") == std::string::npos ||
                    line.find("device ID [") == std::string::npos) {
                    continue;
                }
                const auto begin = line.find("wait_complete_ms [") + 18;
                waitMs = line.substr(begin, line.find(']', begin) - begin);
                return true;
            }
            return false;
        },
        10s))
        << plugin.folder.Log();
    const zv::rjson data = zv::rjson::parse(shutdown.at("MessageData").to_string());
    EXPECT_EQ(waitMs, data.at("timeout").to_string());
    EXPECT_EQ(1u, data.to_map().size());
    EXPECT_EQ("AgentService", shutdown.at("SenderId").to_string());

    // The process ended of itself before the agent's wait was over.
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] { return !LogLines(plugin.folder, "plugin/shutdown wait result [").empty(); }, 20s))
        << plugin.folder.Log();
    const auto results = LogLines(plugin.folder, "plugin/shutdown wait result [");
    EXPECT_NE(std::string::npos, results.front().find("wait result [0]")) << results.front();
    EXPECT_TRUE(LogLines(plugin.folder, "ignoring shutdown").empty());
    // Not stopped by a signal ("signal [15], stopping...").
    EXPECT_EQ(std::string::npos, plugin.PluginLog().find("], stopping...")) << plugin.PluginLog();
    EXPECT_EQ(0u, plugin.CountEvents("failed: "));
    StopAgent(*plugin.run);
}

TEST(AgentPluginApi, RefusedAndUndeliverableRequestsComeBackToTheCallbacks) {
    ApiPlugin plugin;
    ASSERT_NE(0, plugin.hub.Port());
    plugin.Install("");
    plugin.Start();
    ASSERT_TRUE(plugin.Registered()) << plugin.Diagnostics() << plugin.folder.Log();

    // The agent's router takes no "SetLogLevel" from a plug-in.
    std::string id;
    const zv::rjson refusal = ProbeAsk(plugin.records.str(), kPluginId, "SetLogLevel",
                                       "{\"logLevel\":\"DEBUG\"}", "", &id);
    ASSERT_TRUE(refusal.has("ResponseTo")) << plugin.Diagnostics() << plugin.folder.Log();
    EXPECT_EQ("ErrorProcessingRequest", Text(refusal, "ResponseStatus"));
    EXPECT_EQ(std::string("{\"errorCode\":13,\"errorMessage\":\"Message type [SetLogLevel] is not "
                          "allowed from plugin [") +
                  kPluginId + "]\"}",
              Text(refusal, "MessageData"));
    EXPECT_EQ(kPluginId, Text(refusal, "RecipientId"));

    // Requests sent while the agent does not answer come back once each
    // through the failed-delivery callback.
    plugin.run->Signal(SIGSTOP);
    const std::vector<std::string> lost = {zv::uuid::ToText(zv::uuid::Generate()),
                                           zv::uuid::ToText(zv::uuid::Generate())};
    for (const auto& lostId : lost) plugin.SendLine(lostId + " apiLost - Timeout=2");
    const std::string failedFile = plugin.records.str("failed");
    const bool bothFailed = zvtest::WaitUntil(
        [&] {
            std::size_t n = 0;
            for (const auto& r : Records(failedFile)) n += r.at("type").to_string() == "apiLost";
            return n >= 2;
        },
        60s);
    plugin.run->Signal(SIGCONT);
    ASSERT_TRUE(bothFailed) << plugin.Diagnostics() << zvtest::ReadFile(failedFile);
    // Still once each after the agent is back and a round trip went by.
    ASSERT_TRUE(ProbeAsk(plugin.records.str(), kPluginId, "infraPing", "").has("ResponseTo"));
    std::map<std::string, int> failures;
    for (const auto& r : Records(failedFile)) ++failures[Text(r.at("message"), "MessageId")];
    EXPECT_EQ((std::map<std::string, int>{{lost[0], 1}, {lost[1], 1}}), failures);
    for (const auto& r : Records(failedFile)) {
        EXPECT_EQ("AgentService", Text(r.at("message"), "RecipientId"));
        EXPECT_EQ(kPluginId, Text(r.at("message"), "SenderId"));
    }
    StopAgent(*plugin.run);
}

TEST(AgentPluginApi, SetLogLevelFromTheServerRereadsTheConfigurationAndAppliesTheLevel) {
    ApiPlugin plugin;
    ASSERT_NE(0, plugin.hub.Port());
    plugin.Install("");
    const auto config = [&](const std::string& marker, const std::string& level) {
        zvtest::WriteFile(plugin.ConfigFile(),
                          "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>"
                          "<logging><Enable>1</Enable><Level>" +
                              level + "</Level><Options>1</Options></logging><probe><marker>" +
                              marker + "</marker></probe></configuration>\n");
    };
    config("one", "WARN");
    plugin.Start();
    ASSERT_TRUE(plugin.Registered()) << plugin.Diagnostics() << plugin.folder.Log();
    ASSERT_TRUE(plugin.WaitEvent("config one")) << plugin.Diagnostics();
    const std::size_t levels = plugin.CountEvents("level 175");

    // Changed behind the plug-in's back: the level message reads it again.
    config("two", "WARN");
    std::size_t at = plugin.at;
    const zv::rjson answer =
        AskAgent(plugin.hub, "SetLogLevel",
                 std::string("{\"pluginId\":\"") + kPluginId + "\",\"logLevel\":\"DEBUG\"}", at);
    plugin.at = at;
    ASSERT_TRUE(answer.has("ResponseTo")) << TaskLines(plugin.hub);
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    const zv::rjson told = plugin.WaitMessage("SetLogLevel");
    ASSERT_TRUE(told.has("message")) << plugin.Diagnostics();
    EXPECT_EQ("{\"logLevel\":\"DEBUG\"}", told.at("MessageData").to_string());
    EXPECT_EQ("AgentService", told.at("SenderId").to_string());
    EXPECT_TRUE(plugin.WaitEvent("config two")) << plugin.Diagnostics();
    EXPECT_TRUE(plugin.WaitEvent("level 175", levels + 1)) << plugin.Diagnostics();
    // The level is the plug-in's configuration now; the rest of it stays.
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] {
            return zvtest::ReadFile(plugin.ConfigFile()).find("<Level>DEBUG</Level>") !=
                   std::string::npos;
        },
        10s))
        << zvtest::ReadFile(plugin.ConfigFile());
    EXPECT_NE(std::string::npos,
              zvtest::ReadFile(plugin.ConfigFile()).find("<marker>two</marker>"));
    StopAgent(*plugin.run);
}

TEST(AgentPluginApi, ConfigurationDataNeverReachesThePluginsVerboseLog) {
    ApiPlugin plugin;
    ASSERT_NE(0, plugin.hub.Port());
    plugin.Install("answer:GetAgentConfigData", kQuiet, "loglevel=31");
    plugin.Start();
    ASSERT_TRUE(plugin.Registered()) << plugin.Diagnostics() << plugin.folder.Log();

    const std::string getSecret = "{\"password\":\"get-s3cr3t-value\"}";
    const zv::rjson answer = plugin.Ask("GetAgentConfigData", getSecret);
    ASSERT_TRUE(answer.has("ResponseTo")) << plugin.Diagnostics();
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    std::string id;
    const zv::rjson set =
        ProbeAsk(plugin.records.str(), kPluginId, "SetAgentConfigData",
                 "{\"pluginId\":\"ApiTest\",\"data\":{\"k\":\"set-s3cr3t-value\"}}", "", &id);
    ASSERT_TRUE(set.has("ResponseTo")) << plugin.Diagnostics() << plugin.folder.Log();

    // The messages came through whole, and the log wrote about them.
    EXPECT_EQ(getSecret, plugin.WaitMessage("GetAgentConfigData").at("MessageData").to_string());
    const std::string log = plugin.PluginLog();
    ASSERT_NE(std::string::npos, log.find(id)) << log;
    EXPECT_NE(std::string::npos, log.find("*censored*")) << log;
    EXPECT_EQ(std::string::npos, log.find("s3cr3t")) << log;
    StopAgent(*plugin.run);
}

TEST(AgentPluginApi, InfrastructureMessagesForgedByTheServerAreNotDelivered) {
    ApiPlugin plugin;
    ASSERT_NE(0, plugin.hub.Port());
    // Its log tells of what it refused.
    plugin.Install("", kQuiet, "loglevel=31");
    plugin.Start();
    ASSERT_TRUE(plugin.Registered()) << plugin.Diagnostics() << plugin.folder.Log();
    // The hub sends to the agent once the agent has registered with it; a
    // plug-in that registered before is registered again with the server's
    // device ID.
    ASSERT_FALSE(plugin.hub.WaitForLine(std::string("task-register ") + kAgentId, 30s).empty())
        << TaskLines(plugin.hub);
    std::string ids;
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            ids = plugin.Ids();
            return ids.find(" ams=SRVA") != std::string::npos;
        },
        30s))
        << ids;
    ASSERT_EQ(0u, ids.find("ids agent=" + std::string(kAgentId))) << ids;
    const std::size_t delivered = ProbeMessages(plugin.records.str()).size();

    for (const std::string type : {"infraRegisterPlugin", "INFRASHUTDOWNPLUGIN"}) {
        SCOPED_TRACE(type);
        plugin.hub.Send("agent-message - MessageType=" + type + " RecipientId=" + kPluginId +
                        " TargetEndpointId=" + kAgentId + " MessageData=" +
                        HexPayload("{\"_agent_deviceID\":\"x\",\"timeout\":\"0\"}") +
                        " Timeout_ms=20000");
        ASSERT_FALSE(plugin.hub.WaitForLine("ok agent-message ", 10s, &plugin.at).empty())
            << TaskLines(plugin.hub);
        EXPECT_TRUE(zvtest::WaitUntil(
            [&] {
                return plugin.PluginLog().find("message type [" + type +
                                               "] is not accepted from the agent") !=
                       std::string::npos;
            },
            20s))
            << plugin.PluginLog();
    }
    // Neither reached a callback; the registration and the plug-in stay.
    EXPECT_EQ(delivered, ProbeMessages(plugin.records.str()).size()) << plugin.Diagnostics();
    EXPECT_EQ(ids, plugin.Ids());
    EXPECT_EQ(0u, plugin.CountEvents("exit"));
    StopAgent(*plugin.run);
}

// Where operators put the agent and its plug-ins: data and plug-in folders
// far deeper than a socket address can name.
TEST(AgentPluginApi, APluginInstalledDeepUnderADeepDataFolderAnswersTheServer) {
    ApiPlugin plugin;
    ASSERT_NE(0, plugin.hub.Port());
    std::string appData = plugin.folder.Path("srv/agents");
    while (appData.size() < 190) appData += "/site-host";
    appData += "/" + std::string(199 - appData.size(), 'a');
    boost::filesystem::create_directories(appData);
    boost::filesystem::create_directory_symlink(appData, plugin.folder.Path("appdata"));
    plugin.sub = "vendor/zorvik/plugins/api-test/1.0.0.0/bin/" + std::string(60, 'p');
    plugin.Install("answer:apiDeep");
    plugin.Start("", {"zviagent_appdata=" + appData});
    ASSERT_TRUE(plugin.Registered()) << plugin.Diagnostics() << plugin.folder.Log();

    const zv::rjson answer = plugin.Ask("apiDeep", "");
    ASSERT_TRUE(answer.has("ResponseTo")) << plugin.Diagnostics() << plugin.folder.Log();
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    EXPECT_EQ(0u, plugin.Ids().find("ids agent=" + std::string(kAgentId)));
    StopAgent(*plugin.run);
}

}  // namespace
