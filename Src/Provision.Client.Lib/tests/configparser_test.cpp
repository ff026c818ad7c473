// The configuration object bound to one file: what it loads, and the policy
// merge that saves into that file.
#include "Provision.Client.Lib/base/ConfigParser.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ProvisionClientLib::ConfigParser;

class ConfigParserTest : public zvtest::FreshLogCaptureTest {
protected:
    zvtest::TempFolder folder_{"zv-cfgparser"};
    std::string cfg_ = folder_.str("agent.cfg");
};

TEST_F(ConfigParserTest, LoadsItsOwnFileOnlyAndMergesPoliciesIntoIt) {
    ConfigParser parser(cfg_);
    EXPECT_EQ(parser.GetConfigName(), cfg_);
    EXPECT_FALSE(parser.LoadConfig());
    zvtest::WriteFile(cfg_, "<configuration><a>bad");
    EXPECT_FALSE(parser.LoadConfig());
    EXPECT_EQ(parser.Document().FindChild("configuration"), nullptr);

    zvtest::WriteFile(cfg_,
                      "<configuration><executer><deviceID>d1</deviceID></executer>"
                      "</configuration>");
    ASSERT_TRUE(parser.LoadConfig());
    const auto* id = parser.Document().FindChild("configuration.executer.deviceID");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->data(), "d1");

    const std::string policy = folder_.str("policy.xml");
    zvtest::WriteFile(policy,
                      "<configuration><logging><Enable>1</Enable></logging>"
                      "</configuration>");
    const auto result =
        parser.ApplyPolicy(cfg_, policy, false, ywAsyncRpcCommon::IConfigProtection(),
                           ywAsyncRpcCommon::IProcessConfig::Overwrite);
    EXPECT_TRUE(result.applied);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(zvtest::ReadFile(cfg_),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n\t<executer>\n"
              "\t\t<deviceID>d1</deviceID>\n\t</executer>\n\t<logging>\n"
              "\t\t<Enable>1</Enable>\n\t</logging>\n</configuration>\n");
    // Not processed: the held document is still the loaded one.
    EXPECT_EQ(parser.Document().FindChild("configuration.logging"), nullptr);
}

}  // namespace
