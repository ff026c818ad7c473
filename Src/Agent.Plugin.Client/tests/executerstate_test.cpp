// The executer's registration properties and counters, its policies and
// its configuration file (beside the test program, so those tests run one
// at a time), and the facade's debugger prompt.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "Agent.Plugin.Client/SetLogLevelMessage.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "console_capture.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/ProcessSettings.h"
#include "plugin_test_support.h"

namespace {

using namespace pluginclienttest;

// Counters kept in this process, shared by every counters object the test
// makes.
class MemoryCounters : public zvIPC::PerformanceCountersNoop {
public:
    using Values = std::map<std::string, unsigned long>;
    explicit MemoryCounters(std::shared_ptr<Values> values) : m_values(std::move(values)) {}
    unsigned long GetValue(const std::string& category, const std::string& counter) override {
        const auto it = m_values->find(category + "|" + counter);
        return it == m_values->end() ? 999 : it->second;
    }
    void SetValue(const std::string& category, const std::string& counter,
                  unsigned long value) override {
        (*m_values)[category + "|" + counter] = value;
    }

private:
    std::shared_ptr<Values> m_values;
};

class ExecuterRegistrationTest : public PluginTest {
protected:
    void SetUp() override {
        zvIPC::PerformanceCounters::SetImplFactoryForTests(
            [values = values](const std::vector<std::string>&) {
                return std::make_unique<MemoryCounters>(values);
            });
        PluginTest::SetUp();
    }
    void TearDown() override {
        PluginTest::TearDown();
        zvIPC::PerformanceCounters::SetImplFactoryForTests(nullptr);
    }
    std::shared_ptr<MemoryCounters::Values> values = std::make_shared<MemoryCounters::Values>();
};

TEST_F(ExecuterRegistrationTest, RegistrationNamesTheCategoryAndZeroesItsCounters) {
    EXPECT_FALSE(Executer().AreCountersOn());
    (*values)["Zorvik: Plugin Message Counters (jobs)|Messages Sent"] = 12;
    Executer().SetupRegistrationInfo({{"_pluginId", "jobs"},
                                      {"_agent_deviceID", "agent-1"},
                                      {"SecureStringCertPassword", "hunter2"}});
    EXPECT_TRUE(Executer().AreCountersOn());
    const std::string category = "Zorvik: Plugin Message Counters (jobs)";
    EXPECT_EQ(category, Executer().GetCounterCategory());
    for (const auto& counter : zvIPC::DefaultCounterNames()) {
        EXPECT_EQ(0u, Executer().GetCounters().GetValue(category, counter)) << counter;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("plugin Performance Counter category=[" + category + "]"));
    EXPECT_TRUE(zvtest::AnyLogContains("*censored*"));
    EXPECT_FALSE(zvtest::AnyLogContains("hunter2"));
    EXPECT_EQ("agent-1", Executer().GetRegistrationValue("_AGENT_DEVICEID"));
    EXPECT_TRUE(Executer().HasRegistrationValue("_pluginid"));
    EXPECT_EQ("", Executer().GetRegistrationValue("_ams_deviceID"));

    // A new registration replaces the properties.
    Executer().SetupRegistrationInfo({{"_agent_deviceID", "agent-2"}});
    EXPECT_EQ("Zorvik: Plugin Message Counters ()", Executer().GetCounterCategory());
    EXPECT_FALSE(Executer().HasRegistrationValue("_pluginId"));
    EXPECT_EQ(1u, Executer().GetRegistrationInfo().size());
    for (const auto& counter : zvIPC::DefaultCounterNames()) {
        EXPECT_EQ(0u,
                  Executer().GetCounters().GetValue("Zorvik: Plugin Message Counters ()", counter));
    }
}

TEST_F(ExecuterRegistrationTest, VersionIsTheProgramsBuiltInOne) {
    EXPECT_EQ("2023.4.0.1193", Executer().GetPluginVersion());
    EXPECT_EQ(Executer().GetPluginVersion(), Executer().GetVersion());
}

TEST_F(ExecuterRegistrationTest, DebugbreakArgumentWaitsForEnter) {
    const struct {
        const char* argument;
        bool prompts;
    } rows[] = {{"debugbreak=YES", true}, {"DebugBreak=true", true}, {"debugbreak=1", true},
                {"debugbreak=no", false}, {"debugbreak=", false},    {"other=yes", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argument);
        ywCore::CommandLineArgs args;
        args.ParseArguments({"/opt/plugin/prog", row.argument}, true);
        ywCore::ywProcessSettings::instance()->SetStartupInfo(args);
        ZorvikAgentPluginClient::Communications::ResetForTests();
        zvtest::ConsoleRedirect console("\n");
        ZorvikAgentPluginClient::Communications::instance();
        const std::string shown = console.output();
        EXPECT_EQ(row.prompts, shown.find("Attach Debugger Now") != std::string::npos) << shown;
        EXPECT_EQ(row.prompts,
                  shown.find("PID [" + pid + "] - /opt/plugin/prog") != std::string::npos);
    }
    ywCore::ywProcessSettings::instance()->SetStartupInfo(ywCore::CommandLineArgs());
}

// The configuration file beside the test program; removed at the end.
class ExecuterConfigFileTest : public PluginTest {
protected:
    void TearDown() override {
        boost::system::error_code ec;
        boost::filesystem::remove(Executer().GetConfigName(), ec);
        boost::filesystem::remove(policy.str("policy.cfg"), ec);
        PluginTest::TearDown();
    }
    zvtest::TempFolder policy;
};

TEST_F(ExecuterConfigFileTest, PolicyChangesOnlyTheLoggingSection) {
    const std::string configFile = Executer().GetConfigName();
    zvtest::WriteFile(configFile,
                      "<configuration><logging><Level>ERROR</Level></logging><executer>"
                      "<clientPoll_ms>1000</clientPoll_ms><FipsMode>false</FipsMode></executer>"
                      "</configuration>");
    EXPECT_TRUE(Executer().ReloadConfig());
    EXPECT_EQ(1000, Executer().GetClientPoll_ms());

    const std::string policyFile = policy.str("policy.cfg");
    zvtest::WriteFile(policyFile,
                      "<configuration><logging><Level>VERBOSE</Level></logging><executer>"
                      "<clientPoll_ms>7777</clientPoll_ms></executer></configuration>");
    const auto result = Executer().ProcessPolicy(policyFile, true);
    EXPECT_TRUE(result.applied) << result.error;
    EXPECT_EQ(1000, Executer().GetClientPoll_ms());
    ywAsyncRpcCommon::CMapXml written;
    utf_string error;
    ASSERT_TRUE(written.LoadXmlFile(configFile, error)) << error;
    EXPECT_EQ("VERBOSE", written.FindChild("configuration.logging.Level")->data());
    EXPECT_EQ("1000", written.FindChild("configuration.executer.clientPoll_ms")->data());
}

TEST_F(ExecuterConfigFileTest, StartReadsTheConfigurationFile) {
    zvtest::WriteFile(Executer().GetConfigName(),
                      "<configuration><executer><clientShortPoll_ms>250</clientShortPoll_ms>"
                      "<FipsMode>false</FipsMode></executer><taskmanager>"
                      "<cleanup_interval>60</cleanup_interval></taskmanager></configuration>");
    Executer().Start();
    EXPECT_EQ(250, Executer().GetClientShortPoll_ms());
    EXPECT_EQ(60.0, Executer().GetTaskManager().GetCleanupInterval());
    EXPECT_TRUE(Executer().GetScheduler().GetThreadpool().IsStarted());
}

// The level goes through the configuration file as a policy: the logging
// section switches logging off, the other sections stay, and the policy's
// temporary file is gone afterwards.
TEST_F(ExecuterConfigFileTest, LogLevelPolicyOffChangesOnlyLogging) {
    const std::string configFile = Executer().GetConfigName();
    zvtest::WriteFile(configFile,
                      "<configuration><logging><Enable>1</Enable><Level>INFO</Level></logging>"
                      "<executer><clientPoll_ms>1000</clientPoll_ms><FipsMode>false</FipsMode>"
                      "</executer></configuration>");
    ASSERT_TRUE(Executer().ReloadConfig());
    const boost::filesystem::path temp =
        boost::filesystem::path(ywAsyncRpcCommon::MakeTempFilePath("x", 0)).parent_path();
    const auto tempEntries = [&] {
        std::set<std::string> names;
        boost::system::error_code ec;
        // Only the policy's own files: other tests use the folder meanwhile.
        for (boost::filesystem::directory_iterator it(temp, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().filename().string().rfind("loglevel", 0) == 0) {
                names.insert(it->path().string());
            }
        }
        return names;
    };
    const auto before = tempEntries();
    ywCore::logger::instance()->set_enabled(true);

    EXPECT_TRUE(ZorvikAgentPluginClient::ApplyLogLevelPolicy("OFF", true));
    EXPECT_FALSE(ywCore::logger::instance()->is_enabled());
    ywAsyncRpcCommon::CMapXml written;
    utf_string error;
    ASSERT_TRUE(written.LoadXmlFile(configFile, error)) << error;
    EXPECT_EQ("0", written.FindChild("configuration.logging.Enable")->data());
    EXPECT_EQ("1000", written.FindChild("configuration.executer.clientPoll_ms")->data());
    EXPECT_EQ(nullptr, written.FindChild("configuration.logging.clientPoll_ms"));
    EXPECT_EQ(before, tempEntries());

    // An unknown name writes nothing; the flag's low byte is the apply flag.
    EXPECT_FALSE(ZorvikAgentPluginClient::ApplyLogLevelPolicy("NOISY", true));
    EXPECT_TRUE(ZorvikAgentPluginClient::ApplyLogLevelPolicy("VERBOSE", 0x100ul));
    EXPECT_FALSE(ywCore::logger::instance()->is_enabled());
    ASSERT_TRUE(written.LoadXmlFile(configFile, error)) << error;
    EXPECT_EQ("VERBOSE", written.FindChild("configuration.logging.Level")->data());
    EXPECT_EQ(before, tempEntries());
}

}  // namespace
