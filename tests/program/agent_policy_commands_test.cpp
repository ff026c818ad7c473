// The one-shot commands "ApplyPolicy" and "initsecurestring" of the agent
// program, run in a fresh agent folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>
#include <cstdio>
#include <set>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "CertMgtX509/x509Helpers.h"
#include "agent_runner.h"

namespace {

using namespace std::chrono_literals;
using programtest::AgentFolder;
using programtest::AgentRun;

const char kNewSubjectPrefix[] = "ZVI-Agent-SecureString-";

std::string Document(const std::string& sections) {
    return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" + sections +
           "</configuration>\n";
}

std::string Value(const AgentFolder& folder, const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(folder.Program() + ".cfg", document)) {
        return "";
    }
    const auto* node = document.FindChild("configuration." + path);
    return node ? node->data() : "";
}

std::set<std::string> KeyFiles(const AgentFolder& folder) {
    std::set<std::string> files;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(folder.Path("cert"), ec), end; !ec && it != end;
         it.increment(ec)) {
        files.insert(it->path().filename().string());
    }
    return files;
}

std::string Command(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof(buffer), pipe)) text += buffer;
        ::pclose(pipe);
    }
    return text;
}

// A key of the test's making in the folder's store "cert", installed in this
// process so that the secrets written next are stored under it.
void InstallOldKey(const AgentFolder& folder, const std::string& subject) {
    InstallCertificateServices();
    ywCertMgmt::Auto_EVP_PKEY_t key(zvCertMgtX509::OpenSSLHelpers::GenerateRSAKey(2048));
    ywCertMgmt::AutoCertContext_X509_t certificate(zvCertMgtX509::OpenSSLHelpers::GenerateX509(
        key.get(), subject, subject, nullptr,
        zvCertMgtX509::OpenSSLHelpers::GetAlgId(ywCertMgmt::SignAlg_SHA256)));
    ywCertMgmt::AutoCertContext_t record(new ywCertMgmt::CertContext_t());
    record.get()->certificate = std::move(certificate);
    record.get()->privateKey = std::move(key);
    const ywCertMgmt::CertificateContext context(record);
    boost::filesystem::create_directories(folder.Path("cert"));
    const std::string file = folder.Path("cert/" + subject + ".pem");
    ASSERT_EQ(0u, context.exportToPEMFile(file, ""));
    ASSERT_EQ(0u, ywAsyncRpcCommon::ConfigUtility::SetSecureString(file, ""));
}

std::string Encrypt(const std::string& text) {
    return text.empty() ? "" : ywCore::securestring(text.c_str()).ToBase64();
}

std::string Decrypt(const std::string& stored) {
    return stored.empty() ? "" : ywCore::securestring::FromBase64(stored).decrypted().str();
}

TEST(AgentPolicyCommand, MissingPolicyFileIsReportedWithExitCodeZero) {
    AgentFolder folder;
    const std::string before = zvtest::ReadFile(folder.Program() + ".cfg");
    const std::string missing = folder.Path("missing.xml");
    AgentRun run(folder, {"-ApplyPolicy", "PolicyFile=" + missing});
    ASSERT_TRUE(run.Wait(30s)) << run.Stdout();
    EXPECT_EQ(0, run.ExitCode());
    EXPECT_NE(std::string::npos,
              run.Stdout().find("File [" + missing +
                                "], policy applied [0], error: File was not found.\n"))
        << run.Stdout();
    EXPECT_EQ(before, zvtest::ReadFile(folder.Program() + ".cfg"));
}

TEST(AgentPolicyCommand, TemplateIsTheDefaultAndTheOverwriteModeDecidesOverExistingValues) {
    const struct {
        std::vector<std::string> args;
        const char* poll;
        const char* level;
    } cases[] = {
        // The default mode is "DoNotOverwriteDefault".
        {{"-ApplyPolicy"}, nullptr, "4"},
        {{"-ApplyPolicy", "PolicyOverwrite=DoNotOverwrite"}, "1000", "4"},
        {{"-ApplyPolicy", "PolicyOverwrite=Overwrite"}, "2000", "4"},
    };
    for (const auto& c : cases) {
        const std::string label = c.args.back();
        AgentFolder folder("<ClientPoll_ms>1000</ClientPoll_ms>");
        const std::string templ = folder.Program() + ".cfg.template";
        zvtest::WriteFile(templ, Document("<executer><ClientPoll_ms>2000</ClientPoll_ms>"
                                          "<deviceID>from-template</deviceID></executer>"
                                          "<logging><Level>4</Level></logging>"));
        AgentRun run(folder, c.args);
        ASSERT_TRUE(run.Wait(30s)) << label << ": " << run.Stdout();
        EXPECT_EQ(0, run.ExitCode()) << label;
        EXPECT_NE(std::string::npos, run.Stdout().find("File [" + templ + "], policy applied [1]"))
            << label << ": " << run.Stdout();
        if (c.poll) {
            EXPECT_EQ(c.poll, Value(folder, "executer.ClientPoll_ms")) << label;
        }
        EXPECT_EQ(c.level, Value(folder, "logging.Level")) << label;
        EXPECT_EQ("", Value(folder, "executer.deviceID")) << label;
    }
}

TEST(AgentSecureStringCommand, SecretsAreReadableUnderTheNewKeyAndTheOldKeyFileGoes) {
    for (const std::string secret : {"shared-secret", ""}) {
        AgentFolder folder;
        InstallOldKey(folder, "old-key");
        zvtest::WriteFile(
            folder.Program() + ".cfg",
            Document("<executer><FipsMode>false</FipsMode></executer><certificate><CertStore>cert"
                     "</CertStore><SecureStringCertSubject>old-key</SecureStringCertSubject>"
                     "<SharedSecret>" +
                     Encrypt(secret) + "</SharedSecret></certificate><httpproxy><password>" +
                     Encrypt("proxy-pw") + "</password></httpproxy><PluginDataSec><a>" +
                     Encrypt("one") + "</a><b>" + Encrypt("two") + "</b></PluginDataSec>"));
        AgentRun run(folder, {"-initsecurestring"});
        ASSERT_TRUE(run.Wait(60s)) << run.Stdout();
        EXPECT_EQ(0, run.ExitCode()) << secret;

        const std::string subject = Value(folder, "certificate.SecureStringCertSubject");
        ASSERT_TRUE(boost::algorithm::starts_with(subject, kNewSubjectPrefix)) << subject;
        EXPECT_EQ((std::set<std::string>{subject + ".pem"}), KeyFiles(folder)) << secret;
        ASSERT_EQ(0u, ywAsyncRpcCommon::ConfigUtility::SetSecureString(
                          folder.Path("cert/" + subject + ".pem"), ""));
        EXPECT_EQ(secret, Decrypt(Value(folder, "certificate.SharedSecret")));
        EXPECT_EQ("proxy-pw", Decrypt(Value(folder, "httpproxy.password")));
        EXPECT_EQ("one", Decrypt(Value(folder, "PluginDataSec.a")));
        EXPECT_EQ("two", Decrypt(Value(folder, "PluginDataSec.b")));
    }
}

TEST(AgentSecureStringCommand, OldKeyThatCannotBeLoadedFailsWithTheFileUnchanged) {
    AgentFolder folder;
    zvtest::WriteFile(folder.Program() + ".cfg",
                      Document("<executer><FipsMode>false</FipsMode></executer><certificate>"
                               "<SecureStringCertSubject>gone</SecureStringCertSubject>"
                               "<SharedSecret>c2VjcmV0</SharedSecret></certificate>"));
    const std::string before = zvtest::ReadFile(folder.Program() + ".cfg");
    AgentRun run(folder, {"-initsecurestring"});
    ASSERT_TRUE(run.Wait(60s)) << run.Stdout();
    EXPECT_EQ(1, run.ExitCode());
    EXPECT_EQ(before, zvtest::ReadFile(folder.Program() + ".cfg"));
    EXPECT_TRUE(KeyFiles(folder).empty());
}

// Without a configuration the agent runs in its default FIPS mode, which
// needs the FIPS provider module beside the program.
TEST(AgentSecureStringCommand, WithoutConfigurationOnlyTheCertificateSectionIsWritten) {
    const std::string modules = Command("openssl version -m 2>/dev/null");
    const auto quote = modules.find('"');
    const std::string dir =
        quote == std::string::npos ? "" : modules.substr(quote + 1, modules.rfind('"') - quote - 1);
    if (dir.empty() || !boost::filesystem::exists(dir + "/fips.so")) {
        GTEST_SKIP() << "no FIPS provider module on this machine";
    }
    AgentFolder folder;
    boost::filesystem::copy_file(dir + "/fips.so", folder.Path("fips.so"));
    Command("openssl fipsinstall -module '" + folder.Path("fips.so") + "' -out '" +
            folder.Path("fips.cnf") + "' 2>/dev/null");
    boost::filesystem::remove(folder.Program() + ".cfg");

    AgentRun run(folder, {"-initsecurestring"});
    ASSERT_TRUE(run.Wait(60s)) << run.Stdout();
    EXPECT_EQ(0, run.ExitCode());
    const std::string subject = Value(folder, "certificate.SecureStringCertSubject");
    ASSERT_TRUE(boost::algorithm::starts_with(subject, kNewSubjectPrefix)) << subject;
    EXPECT_EQ("cert", Value(folder, "certificate.CertStore"));
    EXPECT_EQ("", Value(folder, "executer.FipsMode"));
    const std::string pem = folder.Path("cert/" + subject + ".pem");
    struct stat info {};
    ASSERT_EQ(0, ::stat(pem.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    const std::string text = Command("openssl x509 -noout -text -in '" + pem + "'");
    EXPECT_NE(std::string::npos, text.find("(3072 bit)")) << text;
    EXPECT_NE(std::string::npos, text.find("sha384WithRSAEncryption")) << text;
}

}  // namespace
