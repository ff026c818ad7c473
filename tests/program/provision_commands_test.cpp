// The provisioning command's failure before it runs, and the "ping"
// command against the provisioning hub, which presents its CA certificate
// itself: trusted through the thumbprint pin from the command line or the
// configuration, refused with the options to pass when nothing vouches for
// it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "closed_port.h"
#include "provision_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The conversion error of a "menu" that is no number ends the program
// through its failure path; for the provisioning command the text is also
// printed once more, without a wait, since no terminal is there.
TEST(ProvisionCommand, MenuThatIsNoNumberFailsTheProgramAndIsShownOnceMore) {
    AgentFolder folder;
    AgentRun run(folder, {"-provision", "menu=abc"});
    ASSERT_TRUE(run.Wait(30s)) << run.Stdout();
    EXPECT_EQ(1, run.ExitCode()) << run.Stdout();
    const std::string out = run.Stdout();
    EXPECT_EQ(2u, Count(out, "Agent failed. Error [0x")) << out;
    EXPECT_EQ(std::string::npos, out.find("Press ENTER to continue...")) << out;
    EXPECT_EQ(std::string::npos, out.find("Agent Provisioning: ")) << out;
}

class PingCommand : public ::testing::Test {
protected:
    HubProcess hub{ProvisionHubOptions()};

    std::vector<std::string> PingArgs(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"-ping", "target=127.0.0.1",
                                         "port=" + std::to_string(hub.Port()), "wait=10000"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

TEST_F(PingCommand, APinnedServerAnswersFromTheCommandLineOrTheConfiguration) {
    ASSERT_NE(0, hub.Port());
    const std::string pin = ProvisionCerts().caThumbprint;
    const struct {
        const char* label;
        std::string executerKeys;
        std::vector<std::string> extra;
    } cases[] = {
        {"command line", "", {"provisionCaThumbprint=" + pin}},
        {"configuration", "<provisionCaThumbprint>" + pin + "</provisionCaThumbprint>", {}},
        // The command line wins over a configured pin that fits nothing.
        {"command line first",
         "<provisionCaThumbprint>00 11 22</provisionCaThumbprint>",
         {"provisionCaThumbprint=" + pin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AgentFolder folder(c.executerKeys);
        AgentRun run(folder, PingArgs(c.extra));
        ASSERT_TRUE(run.Wait(40s)) << run.Stdout();
        EXPECT_EQ(0, run.ExitCode()) << run.Stdout() << folder.Log();
        const auto lines = Lines(run.Stdout());
        ASSERT_EQ(2u, lines.size()) << run.Stdout();
        EXPECT_EQ(
            "ZUR connection information: priority [0], host [127.0.0.1], IP address [], "
            "port [" +
                std::to_string(hub.Port()) +
                "], protocol [https], status [1], deviceID [], ServerID []], wait [10000] ms",
            lines[0]);
        EXPECT_EQ("Connection test succeeded: WebSocket Ping [ok]", lines[1]);
    }
}

TEST_F(PingCommand, AServerNothingVouchesForIsRefusedWithTheOptionsToPass) {
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    // The address equals the host name: one test only.
    AgentRun run(folder, PingArgs({"ipaddress=127.0.0.1"}));
    ASSERT_TRUE(run.Wait(40s)) << run.Stdout();
    EXPECT_EQ(1, run.ExitCode()) << run.Stdout();
    const auto lines = Lines(run.Stdout());
    ASSERT_EQ(2u, lines.size()) << run.Stdout();
    EXPECT_EQ(0u, lines[0].find("ZUR connection information: ")) << lines[0];
    EXPECT_EQ(0u, lines[1].find("Connection test failed: provisioning server certificate is not "
                                "trusted: subject ["))
        << lines[1];
    EXPECT_NE(std::string::npos,
              lines[1].find(ProvisionCerts().caSubject + "], SHA-256 fingerprint [" +
                            ProvisionCerts().caSha256 + "]"))
        << lines[1];
    EXPECT_NE(std::string::npos,
              lines[1].find("pass provisionCaFile=<CA PEM file> or provisionCaThumbprint=" +
                            ProvisionCerts().caSha256 + ", or run -reprovision on a console"))
        << lines[1];
    // The handshake failed and nothing was exchanged.
    EXPECT_FALSE(hub.WaitForLine("fail ", 10s).empty());
    EXPECT_TRUE(hub.LinesStarting("open ").empty());
}

// A ping that cannot connect says why, after the failure of the ping.
TEST(PingCommandFailure, APortWhereNothingListensIsNamedAsRefused) {
    const int closed = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, closed);
    AgentFolder folder("");
    AgentRun run(folder,
                 {"-ping", "target=127.0.0.1", "port=" + std::to_string(closed), "wait=5000"});
    ASSERT_TRUE(run.Wait(40s)) << run.Stdout();
    EXPECT_EQ(1, run.ExitCode()) << run.Stdout();
    const auto lines = Lines(run.Stdout());
    ASSERT_EQ(2u, lines.size()) << run.Stdout();
    EXPECT_EQ(0u, lines[1].find("Connection test failed: Failed to execute ping: ")) << lines[1];
    const std::string cause =
        "; the connection to [127.0.0.1:" + std::to_string(closed) + "] was refused";
    EXPECT_EQ(lines[1].size() - cause.size(), lines[1].rfind(cause)) << lines[1];
}

}  // namespace
