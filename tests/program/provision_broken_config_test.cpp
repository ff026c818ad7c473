// A provisioning run whose configuration file has been replaced by a
// directory: the run fails with exit code 1 and ends once its standard
// input is at its end, never reporting success, and the directory is left
// as it was.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "provision_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(ProvisionBrokenConfig, ConfigurationThatIsADirectoryIsNoSuccess) {
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder;
    boost::filesystem::remove(folder.Path("zviagent.cfg"));
    boost::filesystem::create_directory(folder.Path("zviagent.cfg"));
    AgentRun run(folder,
                 {"-provision", "-s", "target=127.0.0.1", "port=" + std::to_string(hub.Port()),
                  "provisionCaThumbprint=" + ProvisionCerts().caThumbprint, "wait=8000",
                  "loglevel=29", "logtype=65537"});
    run.CloseInput();
    std::size_t at = 0;
    if (!WaitForProvisionRequest(hub, at).empty()) {
        hub.Send("provision-task - map task=identify " + ProvisionFiles() + " " +
                 ProvisionDataMap(hub.Port()));
    }
    ASSERT_TRUE(run.Wait(60s)) << run.Stdout();
    const std::string out = run.Stdout();
    EXPECT_EQ(1, run.ExitCode()) << out;
    EXPECT_EQ(std::string::npos, out.find("completed with code [0x0]")) << out;
    EXPECT_TRUE(boost::filesystem::is_directory(folder.Path("zviagent.cfg")));
}

}  // namespace
