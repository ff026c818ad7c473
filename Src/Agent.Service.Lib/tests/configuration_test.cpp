// Reading of the agent configuration file: each case reads one or two
// documents into a fresh agent state and checks what the settings became.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "case_name.h"
#include "log_capture.h"

namespace {

using agenttest::Document;
using agenttest::Executer;

struct ConfigCase {
    const char* name;
    std::vector<std::string> documents;  // read one after another
    bool lastThrows;
    bool interactive;
    std::int64_t commandLinePort;  // 0: none
    std::function<void(TaskExecuter&)> check;
};

// Cases show by name in test listings.
void PrintTo(const ConfigCase& c, std::ostream* out) {
    *out << c.name;
}

class ConfigurationTable : public ::testing::TestWithParam<ConfigCase> {
protected:
    void SetUp() override {
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
        TaskExecuter::destroy();
    }
    void TearDown() override {
        TaskExecuter::destroy();
        ywCore::logger::destroy();
    }
};

const ConfigCase kCases[] = {
    {"RootOnlyKeepsDefaults",
     {""},
     false,
     false,
     0,
     [](TaskExecuter& te) {
         EXPECT_EQ(0, te.ExecutionMode());
         EXPECT_EQ(60000, te.ClientPoll_ms());
         EXPECT_EQ(17790, te.GetHttpServerPort());
         EXPECT_EQ(256, te.MaxSendQueueLength());
         EXPECT_EQ(0u, te.PolicyCount());
         EXPECT_TRUE(
             zvtest::AnyLogContains("config section [target] is missing or cannot be read"));
     }},
    {"ModeTextIsCaseSensitive",
     {Executer("<ExecutionMode>Provision</ExecutionMode>")},
     false,
     false,
     0,
     [](TaskExecuter& te) { EXPECT_EQ(0, te.ExecutionMode()); }},
    {"ModeProvision",
     {Executer("<ExecutionMode>provision</ExecutionMode>")},
     false,
     false,
     0,
     [](TaskExecuter& te) { EXPECT_EQ(1, te.ExecutionMode()); }},
    {"ProtocolUpperCaseHttpStaysHttps",
     {Executer("<HttpServerProtocol>HTTP</HttpServerProtocol>")},
     false,
     false,
     0,
     [](TaskExecuter& te) { EXPECT_TRUE(te.IsHttpsServer()); }},
    {"ProtocolAbsentIsHttps",
     {Executer("")},
     false,
     false,
     0,
     [](TaskExecuter& te) { EXPECT_TRUE(te.IsHttpsServer()); }},
    {"ProtocolHttp",
     {Executer("<HttpServerProtocol>http</HttpServerProtocol>")},
     false,
     false,
     0,
     [](TaskExecuter& te) { EXPECT_FALSE(te.IsHttpsServer()); }},
    {"PortTakenOnceThenKept",
     {Executer("<HttpServerPort>18000</HttpServerPort>"),
      Executer("<HttpServerPort>19000</HttpServerPort>")},
     false,
     false,
     0,
     [](TaskExecuter& te) { EXPECT_EQ(18000, te.GetHttpServerPort()); }},
    {"CommandLinePortWins",
     {Executer("<HttpServerPort>18000</HttpServerPort>")},
     false,
     false,
     18100,
     [](TaskExecuter& te) { EXPECT_EQ(18100, te.GetHttpServerPort()); }},
    {"MalformedNumberStopsTheReadingThere",
     {Executer("<ReconnectTimeout_ms>7000</ReconnectTimeout_ms><clientPoll_ms>60s</clientPoll_ms>"
               "<AutoUpgrade>true</AutoUpgrade>")},
     true,
     true,
     0,
     [](TaskExecuter& te) {
         EXPECT_TRUE(zvtest::AnyLogContains("ReconnectTimeout_ms [7000], assigned value [7000]"));
         EXPECT_EQ(60000, te.ClientPoll_ms());
         // Read after the bad key: still the default.
         EXPECT_FALSE(te.IsAutoUpgrade());
     }},
    {"AbsentNumberLogsItsDefault",
     {Executer("")},
     false,
     false,
     0,
     [](TaskExecuter&) {
         EXPECT_TRUE(zvtest::AnyLogContains("ReconnectTimeout_ms [], default value [5000]"));
     }},
    {"AutoUpgradeNoFlagWordAsService",
     {Executer("<AutoUpgrade>maybe</AutoUpgrade>")},
     false,
     false,
     0,
     [](TaskExecuter& te) { EXPECT_TRUE(te.IsAutoUpgrade()); }},
    {"AutoUpgradeNoFlagWordInConsole",
     {Executer("<AutoUpgrade>maybe</AutoUpgrade>")},
     false,
     true,
     0,
     [](TaskExecuter& te) { EXPECT_FALSE(te.IsAutoUpgrade()); }},
    {"SecondDeviceIdWins",
     {Executer("<deviceID>first</deviceID><deviceID>second</deviceID>")},
     false,
     false,
     0,
     [](TaskExecuter& te) { EXPECT_EQ("second", te.DeviceID()); }},
    {"IdleShutdownZeroKeepsTheManagersDefault",
     {"<worker_process_manager><agent_idle_shutdown_timeout>0</agent_idle_shutdown_timeout>"
      "</worker_process_manager>"},
     false,
     false,
     0,
     [](TaskExecuter& te) {
         EXPECT_EQ(30.0, te.GetWorkerProcessManager().GetIdleShutdownTimeout());
     }},
    {"LevelOffWinsOverEnable",
     {"<logging><Level>OFF</Level><Enable>true</Enable></logging>"},
     false,
     false,
     0,
     [](TaskExecuter&) { EXPECT_FALSE(ywCore::logger::instance()->is_enabled()); }},
    {"NegativeQueueLengthIsUsedAsItsSize",
     {Executer("<MaxSendQueueLength>-10</MaxSendQueueLength>")},
     false,
     false,
     0,
     [](TaskExecuter& te) { EXPECT_EQ(10, te.MaxSendQueueLength()); }},
    // The most negative number has no positive counterpart: the largest one
    // stands for it, never a negative size or delay.
    {"MostNegativeSizeAndDelayAreUsedAsTheLargest",
     {Executer("<MaxSendQueueLength>-9223372036854775808</MaxSendQueueLength>"
               "<concurrentInstallerDelay_ms>-9223372036854775808</concurrentInstallerDelay_ms>")},
     false,
     false,
     0,
     [](TaskExecuter& te) {
         EXPECT_EQ(std::numeric_limits<long>::max(), te.MaxSendQueueLength());
         EXPECT_EQ(std::numeric_limits<long>::max(), te.ConcurrentInstallerDelay_ms());
     }},
    {"TargetsWithDefaultsStopAtTheFirstGap",
     {"<target><host>a</host><host1>b</host1><host3>d</host3><port>1</port></target>"},
     false,
     false,
     0,
     [](TaskExecuter& te) {
         const auto targets = te.GetConnectionController().GetConnectionTargets();
         ASSERT_EQ(2u, targets.size());
         EXPECT_EQ("1", targets[0].port);
         EXPECT_EQ("17778", targets[1].port);
         EXPECT_EQ("https", targets[1].protocol);
         EXPECT_EQ("127.0.0.1", targets[1].IPAddress);
         EXPECT_EQ(te.DeviceID(), targets[1].deviceID);
     }},
};

TEST_P(ConfigurationTable, ReadsAsDescribed) {
    const ConfigCase& c = GetParam();
    TaskExecuter& te = *TaskExecuter::instance();
    te.SetInteractive(c.interactive, 30000);
    if (c.commandLinePort != 0) te.SetHttpServerPort(c.commandLinePort);
    for (std::size_t i = 0; i < c.documents.size(); ++i) {
        auto document = Document(c.documents[i]);
        const bool last = i + 1 == c.documents.size();
        if (last && c.lastThrows) {
            EXPECT_ANY_THROW(te.ProcessConfigXml(document));
        } else {
            te.ProcessConfigXml(document);
        }
    }
    c.check(te);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return zvtest::CaseName(info, info.param.name); });

}  // namespace
