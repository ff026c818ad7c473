// The provisioning commands: the "reprovision" preparation, how a
// provisioning run reports its result, and the provisioner operation, dialog
// and exit cleaners each certificate or uninstall command uses.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <sstream>

#include "Agent.Service.Lib/AgentCommands.h"
#include "Agent.Service.Lib/AgentExit.h"
#include "Provision.Client.Lib/CmdLineProvisioner.h"
#include "Provision.Client.Lib/ProvisionTaskExecuter.h"
#include "log_capture.h"
#include "scripted_run_executer.h"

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
    // Every attempt is refused by the server with code 1 and this message.
    const char kText[] = "server said no";
    zvtest::ScriptedRunExecuter executer;
    executer.pastEnd = zvtest::ScriptedRunExecuter::Attempt(1, 1, 0, {{"message", kText}});
    zvtest::RunExecuterScope scope(executer);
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
    EXPECT_EQ(4u, zvtest::LinesContaining("provision message [" + std::string(kText) + "]").size());
}

TEST(RunCommandLineProvisioning, MenuThatIsNoNumberThrowsTheConversionError) {
    zvtest::ScriptedRunExecuter executer;
    executer.pastEnd = zvtest::ScriptedRunExecuter::Attempt(1, 1);
    zvtest::RunExecuterScope scope(executer);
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

class StubPasswordDialog : public ProvisionClientLib::ICertPasswordDialog {
public:
    utf_string GetPassword() const override { return ""; }
    utf_string GetCertPassword(const OnOkFunc_t&) override { return ""; }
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
            const auto dialog = std::make_shared<StubPasswordDialog>();
            const int exitCode = RunProvisionerCommand(
                command, provisioner, args, [&]() -> auto{
                    ++made;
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
