// The agent's argument table: names outside it are listed, and the usage
// text.
#include <gtest/gtest.h>

#include "Agent.Service.Lib/service/AgentArguments.h"
#include "console_capture.h"

namespace {

ywCore::CommandLineArgs Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "zviagent");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return ywCore::CommandLineArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(AgentArguments, UnknownNamesAreListedOnceSortedLowerCasedWithoutValues) {
    auto args = Parse({"-help", "zeta=1", "Alpha=2", "webSocketsPriority=5", "logfilename=x",
                       "Debug=true", "-regex"});
    args.Has("logfilename");  // read by start-up before the check
    zvtest::ConsoleRedirect console("");
    EXPECT_FALSE(ValidateArgumentNames(args));
    EXPECT_EQ(
        "The following parameters that were supplied on the command line and/or in the INI file "
        "are not valid:\n\n\talpha\n\twebsocketspriority\n\tzeta\n",
        console.output());
    // The caller's marks stay as they were.
    EXPECT_FALSE(args.Find("zeta")->second.used);
}

TEST(AgentArguments, KnownNamesOnlyPrintNothing) {
    auto args =
        Parse({"-debug", "forceDeviceId=x", "-daemon", "PolicyFile=p", "ProvisionCaFile=ca.pem",
               "provisionCaThumbprint=AB CD", "-allowUnverifiedProvisioningServer"});
    zvtest::ConsoleRedirect console("");
    EXPECT_TRUE(ValidateArgumentNames(args));
    EXPECT_EQ("", console.output());
    // The first-contact trust options close the table.
    const auto& names = AgentArgumentNames();
    ASSERT_EQ(98u, names.size());
    EXPECT_STREQ("daemon", names[94]);
    EXPECT_STREQ("provisionCaFile", names[95]);
    EXPECT_STREQ("provisionCaThumbprint", names[96]);
    EXPECT_STREQ("allowUnverifiedProvisioningServer", names[97]);
}

TEST(AgentArguments, UsageTextIsExact) {
    zvtest::ConsoleRedirect console("");
    PrintAgentUsage();
    std::vector<std::string> lines;
    std::istringstream in(console.output());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(25u, lines.size());
    EXPECT_EQ("Here is a list of the valid command-line arguments:", lines[0]);
    EXPECT_EQ("", lines[1]);
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ('\t', lines[i][0]) << i;
    EXPECT_EQ(0u, lines[2].find("\t-provision [-s]  [-menu] [-debugConsole]"));
    EXPECT_EQ("\t-detach [pidFile=<string>]", lines[6]);
    EXPECT_EQ(
        "\t-ApplyPolicy [PolicyFile=<file_name>] "
        "[PolicyOverwrite=Overwrite/DoNotOverwrite/DoNotOverwriteDefault",
        lines[12]);
    EXPECT_EQ("\t-version", lines[24]);
}

}  // namespace
