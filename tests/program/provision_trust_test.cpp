// First contact with the provisioning hub as a provisioning run of the driver
// meets it: a server nobody vouches for is refused before anything is
// exchanged, and one admitted only because unverified servers are allowed
// gets no credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "provision_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(ProvisionTrust, AServerThatNothingVouchesForIsRefusedBeforeAnyExchange) {
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder;
    // The hub's port and the device without any trust setting.
    AgentRun driver(LinkDriver(folder), folder,
                    {"host=127.0.0.1", "port=" + std::to_string(hub.Port()), "wait=3000",
                     "loglevel=29", "logtype=65537"});
    ASSERT_TRUE(driver.Wait(40s)) << driver.Stdout();
    const std::string out = driver.Stdout();
    EXPECT_EQ("0", DriverLine(out, "work")) << out;
    // The refusal names the server and its fingerprint, and what to pass.
    const std::string refusal = DriverLine(out, "refusal");
    EXPECT_EQ(0u, refusal.find("provisioning server certificate is not trusted: subject [")) << out;
    EXPECT_NE(std::string::npos,
              refusal.find(ProvisionCerts().caSubject + "], SHA-256 fingerprint [" +
                           ProvisionCerts().caSha256 + "], error ["))
        << refusal;
    EXPECT_NE(std::string::npos,
              refusal.find("pass provisionCaFile=<CA PEM file> or provisionCaThumbprint=" +
                           ProvisionCerts().caSha256 + ", or run -reprovision on a console"))
        << refusal;
    // The hub saw the handshake end, and nothing after it.
    EXPECT_FALSE(hub.WaitForLine("fail ", 10s).empty());
    EXPECT_TRUE(hub.LinesStarting("open ").empty());
    EXPECT_TRUE(hub.LinesStarting("call ").empty());
}

TEST(ProvisionTrust, AServerAdmittedUnverifiedIsToldNoCredentials) {
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder;
    AgentRun driver(LinkDriver(folder), folder,
                    {"host=127.0.0.1", "port=" + std::to_string(hub.Port()), "allowUnverified=1",
                     "credential=corp\\prov-user", "credentialPassword=withheld-pa55", "wait=20000",
                     "loglevel=29", "logtype=65537"});
    std::size_t at = 0;
    ASSERT_FALSE(WaitForProvisionRequest(hub, at).empty()) << driver.Stdout() << folder.Log();
    hub.Send("provision-task - map task=identify map task=provision_cancel code=9");
    const std::string identify =
        hub.WaitForLine("provision-result provision-1 ProvisionResult 1 ", 20s, &at);
    ASSERT_FALSE(identify.empty()) << TaskLines(hub);
    const auto identity = ResultMap(identify).to_map();
    EXPECT_EQ("identify", identity.at("task"));
    for (const char* key : {"cred_domain", "cred_username", "cred_password"}) {
        EXPECT_EQ(0u, identity.count(key)) << key << " in " << identify;
    }
    ASSERT_TRUE(driver.Wait(40s)) << driver.Stdout();
    EXPECT_EQ("9", DriverLine(driver.Stdout(), "state")) << driver.Stdout();
    EXPECT_FALSE(LogLines(folder, "accepting unverified provisioning server [").empty());
    EXPECT_FALSE(
        LogLines(folder, "credentials withheld: provisioning server was not verified").empty());
    EXPECT_EQ(std::string::npos, folder.Log().find("withheld-pa55"));
}

}  // namespace
