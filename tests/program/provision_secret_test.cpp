// The shared secret at rest: a provisioning run stores it only enciphered
// under the agent's secure-string key (made when none exists yet) in a
// configuration file that only its owner can read; a configuration that
// still holds a secret in clear is enciphered when the agent next starts,
// and the plain-HTTP ping still proves the secret; a secret that cannot be
// enciphered is not stored, and the run says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "closed_port.h"
#include "core/security/securestring.h"
#include "core/text/codecs.h"
#include "plain_http_server.h"
#include "provision_support.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

const std::string kAtRestSecret = "at-rest s3cr3t";

std::string Base64Of(const std::string& text) {
    return ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                false);
}

mode_t FileMode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string StoredValue(const AgentFolder& folder, const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(folder.Program() + ".cfg", document)) {
        return "";
    }
    const auto* node = document.FindChild("configuration." + path);
    return node ? node->data() : "";
}

// What the configuration says of the secret at rest: it is enciphered under
// the key file the configuration names (owner-only, as the file itself),
// and neither the secret nor its plain Base64 appears anywhere in the file.
void ExpectEncipheredAtRest(const AgentFolder& folder) {
    const std::string cfg = folder.Program() + ".cfg";
    const std::string text = zvtest::ReadFile(cfg);
    EXPECT_EQ(0600u, FileMode(cfg));
    EXPECT_EQ(std::string::npos, text.find(kAtRestSecret)) << text;
    EXPECT_EQ(std::string::npos, text.find(Base64Of(kAtRestSecret))) << text;
    const std::string subject = StoredValue(folder, "certificate.SecureStringCertSubject");
    ASSERT_FALSE(subject.empty()) << text;
    const std::string keyFile = folder.Path("cert/" + subject + ".pem");
    EXPECT_EQ(0600u, FileMode(keyFile)) << keyFile;
    InstallCertificateServices();
    ASSERT_EQ(0u, ywAsyncRpcCommon::ConfigUtility::SetSecureString(keyFile, ""));
    const std::string stored = StoredValue(folder, "certificate.SharedSecret");
    ASSERT_FALSE(stored.empty()) << text;
    EXPECT_EQ(kAtRestSecret, ywCore::securestring::FromBase64(stored).decrypted().str());
}

std::vector<std::string> PassiveArgs() {
    return {"-provision_passive",     "-s",          "sharedSecret=" + kAtRestSecret,
            "server_http_port=18001", "loglevel=29", "logtype=65537"};
}

std::vector<std::string> ActiveArgs(int port, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-provision",
                                     "-s",
                                     "target=127.0.0.1",
                                     "port=" + std::to_string(port),
                                     "sharedSecret=" + kAtRestSecret,
                                     "loglevel=29",
                                     "logtype=65537"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(SecretsAtRest, ProvisioningStoresTheSecretEncipheredInAnOwnerOnlyConfiguration) {
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "provisioning through the hub" : "passive provisioning");
        AgentFolder folder;
        // The file the test wrote is readable by all, as an old one was.
        ASSERT_EQ(0, ::chmod((folder.Program() + ".cfg").c_str(), 0644));
        AgentRun run(folder, active ? ActiveArgs(hub.Port(), {"provisionCaThumbprint=" +
                                                                  ProvisionCerts().caThumbprint,
                                                              "wait=20000"})
                                    : PassiveArgs());
        if (active) {
            std::size_t at = 0;
            ASSERT_FALSE(WaitForProvisionRequest(hub, at).empty()) << run.Stdout() << folder.Log();
            hub.Send("provision-task - map task=identify " + ProvisionFiles() + " " +
                     ProvisionDataMap(hub.Port()));
            ASSERT_FALSE(hub.WaitForLine("provision-answer provision-1 1 2", 20s, &at).empty())
                << TaskLines(hub);
        }
        ASSERT_TRUE(run.Wait(60s)) << run.Stdout();
        ASSERT_EQ(0, run.ExitCode()) << run.Stdout() << folder.Log();
        ExpectEncipheredAtRest(folder);
        EXPECT_EQ(std::string::npos, folder.Log().find(kAtRestSecret));
    }
}

TEST(SecretsAtRest, ASecretThatCannotBeEncipheredIsNotStoredAndTheRunSaysWhy) {
    const int closed = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, closed);
    // The configuration names a key whose file is gone: nothing can
    // encipher the secret under the key its readers will use.
    const std::string subject = "CN=ZVI-Agent-SecureString-lost";
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "provisioning run" : "passive provisioning");
        AgentFolder folder;
        std::string config = zvtest::ReadFile(folder.Program() + ".cfg");
        config.insert(config.find("</configuration>"),
                      "<certificate><CertStore>cert</CertStore><SecureStringCertSubject>" +
                          subject + "</SecureStringCertSubject></certificate>");
        zvtest::WriteFile(folder.Program() + ".cfg", config);
        AgentRun run(folder, active ? ActiveArgs(closed, {"wait=3000"}) : PassiveArgs());
        ASSERT_TRUE(run.Wait(60s)) << run.Stdout();
        EXPECT_EQ(1, run.ExitCode()) << run.Stdout() << folder.Log();
        const std::string why =
            "The secret cannot be enciphered and is not stored: the "
            "secure-string key [" +
            subject + "] cannot be loaded, error [0x2]";
        EXPECT_NE(std::string::npos, run.Stdout().find(why)) << run.Stdout();
        const std::string text = zvtest::ReadFile(folder.Program() + ".cfg");
        EXPECT_EQ("", StoredValue(folder, "certificate.SharedSecret")) << text;
        EXPECT_EQ(std::string::npos, text.find(Base64Of(kAtRestSecret))) << text;
        EXPECT_EQ(subject, StoredValue(folder, "certificate.SecureStringCertSubject")) << text;
    }
}

TEST(SecretsAtRest, AClearSecretIsEncipheredAtTheNextStartAndStillProvesThePlainHttpPing) {
    AgentFolder folder;
    Configure(folder, {}, true, kAgentId, "");
    const int port = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, port);
    // As an earlier provisioning left it: the secret's plain Base64, no key,
    // a file readable by all.
    std::string config = zvtest::ReadFile(folder.Program() + ".cfg");
    config.insert(config.find("</executer>"), "<HttpServer>true</HttpServer><HttpServerPort>" +
                                                  std::to_string(port) +
                                                  "</HttpServerPort><HttpServerProtocol>http</"
                                                  "HttpServerProtocol>");
    config.insert(config.find("</certificate>"),
                  "<SharedSecret>" + Base64Of(kAtRestSecret) + "</SharedSecret>");
    zvtest::WriteFile(folder.Program() + ".cfg", config);
    ASSERT_EQ(0, ::chmod((folder.Program() + ".cfg").c_str(), 0644));

    AgentRun run(folder, {"-daemon", "detach=false", "loglevel=29", "logtype=65537"});
    std::string answer;
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] {
            answer = HttpPut(port, SignedPlainPing(kAtRestSecret));
            return IsHttpOk(answer);
        },
        30s))
        << answer << "\n"
        << folder.Log();
    EXPECT_NE(std::string::npos, answer.find("\"ss_hash\":\"")) << answer;
    ExpectEncipheredAtRest(folder);
    // A server without the secret is still refused.
    EXPECT_NE(std::string::npos, HttpPut(port, SignedPlainPing("guess")).find(" 401 "));

    run.Signal(SIGTERM);
    ASSERT_TRUE(run.Wait(40s));
    EXPECT_EQ(0, run.ExitCode()) << folder.Log();
}

}  // namespace
