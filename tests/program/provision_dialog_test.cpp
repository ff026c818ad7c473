// The console dialogs of the agent program on a real terminal: the
// certificate-password dialog of "installcert" without "s", and the
// connection dialog of "reprovision" against the hub in its provisioning
// mode, which presents a certificate the agent cannot verify, so the typed
// answer to the trust question decides. Typed passwords never reach the
// terminal; one "*" per byte stands for them.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "Provision.Client.Lib/tests/provision_cert_fixtures.h"
#include "provision_support.h"
#include "pty_session.h"

namespace {

using namespace std::chrono_literals;
using programtest::AgentFolder;
using programtest::HubProcess;
using programtest::ProvisionCerts;
using programtest::PtyStep;
using programtest::RunOnPty;
using programtest::TaskLines;

constexpr char kPrompt[] = "Choose an option>";

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

constexpr char kDialogAgentSubject[] = "Dialog Agent (6c1d8e3f-2a4b-4d6c-8e7f-8091a2b3c4d5)";

// A CA as DER and an agent certificate it issued as PKCS#12 under "secret".
struct InstallFiles {
    explicit InstallFiles(const AgentFolder& folder)
        : caFile(folder.Path("ca.der")), p12File(folder.Path("agent.p12")) {
        const auto caKey = certtest::NewRsaKey();
        const auto agentKey = certtest::NewRsaKey();
        const auto ca = provtest::MakeCa("Dialog CA", 0x41, caKey.get());
        const auto agent =
            provtest::MakeLeaf(kDialogAgentSubject, 0x42, agentKey.get(), ca.get(), caKey.get());
        zvtest::WriteFile(caFile, provtest::DerText(ca.get()));
        zvtest::WriteFile(p12File, provtest::Pkcs12Of(agent.get(), agentKey.get(), "secret"));
    }
    std::vector<std::string> Args() const {
        return {"-installcert", "ca_cert=" + caFile, "cert=" + p12File};
    }
    std::string caFile, p12File;
};

TEST(CertPasswordDialogOnATerminal, ThePasswordTypedInstallsTheCertificate) {
    AgentFolder folder;
    InstallFiles files(folder);
    const auto result = RunOnPty(folder, files.Args(),
                                 {{kPrompt, "1"},
                                  {"Enter Certificate password", "secret"},
                                  {"[******]", ""},
                                  {kPrompt, "2"}});
    ASSERT_TRUE(result.finished) << result.transcript;
    EXPECT_EQ(0, result.exitCode) << result.transcript << folder.Log();
    const std::string& out = result.transcript;
    EXPECT_NE(std::string::npos, out.find("   0. Cancel and Exit without Saving\r\n"
                                          "   1. Certificate password  []\r\n"
                                          "   2. Save Changes and Exit\r\n"
                                          "\r\n"
                                          "Choose an option>"))
        << out;
    EXPECT_NE(std::string::npos, out.find("   1. Certificate password  [******]")) << out;
    EXPECT_EQ(std::string::npos, out.find("secret")) << out;
    EXPECT_TRUE(boost::filesystem::exists(
        folder.Path(std::string("cert/") + kDialogAgentSubject + ".pem")));
}

TEST(CertPasswordDialogOnATerminal, CancelOrTheEndOfInputLeavesThePasswordEmpty) {
    const std::vector<std::vector<PtyStep>> sessions = {
        {{kPrompt, "0"}}, {},  // the input ends at the first menu
    };
    for (const auto& steps : sessions) {
        SCOPED_TRACE(steps.size());
        AgentFolder folder;
        InstallFiles files(folder);
        const auto result = RunOnPty(folder, files.Args(), steps);
        ASSERT_TRUE(result.finished) << result.transcript;
        EXPECT_EQ(1, result.exitCode) << result.transcript;
        EXPECT_NE(std::string::npos,
                  result.transcript.find("Agent failed. Error [0xffffffffffffffff] : "))
            << result.transcript;
        EXPECT_NE(std::string::npos, result.transcript.find("Certificate password is still empty"))
            << result.transcript;
        EXPECT_FALSE(boost::filesystem::exists(
            folder.Path(std::string("cert/") + kDialogAgentSubject + ".pem")));
    }
}

TEST(CertPasswordDialogOnATerminal, AWrongPasswordIsShownAndAskedAgainUntilNoneIsGiven) {
    AgentFolder folder;
    InstallFiles files(folder);
    const std::string failed = "Failed to load PKCS12 certificate [" + files.p12File + "]";
    const auto result = RunOnPty(folder, files.Args(),
                                 {{kPrompt, "1"},
                                  {"Enter Certificate password", "wrong"},
                                  {kPrompt, "2"},
                                  {"Press ENTER to continue...", ""},
                                  {kPrompt, "1"},
                                  {"Enter Certificate password", "worse"},
                                  {kPrompt, "2"},
                                  {"Press ENTER to continue...", ""},
                                  {kPrompt, "0"}});
    ASSERT_TRUE(result.finished) << result.transcript;
    EXPECT_EQ(1, result.exitCode) << result.transcript;
    const std::string& out = result.transcript;
    EXPECT_EQ(2u, CountOf(out, failed)) << out;
    EXPECT_NE(std::string::npos, out.find("Agent failed. Error [0xd] : ")) << out;
    EXPECT_EQ(std::string::npos, out.find("wrong")) << out;
    EXPECT_EQ(std::string::npos, out.find("worse")) << out;
}

// ---- the connection dialog of "reprovision" -------------------------------------

constexpr char kTrustQuestion[] = "Do you trust this certificate? [yes/No] ";
// The footer after a refused attempt; the refusal follows on its line.
constexpr char kFooter[] = "ERROR on previous provisioning attempt: \r\n   Failed: ";
// What a step waits for: the footer's second line.
constexpr char kRefusal[] = "   Failed: ";

std::vector<std::string> ReprovisionArgs(int port) {
    return {"-reprovision", "target=127.0.0.1", "port=" + std::to_string(port), "loglevel=29",
            "logtype=65537"};
}

// A recording fake of the service-control script, so that the run's stop and
// start of the agent service touch nothing of the machine.
void FakeServiceScript(const AgentFolder& folder) {
    const std::string script = folder.Path("zviagentaid.sh");
    zvtest::WriteFile(script, "#!/bin/sh\necho \"$1 $2\" >> \"$(dirname \"$0\")/calls\"\nexit 0\n");
    boost::filesystem::permissions(script, boost::filesystem::owner_all);
}

// The value between "<name> [" and the next "]" in the text; empty when absent.
std::string Bracketed(const std::string& text, const std::string& name) {
    const auto begin = text.find(name + " [");
    if (begin == std::string::npos) return std::string();
    const auto from = begin + name.size() + 2;
    return text.substr(from, text.find(']', from) - from);
}

// A file under the folder, its logs aside, that holds the text; empty when
// none does. The logs name the certificates a run met, trusted or not.
std::string FileHolding(const AgentFolder& folder, const std::string& text) {
    const boost::filesystem::path logs = folder.Path("appdata/Logs");
    for (boost::filesystem::recursive_directory_iterator it(folder.Path("")), end; it != end;
         ++it) {
        if (it->path() == logs) {
            it.disable_recursion_pending();
            continue;
        }
        if (!boost::filesystem::is_regular_file(it->path())) continue;
        if (zvtest::ReadFile(it->path().string()).find(text) != std::string::npos) {
            return it->path().string();
        }
    }
    return "";
}

// The steps that type user and password into the active dialog and save.
std::vector<PtyStep> ActiveEntries() {
    return {{kPrompt, "4"},
            {"Enter Astrel Username", "operator"},
            {kPrompt, "5"},
            {"Enter Astrel Password", "pass word"},
            {kPrompt, "7"}};
}

TEST(ConnectDialogOnATerminal, TrustedByTheAnswerTheHubProvisionsTheAgent) {
    HubProcess hub(programtest::ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder;
    FakeServiceScript(folder);
    std::vector<PtyStep> steps = ActiveEntries();
    steps.push_back({kTrustQuestion, "yes"});
    auto session = std::async(std::launch::async,
                              [&] { return RunOnPty(folder, ReprovisionArgs(hub.Port()), steps); });
    std::size_t at = 0;
    const bool asked = !programtest::WaitForProvisionRequest(hub, at).empty();
    if (asked) {
        hub.Send("provision-task - map task=identify " + programtest::ProvisionFiles() + " " +
                 programtest::ProvisionDataMap(hub.Port()));
    }
    const auto result = session.get();
    ASSERT_TRUE(asked) << result.transcript << folder.Log();
    ASSERT_TRUE(result.finished) << result.transcript;
    EXPECT_EQ(0, result.exitCode) << result.transcript << folder.Log();
    const std::string& out = result.transcript;
    // The title: the configured mode's display name, the version, OpenSSL's.
    const std::string mode = "\r\nZorvik Astrel Agent (provisioning) [";
    const std::string settings =
        "] Settings, OpenSSL [" + std::string(OpenSSL_version(OPENSSL_VERSION)) + "]\r\n";
    const auto titleAt = out.find(mode);
    ASSERT_NE(std::string::npos, titleAt) << out;
    const auto versionAt = titleAt + mode.size();
    const auto settingsAt = out.find(settings, versionAt);
    ASSERT_NE(std::string::npos, settingsAt) << out;
    const std::string version = out.substr(versionAt, settingsAt - versionAt);
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(std::string::npos, version.find_first_not_of("0123456789.")) << version;
    EXPECT_NE(std::string::npos,
              out.find("   1. Agent Mode (1 - Agent Initiated, 0 - Server Initiated)  [1]\r\n"
                       "   2. Astrel Poller Hostname/IP  [127.0.0.1]\r\n"
                       "   3. Astrel Poller Port        [" +
                           std::to_string(hub.Port()) +
                           "]\r\n"
                           "   4. Astrel Username           [admin]\r\n"
                           "   5. Astrel Password           []\r\n"
                           "   6. Proxy Settings...",
                       settingsAt))
        << out;
    EXPECT_NE(std::string::npos, out.find("   7. Save Changes and Exit")) << out;
    EXPECT_NE(std::string::npos, out.find("   4. Astrel Username           [operator]")) << out;
    EXPECT_NE(std::string::npos, out.find("   5. Astrel Password           [*********]")) << out;
    EXPECT_EQ(std::string::npos, out.find("pass word")) << out;
    // The seven lines of the question name the hub's certificate by its
    // SHA-256 fingerprint; trusting it stores it nowhere.
    const auto question = out.find("Following certificate could not be verified locally:\r\n");
    ASSERT_NE(std::string::npos, question) << out;
    const std::string asked7 = out.substr(question, out.find(kTrustQuestion, question) - question);
    EXPECT_EQ(6u, CountOf(asked7, "\r\n")) << asked7;
    EXPECT_NE(std::string::npos, asked7.find("  subject [")) << asked7;
    EXPECT_NE(std::string::npos, asked7.find("  serial number [")) << asked7;
    EXPECT_NE(std::string::npos, asked7.find("due to the following reason [")) << asked7;
    const std::string fingerprint = Bracketed(asked7, "fingerprint");
    std::string digits = boost::algorithm::to_lower_copy(fingerprint);
    boost::algorithm::erase_all(digits, ":");
    EXPECT_EQ(ProvisionCerts().caSha256, digits) << asked7;
    ASSERT_FALSE(fingerprint.empty());
    EXPECT_EQ("", FileHolding(folder, fingerprint));
    EXPECT_EQ("", FileHolding(folder, ProvisionCerts().caSha256));
    // The typed user and password went to the hub's credential check.
    const auto checks = hub.LinesStarting("rest ");
    ASSERT_EQ(1u, checks.size()) << TaskLines(hub);
    EXPECT_NE(std::string::npos, checks[0].find("/api/ValidateCredentials {")) << checks[0];
    EXPECT_NE(std::string::npos, checks[0].find("\"username\":\"operator\"")) << checks[0];
    EXPECT_NE(std::string::npos, checks[0].find("\"password\":\"pass word\"")) << checks[0];
    const std::string config = zvtest::ReadFile(folder.Path("zviagent.cfg"));
    EXPECT_NE(config.find(ProvisionCerts().agentSubject), std::string::npos) << config;
}

TEST(ConnectDialogOnATerminal, RefusedTrustIsShownInTheFooterAndCancelEndsTheRun) {
    HubProcess hub(programtest::ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder;
    FakeServiceScript(folder);
    std::vector<PtyStep> steps = ActiveEntries();
    steps.push_back({kTrustQuestion, "no"});
    steps.push_back({kRefusal, "0"});
    steps.push_back({"Press ENTER to continue...", ""});
    const auto result = RunOnPty(folder, ReprovisionArgs(hub.Port()), steps);
    ASSERT_TRUE(result.finished) << result.transcript << folder.Log();
    EXPECT_EQ(1, result.exitCode) << result.transcript;
    const std::string& out = result.transcript;
    const auto footer = out.find(kFooter);
    ASSERT_NE(std::string::npos, footer) << out;
    // The validation text follows on the footer's line.
    EXPECT_NE(out.find_first_not_of(' ', footer + std::string(kFooter).size()),
              out.find("\r\n", footer + std::string(kFooter).size()))
        << out;
    EXPECT_NE(std::string::npos, out.find("Cancelled", footer)) << out;
    EXPECT_EQ(std::string::npos, out.find("Provision task was completed with code [0x0]")) << out;
    std::size_t at = 0;
    EXPECT_TRUE(hub.WaitForLine(" request_agent_provision ", 1s, &at).empty());
}

// The value at the path of the folder's configuration; empty when absent.
std::string DialogConfigValue(const AgentFolder& folder, const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(folder.Program() + ".cfg", document)) {
        return "";
    }
    const auto* node = document.FindChild("configuration." + path);
    return node ? node->data() : "";
}

// A secret of the folder's configuration in clear, read under the agent's
// secure-string key when it has one.
std::string DecryptedValue(const AgentFolder& folder, const std::string& path) {
    const std::string stored = DialogConfigValue(folder, path);
    if (stored.empty()) return "";
    const std::string subject = DialogConfigValue(folder, "certificate.SecureStringCertSubject");
    if (!subject.empty()) {
        InstallCertificateServices();
        EXPECT_EQ(0u, ywAsyncRpcCommon::ConfigUtility::SetSecureString(
                          folder.Path("cert/" + subject + ".pem"), ""));
    }
    return ywCore::securestring::FromBase64(stored).decrypted().str();
}

// The steps that switch the dialog to a passive agent and type the port
// (an empty one clears the default) and the secret (left out when empty).
std::vector<PtyStep> PassiveEntries(const std::string& port, const std::string& secret) {
    std::vector<PtyStep> steps = {{kPrompt, "1"}, {"Enter Agent Mode", "0"}};
    steps.push_back({kPrompt, "2"});
    steps.push_back({"Enter Passive Agent Port", port});
    if (!secret.empty()) {
        steps.push_back({kPrompt, "3"});
        steps.push_back({"Enter Agent Shared Secret", secret});
    }
    steps.push_back({kPrompt, "5"});
    return steps;
}

TEST(ConnectDialogOnATerminal, PassiveAgentKeepsTheTypedSecretExactly) {
    AgentFolder folder;
    FakeServiceScript(folder);
    const std::string secret = "a b\"c";
    const auto result = RunOnPty(folder, ReprovisionArgs(1), PassiveEntries("18000", secret));
    ASSERT_TRUE(result.finished) << result.transcript << folder.Log();
    EXPECT_EQ(0, result.exitCode) << result.transcript << folder.Log();
    const std::string& out = result.transcript;
    EXPECT_NE(std::string::npos, out.find("   2. Passive Agent Port")) << out;
    EXPECT_NE(std::string::npos, out.find("Provision Passive Agent : port [18000]")) << out;
    EXPECT_EQ(std::string::npos, out.find(secret)) << out;
    EXPECT_EQ(secret, DecryptedValue(folder, "certificate.SharedSecret"))
        << zvtest::ReadFile(folder.Program() + ".cfg");
}

TEST(ConnectDialogOnATerminal, PassiveAgentWithoutPortOrSecretIsRefusedInTheFooter) {
    const struct {
        std::string port, secret, refusal;
    } cases[] = {
        {"", "s", "The agent port cannot be empty. Please go back and enter an numeric port."},
        {"18000", "",
         "The agent shared secret cannot be empty. Please go back and enter shared secret."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        AgentFolder folder;
        FakeServiceScript(folder);
        std::vector<PtyStep> steps = PassiveEntries(c.port, c.secret);
        steps.push_back({kRefusal + c.refusal, "0"});
        steps.push_back({"Press ENTER to continue...", ""});
        const auto result = RunOnPty(folder, ReprovisionArgs(1), steps);
        ASSERT_TRUE(result.finished) << result.transcript << folder.Log();
        EXPECT_EQ(1, result.exitCode) << result.transcript;
        EXPECT_NE(std::string::npos, result.transcript.find(kFooter + c.refusal + "\r\n"))
            << result.transcript;
        EXPECT_NE(std::string::npos, result.transcript.find("Cancelled")) << result.transcript;
        EXPECT_EQ(std::string::npos, result.transcript.find("Provision Passive Agent"))
            << result.transcript;
        EXPECT_EQ("", DialogConfigValue(folder, "certificate.SharedSecret"));
    }
}

}  // namespace
