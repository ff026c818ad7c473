#include <gtest/gtest.h>

#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "temp_folder.h"

namespace {

using ProvisionClientLib::CmdLineProvisioner;

ywCore::CommandLineArgs Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "zviagent");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return ywCore::CommandLineArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(IniFileArgs, IniOrIniFileNamesTheFileAndCommandLineValuesWin) {
    zvtest::TempFolder folder;
    const std::string ini = folder.str("agent.ini");
    zvtest::WriteFile(ini, "[main]\nloglevel=DEBUG\ntarget=from-ini\n");
    for (const char* name : {"ini", "iniFile"}) {
        auto args = Parse({std::string(name) + "=" + ini, "target=from-command-line"});
        EXPECT_EQ(ini, CmdLineProvisioner::GetIniFileName(args)) << name;
        auto merged = CmdLineProvisioner::LoadIniFileArgs(args);
        EXPECT_EQ("DEBUG", merged.GetString("loglevel")) << name;
        EXPECT_EQ("from-command-line", merged.GetString("target")) << name;
    }
}

TEST(IniFileArgs, WithoutIniFileTheArgumentsAndTheirUsedMarksStay) {
    auto args = Parse({"-debug", "zeta=1"});
    EXPECT_TRUE(args.Has("debug"));
    auto merged = CmdLineProvisioner::LoadIniFileArgs(args);
    EXPECT_TRUE(merged.Find("debug")->second.used);
    EXPECT_FALSE(merged.Find("zeta")->second.used);
}

}  // namespace
