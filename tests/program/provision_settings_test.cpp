// The executer's OpenSSL settings as a provisioning run of the driver hands
// them in: they decide which hubs its provisioning client can reach.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "provision_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(ProvisionSettings, TheLowestProtocolAndCipherListReachTheProvisioningClient) {
    struct Row {
        const char* name;
        std::vector<std::string> settings;
        bool reaches;
    } rows[] = {
        {"tls10 at security level 0",
         {"protocolMethod=tls10", "cipherList=DEFAULT:@SECLEVEL=0"},
         true},
        {"the executer's own settings", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HubProcess hub(ProvisionHubOptions({"--tls11-only"}));
        ASSERT_NE(0, hub.Port());
        AgentFolder folder;
        std::vector<std::string> extra = row.settings;
        extra.push_back("wait=5000");
        AgentRun driver(LinkDriver(folder), folder, DriverArguments(hub.Port(), extra));
        std::size_t at = 0;
        if (row.reaches) {
            ASSERT_FALSE(WaitForProvisionRequest(hub, at).empty())
                << driver.Stdout() << folder.Log();
            hub.Send("provision-task - map task=provision_cancel code=7");
        }
        ASSERT_TRUE(driver.Wait(40s)) << driver.Stdout();
        const std::string out = driver.Stdout();
        EXPECT_EQ(row.reaches ? "7" : "258", DriverLine(out, "state")) << out << folder.Log();
        if (!row.reaches) {
            // The hub saw the handshake fail.
            EXPECT_FALSE(hub.WaitForLine("fail ", 10s).empty());
        }
        EXPECT_EQ(row.reaches, !hub.LinesStarting("provision-request ").empty());
        EXPECT_EQ(row.reaches, hub.LinesStarting("fail ").empty());
    }
}

TEST(ProvisionSettings, AnUnsupportedProtocolFailsEveryClientBeforeItConnects) {
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder;
    // The wait ends at the loop's first failure (under a second normally); a
    // loaded machine may take seconds to get there.
    AgentRun driver(LinkDriver(folder), folder,
                    DriverArguments(hub.Port(), {"protocolMethod=tls13", "wait=20000"}));
    ASSERT_TRUE(driver.Wait(40s)) << driver.Stdout();
    const std::string out = driver.Stdout();
    EXPECT_EQ("0", DriverLine(out, "work")) << out;
    EXPECT_EQ("258", DriverLine(out, "state")) << out;
    // The client loop's failure: code 6 of a client that could not be made.
    EXPECT_EQ("6", DriverLine(out, "code")) << out;
    EXPECT_EQ(0u, DriverLine(out, "rpcerror").find("Error code [0x6]")) << out;
    // The reason is on the client loop's own failure line.
    bool reasonOnTheFailureLine = false;
    for (const auto& line : LogLines(folder, "WebSocket Provision Client failed with error")) {
        if (line.find("Unsupported TLS version: tls13!") != std::string::npos) {
            reasonOnTheFailureLine = true;
        }
    }
    EXPECT_TRUE(reasonOnTheFailureLine) << folder.Log();
    EXPECT_TRUE(hub.LinesStarting("handshake ").empty());
}

}  // namespace
