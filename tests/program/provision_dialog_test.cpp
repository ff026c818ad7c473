// The console dialogs of the agent program on a real terminal: the
// certificate-password dialog of "installcert" without "s". Typed passwords
// never reach the terminal; one "*" per byte stands for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Provision.Client.Lib/tests/provision_cert_fixtures.h"
#include "pty_session.h"

namespace {

using programtest::AgentFolder;
using programtest::PtyStep;
using programtest::RunOnPty;

constexpr char kPrompt[] = "Choose an option>";

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

constexpr char kAgentSubject[] = "Dialog Agent (6c1d8e3f-2a4b-4d6c-8e7f-8091a2b3c4d5)";

// A CA as DER and an agent certificate it issued as PKCS#12 under "secret".
struct InstallFiles {
    explicit InstallFiles(const AgentFolder& folder)
        : caFile(folder.Path("ca.der")), p12File(folder.Path("agent.p12")) {
        const auto caKey = certtest::NewRsaKey();
        const auto agentKey = certtest::NewRsaKey();
        const auto ca = provtest::MakeCa("Dialog CA", 0x41, caKey.get());
        const auto agent =
            provtest::MakeLeaf(kAgentSubject, 0x42, agentKey.get(), ca.get(), caKey.get());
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
    EXPECT_TRUE(
        boost::filesystem::exists(folder.Path(std::string("cert/") + kAgentSubject + ".pem")));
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
        EXPECT_NE(std::string::npos, result.transcript.find("Agent failed. Error [0xffffffffffffffff] : "))
            << result.transcript;
        EXPECT_NE(std::string::npos, result.transcript.find("Certificate password is still empty"))
            << result.transcript;
        EXPECT_FALSE(
            boost::filesystem::exists(folder.Path(std::string("cert/") + kAgentSubject + ".pem")));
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
    EXPECT_EQ(2u, Count(out, failed)) << out;
    EXPECT_NE(std::string::npos, out.find("Agent failed. Error [0xd] : ")) << out;
    EXPECT_EQ(std::string::npos, out.find("wrong")) << out;
    EXPECT_EQ(std::string::npos, out.find("worse")) << out;
}

}  // namespace
