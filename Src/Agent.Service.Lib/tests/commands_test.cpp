// The provisioning commands: the "reprovision" preparation and how a
// provisioning run reports its result.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <sstream>

#include "Agent.Service.Lib/AgentCommands.h"
#include "Provision.Client.Lib/ProvisionTaskExecuter.h"
#include "log_capture.h"

namespace {

ywCore::CommandLineArgs Args(std::vector<std::string> words) {
    words.insert(words.begin(), "zviagent");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    return ywCore::CommandLineArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(PrepareReprovision, AsksForDialogProvisioningAndKeepsAFlagRestart) {
    const struct {
        std::vector<std::string> args;
        const char* restart;
    } cases[] = {
        {{"-reprovision"}, "true"},
        {{"-reprovision", "provision=false"}, "true"},
        {{"-reprovision", "restart=false"}, "false"},
        {{"-reprovision", "restart=NO"}, "false"},
        {{"-reprovision", "restart=maybe"}, "true"},
        {{}, "true"},
    };
    for (const auto& c : cases) {
        auto args = Args(c.args);
        bool progress = true;
        PrepareReprovision(args, progress);
        const std::string label = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_FALSE(progress) << label;
        EXPECT_TRUE(args.Find("reprovision") == args.end()) << label;
        EXPECT_EQ("true", args.GetString("provision")) << label;
        EXPECT_EQ("true", args.GetString("startUI")) << label;
        EXPECT_EQ(c.restart, args.GetString("restart")) << label;
    }
}

TEST(RunCommandLineProvisioning, ResultIsPrintedOrShownAsAMessage) {
    zvtest::StartLogCapture(0x1F);
    const char kText[] = "command [provision] is not built yet";
    const char kPrompt[] = "Press ENTER to continue...";
    const struct {
        std::vector<std::string> args;
        bool shown;
    } cases[] = {
        {{"-provision"}, true},
        {{"-provision", "-s"}, false},
        {{"-provision", "-s", "msgbox=true"}, false},
        {{"-provision", "msgbox=false"}, false},
    };
    for (const auto& c : cases) {
        auto args = Args(c.args);
        std::istringstream in("\n");
        std::ostringstream out;
        EXPECT_EQ(1u, RunCommandLineProvisioning(args, true, in, out));
        const std::string label = c.args.back();
        if (c.shown) {
            EXPECT_EQ(std::string("\n") + kText + "\n" + kPrompt + "\n", out.str()) << label;
        } else {
            EXPECT_EQ(std::string(kText) + "\n", out.str()) << label;
        }
    }
    EXPECT_EQ(4u, zvtest::LinesContaining(kText).size());
}

TEST(RunCommandLineProvisioning, MenuThatIsNoNumberThrowsTheConversionError) {
    auto args = Args({"-provision", "menu=first"});
    std::istringstream in;
    std::ostringstream out;
    EXPECT_THROW(RunCommandLineProvisioning(args, true, in, out), boost::bad_lexical_cast);
    EXPECT_TRUE(out.str().empty());
    auto numbered = Args({"-provision", "-s", "menu=2"});
    EXPECT_EQ(1u, RunCommandLineProvisioning(numbered, true, in, out));
}

}  // namespace

namespace {

// "ping" without a server that answers: each test's line, and the exit
// code. The provisioning executer keeps the priority the command set.
TEST(RunPing, EachTestIsReportedAndOnlySuccessEndsWithZero) {
    zvtest::StartLogCapture(0x1F);
    // The executer's start sets OpenSSL up; the test machine has no FIPS
    // module.
    ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> lines;
    };
    const std::string failed = "Connection test failed: Failed to execute ping: ";
    const std::vector<Case> cases = {
        // Websockets off: nothing is tried, and the line says so.
        {{"-ping", "ipaddress=127.0.0.1", "port=1", "wait=500", "webSocketsPriority=0"},
         0,
         {"ZUR connection information: priority [0], host [localhost], IP address [127.0.0.1], "
          "port [1], protocol [https], status [1], deviceID [], ServerID []], wait [500] ms",
          "Connection test succeeded: WebSocket Ping skipped: websockets priority [0] is below "
          "1"}},
        // By host name, then by address; nobody listens on either.
        {{"-ping", "target=localhost", "ipaddress=127.0.0.1", "port=1", "wait=2000"},
         1,
         {"ZUR connection information: ", failed, failed}},
        // An address equal to the host name is tested once.
        {{"-ping", "target=127.0.0.1", "ipaddress=127.0.0.1", "port=1", "wait=2000"},
         1,
         {"ZUR connection information: ", failed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto args = Args(c.args);
        std::ostringstream out;
        EXPECT_EQ(RunPing(args, out), c.exitCode);
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), c.lines.size()) << out.str();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].substr(0, c.lines[i].size()), c.lines[i]);
        }
    }
    // The command itself stops the clients its failed pings left behind.
    EXPECT_EQ(
        0u,
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetDeferredErrorClients().StopAll());
}

}  // namespace
