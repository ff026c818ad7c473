// The job engine program under the real agent on the loopback hub: its
// first start makes the database key and stores it with the agent as a
// secure value; a job added by the server runs, its result reaches the
// server and goes from the database once acknowledged; after the agent is
// stopped and started the engine takes its key back from the agent and
// runs the jobs it stored.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "core/security/securestring.h"
#include "core/text/codecs.h"
#include "jobengine_support.h"
#include "process_dumpable.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// The first result of a run of the schedule that the hub received, other
// than the runs named (results sent again after a restart name theirs).
bool FirstResultOf(JobEngineAgent& agent, const std::string& scheduleId,
                   const std::set<std::string>& otherRuns, FinishedMessage& message,
                   FinishedResult& result) {
    return agent.WaitHub(
        [&] {
            for (const auto& m : agent.Finished()) {
                for (const auto& r : m.results) {
                    if (r.scheduledJobId != scheduleId || otherRuns.count(r.execId) != 0) continue;
                    message = m;
                    result = r;
                    return true;
                }
            }
            return false;
        },
        30s);
}

TEST(JobEngineEndToEnd, MakesItsKeyRunsAServerJobAndKeepsKeyAndJobsOverARestart) {
    JobEngineAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    ASSERT_TRUE(agent.InitSecureString());
    const std::string subject = AgentSetting(agent.folder, "certificate.SecureStringCertSubject");
    ASSERT_NE("<none>", subject);
    const std::string keyPath = std::string("PluginDataSec.") + kJobEngineKeyName;
    ASSERT_EQ("<none>", AgentSetting(agent.folder, keyPath));

    // First start: the key is made and stored with the agent, then read
    // back; the scheduler starts once.
    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 1, 60s)) << agent.Diagnostics();
    const std::string stored = AgentSetting(agent.folder, keyPath);
    ASSERT_NE("<none>", stored);
    InstallCertificateServices();
    ASSERT_EQ(0u, ywAsyncRpcCommon::ConfigUtility::SetSecureString(
                      agent.folder.Path("cert/" + subject + ".pem"), ""));
    const std::string key = ywCore::securestring::FromBase64(stored).decrypted().str();
    EXPECT_EQ(64u, key.size());
    EXPECT_EQ(std::string::npos, stored.find(key));
    EXPECT_EQ(std::string::npos, agent.folder.Log().find(key)) << "the key is logged";

    // A one-shot job from the server: its id answered, its result sent,
    // kept until acknowledged and removed after.
    const zv::rjson added = agent.Ask("AddJob", JobRequest(kEchoJobType));
    const std::string oneShot = AddedJobId(added);
    ASSERT_FALSE(oneShot.empty()) << added.write() << "\n" << agent.Diagnostics();
    FinishedMessage message;
    FinishedResult result;
    ASSERT_TRUE(FirstResultOf(agent, oneShot, {}, message, result)) << agent.Diagnostics();
    EXPECT_EQ("Finished", result.state);
    EXPECT_EQ(kEchoOutput, result.output);
    EXPECT_EQ(std::vector<std::string>{result.execId},
              agent.Query("select ExecId from JobResults where ExecId = '" + result.execId + "'"));
    ASSERT_TRUE(agent.Acknowledge(message.messageId));
    EXPECT_TRUE(PollUntil(
        [&] {
            return agent.Query("select count(*) from JobResults") == std::vector<std::string>{"0"};
        },
        15s))
        << agent.Diagnostics();

    // A periodic job stored before the restart.
    const std::string periodic = AddedJobId(agent.Ask("AddJob", JobRequest(kEchoJobType, 2)));
    ASSERT_FALSE(periodic.empty()) << agent.Diagnostics();
    ASSERT_TRUE(FirstResultOf(agent, periodic, {}, message, result)) << agent.Diagnostics();
    EXPECT_EQ(1u, agent.LogCount("Starting job engine scheduler"));
    const std::size_t keySets = LinesWith(agent.folder.Log(), "SetAgentConfigData").size();
    EXPECT_LE(1u, keySets);
    const std::size_t keysTaken = agent.LogCount("Setting db key");
    EXPECT_EQ(1u, keysTaken);
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_TRUE(agent.EnginePids().empty());

    // Restart: the key comes back from the agent, nothing is stored anew,
    // and the stored job runs again (its description deciphers).
    std::set<std::string> runsBefore;
    for (const auto& m : agent.Finished()) {
        for (const auto& r : m.results) runsBefore.insert(r.execId);
    }
    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 2, 60s)) << agent.Diagnostics();
    ASSERT_TRUE(FirstResultOf(agent, periodic, runsBefore, message, result)) << agent.Diagnostics();
    EXPECT_EQ("Finished", result.state);
    EXPECT_EQ(kEchoOutput, result.output);
    EXPECT_EQ(keysTaken + 1, agent.LogCount("Setting db key"));
    EXPECT_EQ(keySets, LinesWith(agent.folder.Log(), "SetAgentConfigData").size());
    EXPECT_EQ(stored, AgentSetting(agent.folder, keyPath));
    EXPECT_EQ(2u, agent.LogCount("Starting job engine scheduler"));
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_TRUE(ProcessesIn(agent.folder.Path("")).empty());
}

// Provisioned without a shared secret, the agent has no secure-string key
// when the engine first stores its database key: the agent makes one first,
// so the key is never in the file as its mere Base64. The entry is bound to
// the engine.
TEST(JobEngineEndToEnd, FirstKeyStoredBeforeTheAgentHasASecureStringKeyIsEnciphered) {
    JobEngineAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    const std::string subjectPath = "certificate.SecureStringCertSubject";
    ASSERT_EQ("<none>", AgentSetting(agent.folder, subjectPath));
    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 1, 60s)) << agent.Diagnostics();
    const std::string keyPath = std::string("PluginDataSec.") + kJobEngineKeyName;
    const std::string stored = AgentSetting(agent.folder, keyPath);
    const std::string subject = AgentSetting(agent.folder, subjectPath);
    ASSERT_NE("<none>", subject) << agent.folder.Log();
    InstallCertificateServices();
    ASSERT_EQ(0u, ywAsyncRpcCommon::ConfigUtility::SetSecureString(
                      agent.folder.Path("cert/" + subject + ".pem"), ""));
    const std::string key = ywCore::securestring::FromBase64(stored).decrypted().str();
    ASSERT_EQ(64u, key.size());
    const std::string config = zvtest::ReadFile(agent.folder.Program() + ".cfg");
    EXPECT_EQ(std::string::npos, config.find(key));
    EXPECT_EQ(std::string::npos,
              config.find(ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(key.data()),
                                               key.size(), false)))
        << "the key is stored as its Base64";
    EXPECT_EQ(kJobEngineId, AgentSetting(agent.folder, keyPath + ".<xmlattr>.owner"));
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
}

// The engine's key replaced at the agent (a write by the server here): the
// new key fails the database's key check, so the engine keeps every job,
// says why, starts no scheduler, and the agent reports the failed start.
TEST(JobEngineEndToEnd, AReplacedKeyKeepsEveryStoredJobAndStartsNoScheduler) {
    JobEngineAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    ASSERT_TRUE(agent.InitSecureString());
    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 1, 60s)) << agent.Diagnostics();
    const std::string id = AddedJobId(agent.Ask("AddJob", JobRequest(kEchoJobType, 59)));
    ASSERT_FALSE(id.empty()) << agent.Diagnostics();
    const std::string count = "select count(*) from ScheduledJobs";
    ASSERT_EQ(std::vector<std::string>{"1"}, agent.Query(count));

    const std::vector<unsigned char> bytes(48, 'Z');
    const zv::rjson answer = AskAgent(agent.hub, "SetAgentConfigData",
                                      std::string("{\"PluginDataSec\":{\"") + kJobEngineKeyName +
                                          "\":\"" + ywCore::Base64Encode(bytes, false) + "\"}}",
                                      agent.at);
    ASSERT_EQ("{\"errorCode\":0,\"errorMessage\":\"\"}", answer.at("MessageData").to_string());
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();

    const std::size_t from = agent.hub.Lines().size();
    agent.Start();
    ASSERT_TRUE(
        agent.WaitLog("Wrong jobengine db key: the key the agent holds fails the job "
                      "database's key check, so it is not the key the database was made "
                      "with ([1] stored jobs)",
                      1, 60s))
        << agent.Diagnostics();
    EXPECT_TRUE(agent.WaitHub(
        [&] {
            const auto& lines = agent.hub.Lines();
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i].rfind("task-message ", 0) == 0 &&
                    lines[i].find("PluginStartFailed") != std::string::npos &&
                    lines[i].find(kJobEngineId) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        60s))
        << agent.Diagnostics();
    EXPECT_EQ(std::vector<std::string>{"1"}, agent.Query(count));
    EXPECT_EQ(1u, agent.LogCount("Starting job engine scheduler"));
    EXPECT_EQ(0u, agent.LogCount("removing unreadable job from db"));
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
}

// The agent holds the secure-string key and the engine the database key and
// the jobs' credentials: neither process's memory is open to a core file or
// to a peer of its user. (A dumpable process, the test's own, shows that
// the check tells the two apart.)
TEST(JobEngineEndToEnd, NeitherTheAgentNorTheEngineIsDumpable) {
    if (zvtest::ProcessDumpable(::getpid()) != 1) GTEST_SKIP() << "no outside dumpable check";
    JobEngineAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    agent.Start();
    const pid_t engine = agent.WaitEnginePid();
    ASSERT_NE(0, engine) << agent.Diagnostics();
    ASSERT_TRUE(agent.WaitLog("Ipc protocol [")) << agent.Diagnostics();
    EXPECT_EQ(0, zvtest::ProcessDumpable(agent.run->Pid()));
    EXPECT_EQ(0, zvtest::ProcessDumpable(engine));
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
}

// Under an application-data folder far deeper than a socket address can
// name, the engine still registers, takes its key and runs a job.
TEST(JobEngineEndToEnd, RunsAJobUnderADeepDataFolder) {
    JobEngineAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    std::string appData = agent.folder.Path("srv/agents");
    while (appData.size() < 190) appData += "/site-host";
    appData += "/" + std::string(199 - appData.size(), 'a');
    ASSERT_EQ(200u, appData.size());
    boost::filesystem::create_directories(appData);
    // Where the folder's log reader looks.
    boost::filesystem::create_directory_symlink(appData, agent.folder.Path("appdata"));
    {
        AgentRun init(agent.folder, {"-initsecurestring"}, {"zviagent_appdata=" + appData});
        ASSERT_TRUE(init.Wait(60s));
        ASSERT_EQ(0, init.ExitCode()) << init.Stdout();
    }
    agent.Start({"zviagent_appdata=" + appData});
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 1, 60s)) << agent.Diagnostics();
    const std::string id = AddedJobId(agent.Ask("AddJob", JobRequest(kEchoJobType)));
    ASSERT_FALSE(id.empty()) << agent.Diagnostics();
    FinishedMessage message;
    FinishedResult result;
    ASSERT_TRUE(FirstResultOf(agent, id, {}, message, result)) << agent.Diagnostics();
    EXPECT_EQ("Finished", result.state);
    EXPECT_EQ(kEchoOutput, result.output);
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
}

}  // namespace
