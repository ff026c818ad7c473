// The provisioning run over a scripted executer: the step and wait-loop
// arithmetic, the start-UI and cancel paths, where the shared secret and the
// first-contact trust come from, how a failure becomes the result, the
// passive branch of the connect dialog, and the trust question asked about
// a server certificate. The service-control script is a recording fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "AsyncRpcCommon/config/SecureStringCertificate.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "console_capture.h"
#include "core/security/securestring.h"
#include "installwork_fixture.h"
#include "log_capture.h"
#include "scripted_run_executer.h"

namespace {

using ProvisionClientLib::CmdLineProvisioner;
using ProvisionClientLib::ConnectionInfo_t;
using ProvisionClientLib::IConnectInfo;
using Attempt = zvtest::ScriptedRunExecuter::Attempt;
using Clock = std::chrono::steady_clock;

// A connect dialog that plays a list of entries: each is given to the OK
// callback in turn until one is accepted; past the last entry the dialog is
// cancelled. It records what it was shown and what the executer had been
// asked before it was first shown.
class ScriptedDialog : public ProvisionClientLib::IConnectDialog {
public:
    struct Entry {
        bool active = true;
        std::string host, port, user, password, passivePort, secret;
    };

    ScriptedDialog(zvtest::ScriptedRunExecuter& executer, std::vector<Entry> entries)
        : m_executer(executer), m_entries(std::move(entries)) {}

    utf_string GetTarget() const override { return m_entry.host; }
    utf_string GetPort() const override { return m_entry.port; }
    utf_string GetUsername() const override { return m_entry.user; }
    utf_string GetPassword() const override { return m_entry.password; }
    utf_string GetPassivePort() const override { return m_entry.passivePort; }
    utf_string GetPassivePassphrase() const override { return m_entry.secret; }
    bool IsActive() const override { return m_entry.active; }
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() const override { return {}; }
    bool GetConnectInfo(const utf_string&, const utf_string&, const utf_string&,
                        const ywAsyncRpcCommon::ProxyInfo_t&, bool, const utf_string&,
                        const utf_string&, const utf_string& lastError,
                        const OnOkFunc_t& onOk) override {
        if (shownFailures.empty()) callsBeforeShown = m_executer.Calls();
        shownFailures.push_back(lastError);
        while (m_next < m_entries.size()) {
            m_entry = m_entries[m_next++];
            utf_string refusal;
            if (onOk(*this, refusal)) return true;
            refusals.push_back(refusal);
        }
        return false;
    }
    bool AskYesNo(const utf_string& question) override {
        questions.push_back(question);
        return answer;
    }

    bool answer = false;
    std::vector<std::string> shownFailures;
    std::vector<std::string> refusals;
    std::vector<std::string> questions;
    std::vector<std::string> callsBeforeShown;

private:
    zvtest::ScriptedRunExecuter& m_executer;
    std::vector<Entry> m_entries;
    std::size_t m_next = 0;
    Entry m_entry;
};

// Records the passive provisioning it is asked for, and whether a console
// is attached as the test says.
class TestProvisioner : public CmdLineProvisioner {
public:
    using CmdLineProvisioner::CmdLineProvisioner;
    DWORD ProvisionPassive(const ywCore::CommandLineArgs& args) override {
        passive.push_back(args);
        return passiveResult;
    }
    bool IsConsoleAttached() const override { return console; }

    std::vector<ywCore::CommandLineArgs> passive;
    DWORD passiveResult = 0;
    bool console = true;
};

ConnectionInfo_t Target(const std::string& host, const std::string& ip) {
    ConnectionInfo_t target;
    target.host = host;
    target.IPAddress = ip;
    target.port = "443";
    target.protocol = "https";
    return target;
}

class ProvisionRunTest : public installtest::InstallWorkFixture {
protected:
    // A run with explicit arguments, as the agent's provisioning work makes.
    CmdLineProvisioner::ProvisionResult_t RunExplicit(CmdLineProvisioner& provisioner,
                                                      const ConnectionInfo_t& target, DWORD waitMs,
                                                      DWORD pollMs, bool startUI = false) {
        return provisioner.RunProvision(target, "dev-1", waitMs, pollMs, false,
                                        ywCore::event_handle_t(), false, {}, startUI, "prov-1",
                                        true, 17790, ywCore::securestring(""),
                                        CmdLineProvisioner::pre_provision_cb_t(), 100);
    }
    std::string WriteConfig(const std::string& sections) {
        const std::string name = D("zviagent.cfg");
        zvtest::WriteFile(name, "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" +
                                    sections + "</configuration>\n");
        return name;
    }
    std::vector<std::string> StartStopCalls() const {
        std::vector<std::string> calls;
        for (const auto& call : ScriptCalls()) {
            if (call.rfind("start ", 0) == 0 || call.rfind("stop ", 0) == 0) calls.push_back(call);
        }
        return calls;
    }
};

TEST_F(ProvisionRunTest, StepLengthAndWaitLoopsFollowPollAndTarget) {
    struct Row {
        DWORD pollMs;
        const char* ip;
        std::size_t loops;
        DWORD stepMs;  // the step the attempt was given
    };
    for (const Row& row : {Row{500, "", 1, 1000}, Row{5000000, "h.example", 1, 3600000},
                           Row{2000, "10.0.0.9", 2, 2000}}) {
        SCOPED_TRACE(row.pollMs);
        zvtest::ScriptedRunExecuter executer;
        zvtest::RunExecuterScope scope(executer);
        CmdLineProvisioner provisioner(false);
        const auto result =
            RunExplicit(provisioner, Target("h.example", row.ip), INFINITE, row.pollMs);
        EXPECT_EQ(result.code, 0);
        const auto requests = executer.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].waitLoops, row.loops);
        EXPECT_LE(requests[0].connectWaitMs, row.stepMs);
        EXPECT_GT(requests[0].connectWaitMs, row.stepMs - 1000);
        EXPECT_TRUE(zvtest::AnyLogContains("poll [" + std::to_string(row.stepMs) +
                                           "] ms, waitLoopsNumber [" + std::to_string(row.loops) +
                                           "]"));
        // The executer is set up before the client loop starts and stopped
        // at the end.
        const auto calls = executer.Calls();
        const auto at = [&](const char* name) {
            return std::find(calls.begin(), calls.end(), name) - calls.begin();
        };
        EXPECT_LT(at("SetProvisioningTrust"), at("CreateAsyncClient"));
        EXPECT_LT(at("SetTargets"), at("CreateAsyncClient"));
        EXPECT_EQ(calls.back(), "Stop");
        EXPECT_EQ(executer.clientDeviceId, "dev-1");
        zvtest::ClearLog();
    }
}

TEST_F(ProvisionRunTest, StartUiWithoutDialogIsIgnoredAndWithDialogComesFirst) {
    {
        zvtest::ScriptedRunExecuter executer;
        zvtest::RunExecuterScope scope(executer);
        CmdLineProvisioner provisioner(false);
        EXPECT_EQ(RunExplicit(provisioner, Target("h", ""), 5000, 5000, true).code, 0);
        EXPECT_TRUE(zvtest::AnyLogContains("UI was not provided, ignoring Show UI option"));
        EXPECT_EQ(executer.Count("CreateAsyncClient"), 1u);
        EXPECT_EQ(executer.Count("CreateRequestProvisionWork"), 1u);
    }
    // With a dialog that is cancelled at once: no client loop and no attempt
    // before it, no failure text in it, and the cancellation is the result.
    zvtest::ScriptedRunExecuter executer;
    zvtest::RunExecuterScope scope(executer);
    TestProvisioner provisioner(false);
    auto dialog = std::make_shared<ScriptedDialog>(executer, std::vector<ScriptedDialog::Entry>{});
    provisioner.SetConnectDialog(dialog);
    const auto result = RunExplicit(provisioner, Target("h", ""), 5000, 5000, true);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, "Cancelled");
    ASSERT_EQ(dialog->shownFailures, std::vector<std::string>{""});
    for (const char* notYet : {"CreateAsyncClient", "CreateRequestProvisionWork"}) {
        EXPECT_EQ(
            std::count(dialog->callsBeforeShown.begin(), dialog->callsBeforeShown.end(), notYet), 0)
            << notYet;
    }
    EXPECT_EQ(executer.Count("CreateRequestProvisionWork"), 0u);
}

TEST_F(ProvisionRunTest, CancelledDialogWithRestartStartsTheServiceAndReportsAFailedStart) {
    for (const int startStatus : {0, 7}) {
        SCOPED_TRACE(startStatus);
        ForgetCalls();
        ExitWith("start", startStatus);
        ExitWith("status", 4);
        zvtest::ScriptedRunExecuter executer;
        zvtest::RunExecuterScope scope(executer);
        TestProvisioner provisioner(false);
        provisioner.SetConnectDialog(
            std::make_shared<ScriptedDialog>(executer, std::vector<ScriptedDialog::Entry>{}));
        ywCore::CommandLineArgs args;
        args.Set("target", "h.example");
        args.Set("startUI", "true");
        args.Set("restart", "true");
        const auto result = provisioner.RunProvision(args);
        // No attempt ran, so nothing stopped the service; it is started all
        // the same.
        ASSERT_EQ(StartStopCalls().size(), 1u);
        EXPECT_EQ(StartStopCalls()[0].rfind("start ", 0), 0u);
        if (startStatus == 0) {
            EXPECT_EQ(result.code, 1);
            EXPECT_EQ(result.message, "Cancelled");
        } else {
            EXPECT_EQ(result.code, 7);
            EXPECT_EQ(result.message, "Cancelled; Agent service start error code: 0x7");
        }
    }
}

TEST_F(ProvisionRunTest, RestartStopsBeforeTheAttemptAndStartsAfterSuccess) {
    ExitWith("status", 0);
    zvtest::ScriptedRunExecuter executer;
    zvtest::RunExecuterScope scope(executer);
    std::vector<std::string> seenAtAttempt;
    executer.onAttempt = [&](std::size_t) { seenAtAttempt = StartStopCalls(); };
    CmdLineProvisioner provisioner(false);
    ywCore::CommandLineArgs args;
    args.Set("target", "h.example");
    args.Set("restart", "true");
    args.Set("wait", "5000");
    EXPECT_EQ(provisioner.RunProvision(args).code, 0);
    ASSERT_EQ(seenAtAttempt.size(), 1u);
    EXPECT_EQ(seenAtAttempt[0].rfind("stop ", 0), 0u);
    ASSERT_EQ(StartStopCalls().size(), 2u);
    EXPECT_EQ(StartStopCalls()[1].rfind("start ", 0), 0u);
}

TEST_F(ProvisionRunTest, SharedSecretAndTrustComeFromTheCommandLineElseTheConfiguration) {
    const std::string stored = ywCore::securestring("from-config").ToBase64();
    const std::string name = WriteConfig(
        "<certificate><SharedSecret>" + stored +
        "</SharedSecret></certificate><executer><provisionCaFile>/cfg/ca.pem</provisionCaFile>"
        "<provisionCaThumbprint>AA11</provisionCaThumbprint>"
        "<allowUnverifiedProvisioningServer>true</allowUnverifiedProvisioningServer></executer>");
    struct Row {
        std::vector<std::pair<const char*, const char*>> args;
        const char* secret;
        ProvisionClientLib::ProvisioningTrust_t trust;
    };
    const Row rows[] = {
        {{}, "from-config", {"/cfg/ca.pem", "AA11", true}},
        // Given empty, the secret stays empty: the stored one is not used.
        {{{"sharedSecret", ""},
          {"provisionCaThumbprint", "bb22"},
          {"allowUnverifiedProvisioningServer", "false"}},
         "",
         {"/cfg/ca.pem", "bb22", false}},
        {{{"sharedSecret", "typed"}, {"provisionCaFile", "/cli/ca.pem"}},
         "typed",
         {"/cli/ca.pem", "AA11", true}},
    };
    for (const Row& row : rows) {
        zvtest::ScriptedRunExecuter executer;
        zvtest::RunExecuterScope scope(executer);
        CmdLineProvisioner provisioner(name, false);
        ywCore::CommandLineArgs args;
        args.Set("target", "h.example");
        for (const auto& arg : row.args) args.Set(arg.first, arg.second);
        EXPECT_EQ(provisioner.RunProvision(args).code, 0);
        SCOPED_TRACE(row.secret);
        EXPECT_EQ(executer.secret, row.secret);
        EXPECT_EQ(executer.trust.caFile, row.trust.caFile);
        EXPECT_EQ(executer.trust.caThumbprint, row.trust.caThumbprint);
        EXPECT_EQ(executer.trust.allowUnverified, row.trust.allowUnverified);
    }
    // The explicit run (the agent's provisioning work) reads the section.
    zvtest::ScriptedRunExecuter executer;
    zvtest::RunExecuterScope scope(executer);
    CmdLineProvisioner provisioner(name, false);
    RunExplicit(provisioner, Target("h", ""), 5000, 5000);
    EXPECT_EQ(executer.trust.caThumbprint, "AA11");
    EXPECT_EQ(executer.trust.caFile, "/cfg/ca.pem");
}

// Key stores in one folder; no key file there can be loaded.
class KeyStoresInFolder : public ywAsyncRpcCommon::ICertificateServices {
public:
    explicit KeyStoresInFolder(std::string folder) : m_folder(std::move(folder)) {}
    utf_string StorePath(const utf_string&, bool, DWORD) override { return m_folder; }
    std::shared_ptr<ywCore::ICryptoProvider> MakeRsaCryptoProvider(const utf_string& file,
                                                                   const utf_string&) override {
        throw w32_exception("no key in [" + file + "]", 13);
    }

private:
    std::string m_folder;
};

TEST_F(ProvisionRunTest, ASecretTheNamedKeyCannotEncipherStopsTheRunBeforeItStarts) {
    ywAsyncRpcCommon::SetCertificateServices(std::make_shared<KeyStoresInFolder>(D("")));
    std::shared_ptr<void> uninstall(
        nullptr, [](void*) { ywAsyncRpcCommon::SetCertificateServices(nullptr); });
    const std::string name = WriteConfig(
        "<certificate><SecureStringCertSubject>CN=gone</SecureStringCertSubject><SharedSecret>" +
        ywCore::securestring("from-config").ToBase64() + "</SharedSecret></certificate>");
    // Given on the command line, or kept in the configuration and handed on.
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given ? "given" : "configured");
        zvtest::ScriptedRunExecuter executer;
        zvtest::RunExecuterScope scope(executer);
        CmdLineProvisioner provisioner(name, false);
        ywCore::CommandLineArgs args;
        args.Set("target", "h.example");
        if (given) args.Set("sharedSecret", "typed");
        const auto result = provisioner.RunProvision(args);
        EXPECT_NE(0, result.code);
        EXPECT_EQ(0u, result.message.rfind(std::string(CmdLineProvisioner::kSecretNotStoredText) +
                                           "the secure-string key [CN=gone] cannot be loaded"))
            << result.message;
        EXPECT_TRUE(executer.Calls().empty());
        EXPECT_EQ("", executer.secret);
    }
}

TEST_F(ProvisionRunTest, FailuresBecomeTheResult) {
    const std::string refusal =
        "provisioning server certificate is not trusted: subject [x]; pass provisionCaFile=";
    ywAsyncRpcCommon::param_map_t serverSaid{{"message", "denied"}};
    struct Row {
        const char* name;
        Attempt attempt;
        std::int64_t code;
        std::string message;
        std::size_t resetWaits;  // the rest of the step waited out
    };
    const Row rows[] = {
        {"early failure code", Attempt{0, 5, 0, serverSaid}, 5, "", 1},
        {"server call failed", Attempt{1, 6, 5}, 6,
         CmdLineProvisioner::FormatConnectionError(Target("h.example", ""), 5), 0},
        // The connection error stays; the refusal says why it failed.
        {"trust refused", Attempt{1, 6, 0x2746, {}, refusal}, 6,
         CmdLineProvisioner::FormatConnectionError(Target("h.example", ""), 0x2746) + "; " +
             refusal,
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::ScriptedRunExecuter executer({row.attempt});
        // A repeat meets the same code: the step starts a moment after the
        // run's budget, so on a loaded machine more than a millisecond can
        // be left once the step was waited out, and a short second attempt
        // follows. Its results say nothing, so what the run reports is the
        // same whether or not it came.
        executer.pastEnd = row.attempt;
        executer.pastEnd.results.clear();
        zvtest::RunExecuterScope scope(executer);
        CmdLineProvisioner provisioner(false);
        ywCore::CommandLineArgs args;
        args.Set("target", "h.example");
        // A budget that a loaded machine does not eat up before the
        // attempt has ended.
        args.Set("wait", "3000");
        const auto start = Clock::now();
        const auto result = provisioner.RunProvision(args);
        EXPECT_EQ(result.code, row.code);
        EXPECT_EQ(result.message, row.message);
        if (row.resetWaits == 0) {
            EXPECT_EQ(executer.Count("CreateRequestProvisionWork"), 1u);
            EXPECT_TRUE(executer.ResetWaits().empty());
        } else {
            EXPECT_GE(executer.Count("CreateRequestProvisionWork"), 1u);
            EXPECT_GE(executer.ResetWaits().size(), row.resetWaits);
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2500));
        }
    }
}

TEST_F(ProvisionRunTest, ConsoleEchoShowsTheSummaryAndTheResultLines) {
    zvtest::ScriptedRunExecuter executer({Attempt{0,
                                                  0,
                                                  0,
                                                  {{"message", "ok"},
                                                   {"deviceID", "D1"},
                                                   {"cert_subject", "CS"},
                                                   {"ca_cert_subject", "CA"}}}});
    zvtest::RunExecuterScope scope(executer);
    zvtest::ConsoleCapture console;
    CmdLineProvisioner provisioner(true);
    ywCore::CommandLineArgs args;
    args.Set("target", "h.example");
    args.Set("wait", "5000");
    EXPECT_EQ(provisioner.RunProvision(args).code, 0);
    const std::string text = console.Text();
    EXPECT_NE(text.find("has shared secret [0]"), std::string::npos);
    EXPECT_NE(text.find("Agent Provisioning: Provision task was completed with code [0x0]\n"
                        "Agent Provisioning: Provision message [ok]\n"
                        "Agent Provisioning: Provision Device ID [D1]\n"
                        "Agent Provisioning: Provision cert_subject [CS]\n"
                        "Agent Provisioning: Provision ca_cert_subject [CA]\n"),
              std::string::npos)
        << text;
}

TEST_F(ProvisionRunTest, PassiveDialogHandsTheTypedSecretOverUnchanged) {
    zvtest::ScriptedRunExecuter executer;
    zvtest::RunExecuterScope scope(executer);
    TestProvisioner provisioner(false);
    auto dialog =
        std::make_shared<ScriptedDialog>(executer, std::vector<ScriptedDialog::Entry>{
                                                       {false, "", "", "", "", "", "s"},
                                                       {false, "", "", "", "", "18000", ""},
                                                       {false, "", "", "", "", "18000", "a b\"c"},
                                                   });
    provisioner.SetConnectDialog(dialog);
    const auto result = RunExplicit(provisioner, Target("h", ""), 5000, 5000, true);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.message, "Provision Passive Agent : port [18000]");
    EXPECT_EQ(dialog->refusals,
              (std::vector<std::string>{
                  "Failed: The agent port cannot be empty. Please go back and enter an numeric "
                  "port.",
                  "Failed: The agent shared secret cannot be empty. Please go back and enter "
                  "shared secret."}));
    ASSERT_EQ(provisioner.passive.size(), 1u);
    ywCore::CommandLineArgs args = provisioner.passive[0];
    EXPECT_EQ(args.GetArguments().size(), 3u);
    EXPECT_EQ(args.GetString("sharedSecret"), "a b\"c");
    EXPECT_EQ(args.GetString("server_http_port"), "18000");
    EXPECT_TRUE(args.GetBool("s", false));
    EXPECT_TRUE(args.GetUnparsedArguments().empty());
}

TEST_F(ProvisionRunTest, ServerCertificateIsTrustedByPinOrByAPersonOnATerminal) {
    ProvisionClientLib::ZvHttp::PeerCertificate certificate;
    certificate.subject = "/CN=hub";
    certificate.fingerprint = std::string(64, 'f');
    certificate.thumbprint = "abcd01" + std::string(34, '0');
    struct Row {
        const char* name;
        const char* pin;
        bool dialog, console, answer;
        bool trusted;
        std::size_t questions;
        const char* log;
    };
    std::string pinnedSha1 = "ABCD01" + std::string(34, '0');
    std::string pinnedSha256 = "FF";
    while (pinnedSha256.size() < 95) pinnedSha256 += ":FF";
    const Row rows[] = {
        {"pinned", pinnedSha1.c_str(), false, false, false, true, 0,
         "carries the pinned thumbprint"},
        {"pinned by fingerprint", pinnedSha256.c_str(), false, false, false, true, 0,
         "carries the pinned thumbprint"},
        {"no dialog", "", false, true, true, false, 0, "no connection dialog available"},
        {"no terminal", "", true, false, true, false, 0,
         "no console attached, server certificate not trusted"},
        {"person says yes", "", true, true, true, true, 1, nullptr},
        {"person says no", "ffff", true, true, false, false, 1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::ClearLog();
        zvtest::ScriptedRunExecuter executer;
        zvtest::RunExecuterScope scope(executer);
        TestProvisioner provisioner(false);
        provisioner.console = row.console;
        auto dialog =
            std::make_shared<ScriptedDialog>(executer, std::vector<ScriptedDialog::Entry>{});
        dialog->answer = row.answer;
        if (row.dialog) provisioner.SetConnectDialog(dialog);
        ywCore::CommandLineArgs args;
        args.Set("provisionCaThumbprint", row.pin);
        args.Set("target", "h");
        args.Set("wait", "5000");
        provisioner.RunProvision(args);
        EXPECT_EQ(provisioner.TrustServerCertificate(certificate), row.trusted);
        EXPECT_EQ(dialog->questions.size(), row.questions);
        if (row.questions != 0) {
            EXPECT_EQ(dialog->questions[0],
                      ProvisionClientLib::ZvHttp::FormatUntrustedCertificatePrompt(certificate));
        }
        EXPECT_EQ(executer.trustedFingerprints,
                  row.trusted ? std::vector<std::string>{certificate.fingerprint}
                              : std::vector<std::string>{});
        if (row.log) {
            EXPECT_TRUE(zvtest::AnyLogContains(row.log));
        }
    }
}

}  // namespace
