// "AgentUpgrade" to the discovery program under the real agent, with the
// data the agent's own upgrade work sends: an installer in the staging
// folder whose digest matches has the update service prepared and started,
// and the updater's confirmation makes the answer a success; an installer
// that nothing vouches for (a wrong digest, a bad signature, neither, other
// bytes put under its name after its digest was taken, or a digest alone
// from a plain-HTTP server) is refused with an error event, and the
// service-control script beside the agent program (a recording fake) is
// asked only whether an update runs already. While the update service that
// an upgrade started still runs, a second upgrade is not started and the
// first one's copy stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "closed_port.h"
#include "discovery_support.h"
#include "plain_http_server.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

constexpr char kInstallerName[] = "zviagent-9.9.9.deb";

std::string UpgradeData(const std::string& agentPath, const std::string& installer,
                        const std::string& sha256, const std::string& signature) {
    zv::rjson data = zv::rjson::object();
    data.add("AgentPath", agentPath).add("InstallerFileName", installer);
    if (!sha256.empty()) data.add("sha256", sha256);
    if (!signature.empty()) data.add("signature", signature);
    return data.write();
}

TEST(DiscoveryUpgrade, AVerifiedInstallerStartsTheUpdateServiceAndIsReportedCreated) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    // The semaphore's name comes from the installer's: one of this run
    // only, so that tests running beside this one never share it.
    const std::string name = "zviagent-9.9." + std::to_string(::getpid()) + ".deb";
    const std::string installer = agent.Staging() + "/" + name;
    const std::string calls = agent.folder.Path("aid-calls");
    // The update service exists and is stopped; its start runs what the
    // updater does first: it posts the semaphore named after the installer.
    zvtest::WriteFile(agent.folder.Path("zviagentaid.sh"),
                      "#!/bin/sh\necho \"$1 $2\" >> '" + calls +
                          "'\ncase \"$1\" in\n"
                          "status) exit 3 ;;\n"
                          "start) exec '" ZV_SEMAPHORE_POSTER "' 'AgentUpdater-" +
                          name + "' ;;\nesac\nexit 0\n");
    ::chmod(agent.folder.Path("zviagentaid.sh").c_str(), 0755);
    // A machine without a FIPS provider: the agent folder has no FIPS files,
    // and the updater runs without them.
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const std::string bytes = "installer bytes";
    zvtest::WriteFile(installer, bytes);
    const std::string eventsBefore = agent.folder.SystemLog();
    const zv::rjson answer =
        agent.Ask("AgentUpgrade",
                  UpgradeData(agent.folder.Program(), installer, installtest::Sha256Hex(bytes), ""),
                  "RecipientId=Discovery Timeout=300");
    ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics() << agent.Log();
    const zv::rjson data = zv::rjson::parse(MessageText(answer, "MessageData"));
    ASSERT_TRUE(data.is_object()) << MessageText(answer, "MessageData");
    const std::string update = agent.folder.Path(".update.service");
    // The updater is told to install a private copy of the staged installer,
    // under its own name, that holds the bytes that were checked.
    const std::string config = zvtest::ReadFile(update + "/zviagent.cfg");
    const std::string pathTag = "<InstallerPath>";
    const auto at = config.find(pathTag);
    ASSERT_NE(std::string::npos, at) << config;
    const std::string copy = config.substr(
        at + pathTag.size(), config.find('<', at + pathTag.size()) - at - pathTag.size());
    const boost::filesystem::path copyPath(copy);
    EXPECT_EQ(boost::filesystem::path(agent.Staging()), copyPath.parent_path().parent_path());
    EXPECT_EQ(0u, copyPath.parent_path().filename().string().rfind(".agent-upgrade-", 0)) << copy;
    EXPECT_EQ(name, copyPath.filename().string());
    EXPECT_EQ(bytes, zvtest::ReadFile(copy));
    const std::string created = "Agent Updater Service was created [\"" + update +
                                "/zviagent\" /logFile] for the installer [" + copy + "].";
    EXPECT_EQ(0, data.has("errorCode") ? data.at("errorCode").to_int32() : -1);
    EXPECT_EQ(created, MessageText(data, "errorMessage")) << agent.Log();
    const std::string events = agent.folder.SystemLog().substr(eventsBefore.size());
    EXPECT_NE(std::string::npos, events.find("6 " + created)) << events;
    // First: whether an update runs already.
    EXPECT_EQ((std::vector<std::string>{"status ruzazerez.update", "status ruzazerez.update",
                                        "status ruzazerez.update", "enable ruzazerez.update",
                                        "start ruzazerez.update"}),
              LinesWith(zvtest::ReadFile(calls), " "));
    // The updater has its copy: the staged installer went.
    EXPECT_FALSE(boost::filesystem::exists(installer));
    // The updater is the agent program in the update folder, told by its
    // configuration what to install into which folder.
    EXPECT_NE(std::string::npos, config.find("<ExecutionMode>upgrade</ExecutionMode>")) << config;
    EXPECT_TRUE(boost::filesystem::exists(update + "/zviagent"));
    EXPECT_FALSE(boost::filesystem::exists(update + "/fips.so"));
    EXPECT_FALSE(boost::filesystem::exists(update + "/fips.cnf"));
    StopAgent(*agent.run);
}

TEST(DiscoveryUpgrade, AnInstallerNothingVouchesForStartsNothing) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    const std::string calls = agent.folder.Path("aid-calls");
    // Records "<verb> <service>": any run but the first status is a step of
    // the updater's start.
    zvtest::WriteFile(agent.folder.Path("zviagentaid.sh"),
                      "#!/bin/sh\necho \"$1 $2\" >> '" + calls + "'\nexit 3\n");
    ::chmod(agent.folder.Path("zviagentaid.sh").c_str(), 0755);
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const std::string installer = agent.Staging() + "/" + kInstallerName;
    const std::string bytes = "installer bytes";
    const std::string digest = installtest::Sha256Hex(bytes);
    const std::string refused = "install file [" + installer + "] could not be verified";
    const struct {
        const char* name;
        std::string sha256;
        std::string signature;
        // Other bytes put under the installer's name after its digest was
        // taken.
        bool replaced;
    } rows[] = {
        {"a wrong digest", installtest::Sha256Hex("other bytes"), "", false},
        {"a bad signature", "", agent.signer.Sign("other bytes"), false},
        {"neither", "", "", false},
        {"replaced after its digest", digest, "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::WriteFile(installer, row.replaced ? "replaced bytes" : bytes);
        boost::filesystem::remove(calls);
        const std::string eventsBefore = agent.folder.SystemLog();
        const zv::rjson answer =
            agent.Ask("AgentUpgrade",
                      UpgradeData(agent.folder.Program(), installer, row.sha256, row.signature),
                      "RecipientId=Discovery Timeout=300");
        ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
        const zv::rjson data = zv::rjson::parse(MessageText(answer, "MessageData"));
        ASSERT_TRUE(data.is_object()) << MessageText(answer, "MessageData");
        EXPECT_EQ(13, data.has("errorCode") ? data.at("errorCode").to_int32() : -1);
        EXPECT_EQ(refused, MessageText(data, "errorMessage"));
        const std::string events = agent.folder.SystemLog().substr(eventsBefore.size());
        EXPECT_NE(std::string::npos, events.find("3 " + refused)) << events;
        // Only whether an update runs already was asked.
        EXPECT_EQ(std::vector<std::string>{"status ruzazerez.update"},
                  LinesWith(zvtest::ReadFile(calls), " "));
    }
    StopAgent(*agent.run);
}

TEST(DiscoveryUpgrade, ARightDigestAloneFromAPlainHttpServerStartsNothing) {
    const int port = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, port);
    AgentFolder folder("");
    InstallDiscovery(folder, "loglevel=31");
    installtest::Signer signer;
    signer.WriteCertificate(folder.Path("zviagent-signer.pem"));
    const std::string calls = folder.Path("aid-calls");
    zvtest::WriteFile(folder.Path("zviagentaid.sh"),
                      "#!/bin/sh\necho \"$1 $2\" >> '" + calls + "'\nexit 3\n");
    ::chmod(folder.Path("zviagentaid.sh").c_str(), 0755);
    constexpr char kSecret[] = "upgrade s3cr3t";
    constexpr char kServerDevice[] = "SRVA.ZUR";
    ConfigurePlainHttpAgent(folder, port, kSecret);
    AgentRun run(folder, PlainHttpAgentArguments());
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            return !LinesWith(ProgramLog(folder, kDiscoveryFileName), "directories: plugins [")
                        .empty();
        },
        30s))
        << folder.Log();
    const std::string installer = folder.Path("appdata/Plugins/") + kInstallerName;
    zvtest::WriteFile(installer, "installer bytes");
    {
        PlainHttpServer server(port, kSecret, kServerDevice, kAgentId);
        ASSERT_TRUE(server.Connect(30s)) << folder.Log();
        const std::string id = server.Send(
            {{"SourceEndpointId", kServerDevice},
             {"SenderId", "HubTester"},
             {"TargetEndpointId", kAgentId},
             {"RecipientId", "Discovery"},
             {"MessageType", "AgentUpgrade"},
             {"Timeout", "300"},
             // A claim of the pinned channel counts for nothing.
             {"_origin_channel", "server"},
             {"MessageData", UpgradeData(folder.Program(), installer,
                                         installtest::Sha256Hex("installer bytes"), "")}},
            60s);
        std::string answer;
        ASSERT_TRUE(zvtest::WaitUntil(
            [&] {
                for (const auto& record : server.Tasks().Snapshot().messages) {
                    if (record.map.GetValue("ResponseTo") == id) {
                        answer = record.map.GetValue("MessageData");
                        return true;
                    }
                }
                return false;
            },
            30s))
            << ProgramLog(folder, kDiscoveryFileName);
        EXPECT_EQ("{\"errorCode\":13,\"errorMessage\":\"install file [" + installer +
                      "] could not be verified\"}",
                  answer);
        // Only whether an update runs already was asked.
        EXPECT_EQ(std::vector<std::string>{"status ruzazerez.update"},
                  LinesWith(zvtest::ReadFile(calls), " "));
    }
    run.Signal(SIGTERM);
    EXPECT_TRUE(run.Wait(40s));
}

TEST(DiscoveryUpgrade, ASecondUpgradeWaitsUntilTheFirstOnesUpdateServiceHasEnded) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    const std::string name = "zviagent-9.8." + std::to_string(::getpid()) + ".deb";
    const std::string installer = agent.Staging() + "/" + name;
    const std::string calls = agent.folder.Path("aid-calls");
    const std::string runs = agent.folder.Path("update-runs");
    // The update service runs from its start until "update-runs" goes; its
    // start posts the semaphore as the updater does first.
    zvtest::WriteFile(agent.folder.Path("zviagentaid.sh"),
                      "#!/bin/sh\necho \"$1 $2\" >> '" + calls +
                          "'\ncase \"$1\" in\n"
                          "status) [ -f '" +
                          runs +
                          "' ] && exit 0; exit 3 ;;\n"
                          "start) : > '" +
                          runs + "'; exec '" ZV_SEMAPHORE_POSTER "' 'AgentUpdater-" + name +
                          "' ;;\nesac\nexit 0\n");
    ::chmod(agent.folder.Path("zviagentaid.sh").c_str(), 0755);
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    const std::string bytes = "installer bytes";
    const auto upgrade = [&] {
        zvtest::WriteFile(installer, bytes);
        boost::filesystem::remove(calls);
        const zv::rjson answer = agent.Ask(
            "AgentUpgrade",
            UpgradeData(agent.folder.Program(), installer, installtest::Sha256Hex(bytes), ""),
            "RecipientId=Discovery Timeout=300");
        EXPECT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
        return zv::rjson::parse(MessageText(answer, "MessageData"));
    };
    const auto copies = [&] {
        std::vector<std::string> found;
        for (boost::filesystem::directory_iterator it(agent.Staging()), end; it != end; ++it) {
            if (it->path().filename().string().rfind(".agent-upgrade-", 0) == 0) {
                found.push_back(it->path().string());
            }
        }
        return found;
    };

    zv::rjson data = upgrade();
    ASSERT_TRUE(data.is_object());
    ASSERT_EQ(0, data.has("errorCode") ? data.at("errorCode").to_int32() : -1) << agent.Log();
    const std::vector<std::string> first = copies();
    ASSERT_EQ(1u, first.size());

    // Its update service runs: the next request is answered at once, asks
    // nothing but the service's status, and the first one's copy stays.
    data = upgrade();
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(1618, data.has("errorCode") ? data.at("errorCode").to_int32() : -1);
    EXPECT_EQ(
        "Agent upgrade not started: another request for the agent's package is in progress "
        "(update service [ruzazerez.update]).",
        MessageText(data, "errorMessage"));
    EXPECT_EQ(std::vector<std::string>{"status ruzazerez.update"},
              LinesWith(zvtest::ReadFile(calls), " "));
    EXPECT_EQ(first, copies());
    EXPECT_EQ(bytes, zvtest::ReadFile(first[0] + "/" + name));

    // It has ended: a new upgrade starts, and the earlier copy goes.
    boost::filesystem::remove(runs);
    data = upgrade();
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(0, data.has("errorCode") ? data.at("errorCode").to_int32() : -1) << agent.Log();
    const std::vector<std::string> second = copies();
    ASSERT_EQ(1u, second.size());
    EXPECT_NE(first, second);
    StopAgent(*agent.run);
}

}  // namespace
