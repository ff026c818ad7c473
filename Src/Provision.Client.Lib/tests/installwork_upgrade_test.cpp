// The two ends of the agent upgrade service over the fake service-control
// script in D: the update-service folder with the updater's configuration,
// the update service's enable and start, and the hand-back of the saved
// configurations after the new package was installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <map>
#include <string>

#include "Provision.Client.Lib/base/ConfigParser.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "core/threading/ResetEvents.h"
#include "installwork_fixture.h"

namespace {

namespace fs = boost::filesystem;
using installtest::Calls;
using ProvisionClientLib::InstallWork;
using zvtest::AnyLogContains;

const char* const kUpdate = "ruzazerez.update";

std::string ConfigText(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" + body +
           "</configuration>\n";
}

const std::string kAgentConfig = ConfigText(
    "<target><host0>srv</host0><port0>17778</port0></target>"
    "<executer><ExecutionMode>agent</ExecutionMode><deviceID>dev-1</deviceID></executer>"
    "<logging><level>3</level></logging>");

// The text at a dotted path of a configuration file, or "<none>".
std::string ValueIn(const std::string& file, const std::string& path) {
    ProvisionClientLib::ConfigParser parser(file);
    if (!parser.LoadConfig()) return "<no file>";
    const auto* node = parser.Document().FindChild(path);
    return node ? node->data() : "<none>";
}

class InstallWorkUpgradeTest : public installtest::InstallWorkFixture {
protected:
    void SetUp() override {
        InstallWorkFixture::SetUp();
        WriteAgentFolder();
    }
    void WriteAgentFolder() const {
        for (const char* name : {"zviagent", "fips.so", "fips.cnf"})
            zvtest::WriteFile(D(name), name);
        zvtest::WriteFile(D("zviagent.cfg"), kAgentConfig);
        zvtest::WriteFile(D("X.cfg"), ConfigText("<x>1</x>"));
        zvtest::WriteFile(D("zviagent.cfg.template"), ConfigText("<t>1</t>"));
        zvtest::WriteFile(D("X.template.cfg"), ConfigText("<t>2</t>"));
        // Left by an earlier upgrade: its files go, its folders stay.
        fs::create_directories(D(".update.service/appdata"));
        zvtest::WriteFile(D(".update.service/old.cfgsave"), "old");
        ExitWith("status", 3);  // the update service exists and is stopped
    }

    HRESULT Create(utf_string& commandLine) {
        // A set stop event ends the folder's waits at once.
        return InstallWork::CreateAgentUpgradeService(D("zviagent"), "/var/tmp/pkg/agent-1.2.deb",
                                                      m_stop.GetHandle(), commandLine);
    }
    std::string U(const std::string& name) const { return D(".update.service/" + name); }

    ywCore::manualresetevent m_stop{true};
};

TEST_F(InstallWorkUpgradeTest, UpdateFolderHoldsTheAgentItsSavedConfigsAndTheUpdaterConfig) {
    utf_string commandLine;
    EXPECT_EQ(Create(commandLine), 0);
    EXPECT_EQ(commandLine, "\"" + U("zviagent") + "\" /logFile");
    EXPECT_EQ(ScriptCalls(),
              (Calls{std::string("status ") + kUpdate, std::string("status ") + kUpdate,
                     std::string("enable ") + kUpdate, std::string("start ") + kUpdate}));

    std::map<std::string, bool> found;
    for (fs::directory_iterator it(D(".update.service")), end; it != end; ++it) {
        found[it->path().filename().string()] = fs::is_directory(it->status());
    }
    EXPECT_EQ(found, (std::map<std::string, bool>{{"appdata", true},
                                                  {"fips.cnf", false},
                                                  {"fips.so", false},
                                                  {"installhelper.support.ini", false},
                                                  {"X.cfgsave", false},
                                                  {"zviagent", false},
                                                  {"zviagent.cfg", false},
                                                  {"zviagent.cfgsave", false}}));
    EXPECT_EQ(zvtest::ReadFile(U("fips.so")), "fips.so");
    EXPECT_EQ(zvtest::ReadFile(U("zviagent.cfgsave")), kAgentConfig);
    EXPECT_EQ(zvtest::ReadFile(U("installhelper.support.ini")),
              "[agent]\r\npath=" + fs::path(D()).parent_path().string() +
                  "\r\ntarget=srv\r\nport=17778\r\n");

    // Every setting stays; the three keys of "executer" are the updater's.
    const std::string cfg = U("zviagent.cfg");
    const struct {
        std::string path, value;
    } settings[] = {
        {"configuration.executer.ExecutionMode", "upgrade"},
        {"configuration.executer.InstallerPath", "/var/tmp/pkg/agent-1.2.deb"},
        {"configuration.executer.InstallPath", D()},
        {"configuration.executer.deviceID", "dev-1"},
        {"configuration.target.host0", "srv"},
        {"configuration.logging.level", "3"},
        {"configuration.version", "2.0"},
    };
    for (const auto& s : settings) EXPECT_EQ(ValueIn(cfg, s.path), s.value) << s.path;
    EXPECT_NE(zvtest::ReadFile(cfg).find("\n\t<executer>"), std::string::npos);
    EXPECT_TRUE(AnyLogContains("Saved Agent Update Service config file [" + cfg + "]"));
    EXPECT_EQ(zvtest::ReadFile(D("zviagent.cfg")), kAgentConfig);
}

TEST_F(InstallWorkUpgradeTest, AnAgentWithoutFipsFilesGetsAnUpdaterWithoutThem) {
    fs::remove(D("fips.so"));
    fs::remove(D("fips.cnf"));
    // An earlier upgrade's module must not be taken for this agent's.
    zvtest::WriteFile(U("fips.so"), "stale");
    utf_string commandLine;
    EXPECT_EQ(Create(commandLine), 0);
    EXPECT_EQ(ScriptCalls(),
              (Calls{std::string("status ") + kUpdate, std::string("status ") + kUpdate,
                     std::string("enable ") + kUpdate, std::string("start ") + kUpdate}));
    EXPECT_EQ(zvtest::ReadFile(U("zviagent")), "zviagent");
    EXPECT_EQ(ValueIn(U("zviagent.cfg"), "configuration.executer.ExecutionMode"), "upgrade");
    EXPECT_FALSE(fs::exists(U("fips.so")));
    EXPECT_FALSE(fs::exists(U("fips.cnf")));
}

TEST_F(InstallWorkUpgradeTest, ServiceThatCannotBeSetUpGivesSixAndAFailedStartItsStatus) {
    const std::string status = std::string("status ") + kUpdate;
    const std::string enable = std::string("enable ") + kUpdate;
    const std::string start = std::string("start ") + kUpdate;
    const struct {
        const char* what;
        int statusExit, enableExit, startExit;
        HRESULT expected;
        Calls calls;
        std::string error;
    } rows[] = {
        {"unknown service",
         4,
         0,
         0,
         6,
         {status, status},
         "Agent Update Service does not exist or is unaccessible."},
        {"enable fails", 3, 1, 0, 6, {status, status, enable}, "Agent Update Service disabled!"},
        {"start fails",
         3,
         0,
         7,
         7,
         {status, status, enable, start},
         "Agent Update Service wasn't started!"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        zvtest::ClearLog();
        ForgetCalls();
        fs::remove_all(D(".update.service"));
        ExitWith("status", row.statusExit);
        ExitWith("enable", row.enableExit);
        ExitWith("start", row.startExit);
        utf_string commandLine;
        EXPECT_EQ(Create(commandLine), row.expected);
        EXPECT_EQ(ScriptCalls(), row.calls);
        EXPECT_TRUE(AnyLogContains(row.error));
        EXPECT_EQ(row.expected == 6, AnyLogContains("failed for executable name [" + D("zviagent") +
                                                    "], error code [0x6] - "));
        // Everything was prepared before the service was asked.
        EXPECT_EQ(commandLine, "\"" + U("zviagent") + "\" /logFile");
        EXPECT_EQ(ValueIn(U("zviagent.cfg"), "configuration.executer.ExecutionMode"), "upgrade");
        EXPECT_TRUE(fs::exists(U("X.cfgsave")));
    }
}

TEST_F(InstallWorkUpgradeTest, FailingPreparationEndsBeforeTheServiceIsAsked) {
    const struct {
        const char* what;
        std::function<void()> spoil;
        HRESULT expected;
        std::string error;
    } rows[] = {
        {"no configuration file",
         [this] {
             fs::remove(D("zviagent.cfg"));
             fs::remove(D("X.cfg"));
             fs::remove(D("X.template.cfg"));
         },
         2, "config files were copied to ["},
        {"no agent program", [this] { fs::remove(D("zviagent")); }, 2,
         "Agent Updater files were copied to ["},
        {"configuration that does not load",
         [this] { zvtest::WriteFile(D("zviagent.cfg"), "<a><b>"); }, 6,
         "Failed to process config file ["},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        zvtest::ClearLog();
        ForgetCalls();
        row.spoil();
        utf_string commandLine;
        EXPECT_EQ(Create(commandLine), row.expected);
        EXPECT_TRUE(AnyLogContains(row.error));
        EXPECT_EQ(commandLine, "");
        EXPECT_EQ(ScriptCalls(), (Calls{std::string("status ") + kUpdate}));
        WriteAgentFolder();
    }
}

TEST_F(InstallWorkUpgradeTest, UpdatedAgentGetsItsSavedConfigsBackAndIsStarted) {
    const std::string install = D("opt/agent");
    fs::create_directories(install);
    fs::create_directories(D("updater"));
    const struct {
        const char* what;
        std::vector<std::string> saved;
        int startExit;
        mode_t scriptMode;
        HRESULT expected;
        Calls calls;
        std::string log;
        bool copied;
    } rows[] = {
        {"stopped agent",
         {"zviagent.cfgsave", "X.cfgsave"},
         0,
         0700,
         0,
         {"status ruzazerez", "start ruzazerez"},
         "agentPath is empty. Setting to installPath [" + install + "]",
         true},
        {"start fails",
         {"zviagent.cfgsave"},
         5,
         0700,
         5,
         {"status ruzazerez", "start ruzazerez"},
         "failed for updater [" + D("updater") + "], error code [0x5]",
         true},
        {"no saved configuration",
         {},
         0,
         0700,
         2,
         {"status ruzazerez"},
         "failed for updater [" + D("updater") + "], error code [0x2]",
         false},
        // A script that cannot be trusted finds no service to stop.
        {"service not found",
         {"zviagent.cfgsave"},
         0,
         0775,
         2,
         {},
         "service [ruzazerez] was not found. Not running or uninstalled?",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        zvtest::ClearLog();
        ForgetCalls();
        zvtest::WriteFile(install + "/zviagent.cfg", ConfigText("<new>1</new>"));
        zvtest::WriteFile(install + "/X.cfg", "new X");
        for (fs::directory_iterator it(D("updater")), end; it != end; ++it) fs::remove(it->path());
        for (const auto& name : row.saved) {
            zvtest::WriteFile(D("updater/" + name), ConfigText("<saved>" + name + "</saved>"));
        }
        ExitWith("start", row.startExit);
        ::chmod(D("zviagentaid.sh").c_str(), row.scriptMode);

        EXPECT_EQ(InstallWork::HandleUpdatedAgentService(D("updater"), install), row.expected);
        EXPECT_EQ(ScriptCalls(), row.calls);
        EXPECT_TRUE(AnyLogContains(row.log));
        EXPECT_EQ(ValueIn(install + "/zviagent.cfg", "configuration.saved"),
                  row.copied ? "zviagent.cfgsave" : "<none>");
        EXPECT_EQ(ValueIn(install + "/X.cfg", "configuration.saved"),
                  row.saved.size() == 2 ? "X.cfgsave" : "<no file>");
        EXPECT_EQ(row.expected == 0, AnyLogContains("succeeded for [" + D("updater") +
                                                    "], target install path [" + install + "]"));
    }
}

}  // namespace
