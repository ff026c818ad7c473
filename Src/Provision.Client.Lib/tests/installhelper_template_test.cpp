// The configuration template of a newly installed agent: where the
// configuration and its template are looked for, and that a missing
// template leaves the configuration alone.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>

#include "Provision.Client.Lib/install/InstallHelper.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ProvisionClientLib::InstallHelper;
namespace fs = boost::filesystem;

std::string Config(const std::string& sections) {
    return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" + sections +
           "</configuration>\n";
}

class ApplyAgentConfigTemplateTest : public zvtest::FreshLogCaptureTest {
protected:
    zvtest::TempFolder folder{"zv-template"};
};

TEST_F(ApplyAgentConfigTemplateTest, FindsConfigurationAndTemplateFromFolderOrProgramPath) {
    const std::string d = folder.str();
    const std::string config = folder.str("zviagent.cfg");
    zvtest::WriteFile(folder.str("zviagent"), "program");
    fs::create_symlink("loop", folder.str("loop"));
    const struct {
        std::string installPath;
        bool directoryLine;
        std::string templatePath;
        HRESULT result;
    } cases[] = {
        {d, true, config + ".template", 0},
        {folder.str("zviagent"), false, config + ".template", 0},
        // The status query fails (a link loop): the ending decides.
        {folder.str("loop/ZVIAGENT"), false, folder.str("loop/ZVIAGENT.cfg.template"), -1},
        // Missing and not ending in the program name: a program path.
        {folder.str("nothere/agent"), false, folder.str("nothere/agent.cfg.template"), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installPath);
        zvtest::ClearLog();
        zvtest::WriteFile(config, Config("<executer><deviceID>kept</deviceID></executer>"));
        zvtest::WriteFile(
            config + ".template",
            Config("<executer><deviceID>other</deviceID><Level>3</Level></executer>"));
        EXPECT_EQ(c.result, InstallHelper::ApplyAgentConfigTemplate(c.installPath));
        EXPECT_EQ(c.directoryLine,
                  zvtest::AnyLogContains("path [" + c.installPath + "] is directory, agent path [" +
                                         folder.str("zviagent") + "]"));
        EXPECT_TRUE(zvtest::AnyLogContains("template [" + c.templatePath + "]"));
        const std::string merged = zvtest::ReadFile(config);
        // Applied: the new setting arrives, the device ID is kept.
        EXPECT_EQ(c.result == 0, merged.find("<Level>3</Level>") != std::string::npos);
        EXPECT_NE(std::string::npos, merged.find("kept"));
        EXPECT_EQ(c.installPath == folder.str("loop/ZVIAGENT"),
                  zvtest::AnyLogContains("failed to retrieve attributes for [" + c.installPath +
                                         "], error code [system:"));
    }
}

TEST_F(ApplyAgentConfigTemplateTest, MissingTemplateFailsAndLeavesTheConfiguration) {
    const std::string config = folder.str("zviagent.cfg");
    const std::string before = Config("<executer><deviceID>kept</deviceID></executer>");
    zvtest::WriteFile(config, before);
    EXPECT_EQ(-1, InstallHelper::ApplyAgentConfigTemplate(folder.str()));
    EXPECT_EQ(-1, InstallHelper::ApplyAgentConfigTemplateImpl(folder.str("zviagent")));
    EXPECT_EQ(before, zvtest::ReadFile(config));
}

}  // namespace
