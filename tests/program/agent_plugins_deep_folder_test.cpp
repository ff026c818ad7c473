// An agent whose application-data folder lies far deeper than a socket
// address can name (an install under /srv/agents/<site>/<host>/, a scratch
// folder) still starts its plug-ins and talks to them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>

#include "agent_hub_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(AgentDeepAppData, ProbePluginRegistersAndIsAnsweredUnderA200CharacterDataFolder) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    std::string appData = folder.Path("srv/agents");
    while (appData.size() < 190) appData += "/site-host";
    appData += "/" + std::string(199 - appData.size(), 'a');
    ASSERT_EQ(200u, appData.size());
    boost::filesystem::create_directories(appData);
    // Where the folder's log reader looks.
    boost::filesystem::create_directory_symlink(appData, folder.Path("appdata"));
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(folder, "Probe", "p", records.str(), "");

    AgentRun run(folder, AgentArguments(), {"zviagent_appdata=" + appData});
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !ProbePids(records.str(), "registered").empty(); }, 30s))
        << folder.Log() << run.Stderr();
    const zv::rjson answer = ProbeAsk(records.str(), "Probe", "infraPing", "");
    ASSERT_TRUE(answer.has("ResponseTo")) << folder.Log();
    EXPECT_EQ("ValidResponse", answer.at("ResponseStatus").to_string());

    // The plug-in's socket is a file of the folder, the agent's user's alone.
    const std::string ipc = appData + "/ipc";
    struct stat st {};
    ASSERT_EQ(0, ::lstat(ipc.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    const auto sockets = FilesIn(ipc);
    ASSERT_EQ(1u, sockets.size());
    ASSERT_EQ(0, ::lstat((ipc + "/" + sockets[0]).c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, ProbePids(records.str(), "exit").size());

    StopAgent(run);
    EXPECT_EQ(std::vector<std::string>(), FilesIn(ipc));
}

}  // namespace
