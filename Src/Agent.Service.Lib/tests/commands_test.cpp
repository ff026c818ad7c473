// The provisioning commands: the "reprovision" preparation and how a
// provisioning run reports its result.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <sstream>

#include "Agent.Service.Lib/AgentCommands.h"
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
