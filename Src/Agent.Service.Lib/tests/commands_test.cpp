// The provisioning commands: the "reprovision" preparation, how a
// provisioning run reports its result, and the provisioner operation, dialog
// and exit cleaners each certificate or uninstall command uses.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <sstream>

#include "Agent.Service.Lib/service/AgentCommands.h"
#include "Agent.Service.Lib/service/AgentExit.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "held_connect_dialog.h"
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

// A provisioner whose run answers with a chosen result and records what the
// command handed it before the run.
class ScriptedRunProvisioner : public ProvisionClientLib::CmdLineProvisioner {
public:
    ScriptedRunProvisioner(std::int64_t code, const utf_string& message)
        : CmdLineProvisioner(false), m_code(code), m_message(message) {}

    using CmdLineProvisioner::RunProvision;
    ProvisionResult_t RunProvision(ywCore::CommandLineArgs&) override {
        ++runs;
        connectAtRun = GetConnectDialog();
        passwordAtRun = GetCertPasswordDialog();
        cleanersAtRun = SetExitCleanerManager(nullptr);
        SetExitCleanerManager(cleanersAtRun);
        ProvisionResult_t result;
        result.code = m_code;
        result.message = m_message;
        return result;
    }

    int runs = 0;
    ProvisionClientLib::ConnectDialog_ptr_t connectAtRun;
    ProvisionClientLib::CertPasswordDialog_ptr_t passwordAtRun;
    ProvisionClientLib::IExitCleanerManager* cleanersAtRun = nullptr;

private:
    std::int64_t m_code;
    utf_string m_message;
};

class StubCertPasswordDialog : public ProvisionClientLib::ICertPasswordDialog {
public:
    utf_string GetPassword() const override { return ""; }
    utf_string GetCertPassword(const OnOkFunc_t&) override { return ""; }
};

// Factories that count what they made and with which menu number.
struct DialogRecord {
    std::vector<int> connectMenus, passwordMenus;
    std::shared_ptr<zvtest::HeldConnectDialog> connect =
        std::make_shared<zvtest::HeldConnectDialog>();
    std::shared_ptr<StubCertPasswordDialog> password = std::make_shared<StubCertPasswordDialog>();

    ProvisioningDialogs_t Factories() {
        ProvisioningDialogs_t dialogs;
        dialogs.connect = [this](int menu) -> ProvisionClientLib::ConnectDialog_ptr_t {
            connectMenus.push_back(menu);
            return connect;
        };
        dialogs.certPassword = [this](int menu) -> ProvisionClientLib::CertPasswordDialog_ptr_t {
            passwordMenus.push_back(menu);
            return password;
        };
        return dialogs;
    }
};

TEST(RunCommandLineProvisioning, ResultIsPrintedOrShownAsAMessage) {
    const char kText[] = "Provision task was completed";
    const char kPrompt[] = "Press ENTER to continue...";
    const struct {
        std::vector<std::string> args;
        std::int64_t code;
        bool terminal;
        bool shown;
    } cases[] = {
        {{"-provision"}, 0, true, true},
        {{"-provision"}, 1, true, true},
        {{"-provision", "-s"}, 1, true, false},
        {{"-provision", "-s", "msgbox=true"}, 5, true, false},
        {{"-provision", "msgbox=false"}, 0, true, false},
        {{"-provision", "msgbox=false"}, 1, true, false},
        {{"-provision", "msgbox=false"}, 2, true, true},
        {{"-provision", "msgbox=false"}, 0x102, true, true},
        // Without a terminal nobody could press ENTER.
        {{"-provision"}, 0, false, false},
        {{"-provision", "msgbox=false"}, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + std::to_string(c.code) + (c.terminal ? "" : " no tty"));
        auto args = Args(c.args);
        ScriptedRunProvisioner provisioner(c.code, kText);
        DialogRecord record;
        auto dialogs = record.Factories();
        dialogs.terminal = c.terminal;
        std::istringstream in("\n");
        std::ostringstream out;
        EXPECT_EQ(static_cast<DWORD>(c.code),
                  RunCommandLineProvisioning(provisioner, args, dialogs, in, out));
        EXPECT_EQ(1, provisioner.runs);
        if (c.shown) {
            EXPECT_EQ(std::string("\n") + kText + "\n" + kPrompt + "\n", out.str());
        } else {
            EXPECT_EQ(std::string(kText) + "\n", out.str());
        }
    }
}

// Unless silent, the run holds the connect and certificate-password dialogs
// made for its menu number; it always holds the process exit cleaners, so a
// temporary certificate goes at any exit.
TEST(RunCommandLineProvisioning, DialogsUnlessSilentAndTheProcessCleanersAlways) {
    const struct {
        std::vector<std::string> args;
        bool terminal;
        bool dialogs;
        int menu;
    } cases[] = {
        {{"-provision"}, true, true, 0},
        {{"-provision", "menu="}, true, true, 0},
        {{"-provision", "menu=3"}, true, true, 3},
        {{"-provision", "s=no", "menu=2"}, true, true, 2},
        {{"-provision", "-s", "menu=2"}, true, false, 0},
        {{"-provision", "menu=3"}, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + (c.terminal ? "" : " no tty"));
        auto args = Args(c.args);
        ScriptedRunProvisioner provisioner(0, "done");
        DialogRecord record;
        auto dialogs = record.Factories();
        dialogs.terminal = c.terminal;
        std::istringstream in("\n");
        std::ostringstream out;
        EXPECT_EQ(0u, RunCommandLineProvisioning(provisioner, args, dialogs, in, out));
        const std::vector<int> made = c.dialogs ? std::vector<int>{c.menu} : std::vector<int>{};
        EXPECT_EQ(made, record.connectMenus);
        EXPECT_EQ(made, record.passwordMenus);
        EXPECT_EQ(c.dialogs, provisioner.connectAtRun == record.connect);
        EXPECT_EQ(c.dialogs, provisioner.passwordAtRun == record.password);
        EXPECT_EQ(&ProcessExitCleanerManager(), provisioner.cleanersAtRun);
    }
    // Without factories the run goes on without dialogs.
    auto args = Args({"-provision"});
    ScriptedRunProvisioner provisioner(0, "done");
    std::istringstream in("\n");
    std::ostringstream out;
    EXPECT_EQ(0u, RunCommandLineProvisioning(provisioner, args, {}, in, out));
    EXPECT_FALSE(provisioner.connectAtRun);
    EXPECT_FALSE(provisioner.passwordAtRun);
}

TEST(RunCommandLineProvisioning, MenuThatIsNoNumberThrowsTheConversionErrorBeforeTheRun) {
    for (const char* menu : {"menu=first", "menu=abc", "menu=2x"}) {
        SCOPED_TRACE(menu);
        auto args = Args({"-provision", menu});
        ScriptedRunProvisioner provisioner(0, "done");
        DialogRecord record;
        std::istringstream in;
        std::ostringstream out;
        EXPECT_THROW(RunCommandLineProvisioning(provisioner, args, record.Factories(), in, out),
                     boost::bad_lexical_cast);
        EXPECT_EQ(0, provisioner.runs);
        EXPECT_TRUE(record.connectMenus.empty());
        EXPECT_TRUE(out.str().empty());
    }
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
        // An address equal to the host name, in any letter case, is tested
        // once.
        {{"-ping", "target=127.0.0.1", "ipaddress=127.0.0.1", "port=1", "wait=2000"},
         1,
         {"ZUR connection information: ", failed}},
        {{"-ping", "target=LocalHost", "ipaddress=localHOST", "port=1", "wait=2000"},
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

namespace {

// Records which operation a command ran and what it was handed; answers
// with a chosen code.
class RecordingProvisioner : public ProvisionClientLib::CmdLineProvisioner {
public:
    explicit RecordingProvisioner(DWORD code) : CmdLineProvisioner(false), m_code(code) {}

    DWORD InstallWithCertificate(const ywCore::CommandLineArgs&) override {
        return Record("installcert");
    }
    DWORD UseCertificate(const ywCore::CommandLineArgs&) override { return Record("usecert"); }
    DWORD ProvisionPassive(const ywCore::CommandLineArgs&) override {
        return Record("provision_passive");
    }
    DWORD DeleteCertificate(const ywCore::CommandLineArgs&) override {
        return Record("deletecert");
    }
    DWORD Uninstall() override { return Record("uninstall"); }

    std::vector<std::string> calls;
    ProvisionClientLib::IExitCleanerManager* cleaners = nullptr;

private:
    DWORD Record(const std::string& operation) {
        calls.push_back(operation);
        // The manager the command handed over, put back as it was.
        cleaners = SetExitCleanerManager(nullptr);
        SetExitCleanerManager(cleaners);
        return m_code;
    }
    DWORD m_code;
};

TEST(RunProvisionerCommand, EachCommandRunsItsOperationWithItsDialogAndCleaners) {
    ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
    const struct {
        std::vector<std::string> args;
        bool dialog;
        bool cleaners;
    } cases[] = {
        {{"-installcert"}, true, false},
        {{"-installcert", "s=no"}, true, false},
        {{"-installcert", "-s"}, false, false},
        {{"-usecert"}, false, false},
        {{"-provision_passive"}, false, true},
        {{"-deletecert", "-deleteSigningCert"}, false, false},
        {{"-uninstall"}, false, false},
    };
    for (const auto& c : cases) {
        const std::string command = c.args.front().substr(1);
        SCOPED_TRACE(c.args.back());
        for (const DWORD code : {0ul, 1ul, 0x80070005ul}) {
            auto args = Args(c.args);
            RecordingProvisioner provisioner(code);
            int made = 0;
            const auto dialog = std::make_shared<StubCertPasswordDialog>();
            const int exitCode = RunProvisionerCommand(
                command, provisioner, args, [&](int menu) -> auto{
                    ++made;
                    EXPECT_EQ(0, menu);
                    return ProvisionClientLib::CertPasswordDialog_ptr_t(dialog);
                });
            EXPECT_EQ(exitCode, code == 0 ? 0 : 1);
            EXPECT_EQ(provisioner.calls, std::vector<std::string>{command});
            EXPECT_EQ(made, c.dialog ? 1 : 0);
            EXPECT_EQ(provisioner.GetCertPasswordDialog() == dialog, c.dialog);
            EXPECT_EQ(provisioner.cleaners == &ProcessExitCleanerManager(), c.cleaners);
        }
    }
    auto args = Args({"-sleep"});
    RecordingProvisioner provisioner(0);
    EXPECT_THROW(RunProvisionerCommand("sleep", provisioner, args, nullptr), ywException);
    EXPECT_TRUE(provisioner.calls.empty());
}

}  // namespace
