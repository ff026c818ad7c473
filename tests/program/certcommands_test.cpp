// The agent program's certificate commands "installcert", "usecert",
// "deletecert" and "provision_passive", each run in a fresh agent folder
// whose certificate stores lie beside the program. Certificates are made at
// test time.
#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/tests/provision_cert_fixtures.h"
#include "agent_runner.h"

namespace {

using namespace std::chrono_literals;
using programtest::AgentFolder;
using programtest::AgentRun;

constexpr const char* kDevice = "5b0c7e2d-1f3a-4c5b-9d6e-7f8091a2b3c4";
const std::string kAgentSubject = std::string("Program Agent (") + kDevice + ")";

struct Keys {
    certtest::PkeyPtr ca = certtest::NewRsaKey();
    certtest::PkeyPtr agent = certtest::NewRsaKey();
};
const Keys& K() {
    static const Keys keys;
    return keys;
}

std::string ConfigValue(const AgentFolder& folder, const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    utf_string error;
    if (!document.LoadXml(folder.Program() + ".cfg", error)) return "<no document>";
    const auto* node = document.FindChild("configuration." + path);
    return node == nullptr ? "<absent>" : node->data();
}

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A CA and an agent certificate it issued, as a DER file and a PKCS#12 file
// under "pw" in the folder.
struct Certificates {
    explicit Certificates(const AgentFolder& folder)
        : ca(provtest::MakeCa("Program CA", 0x31, K().ca.get())),
          agent(provtest::MakeLeaf(kAgentSubject, 0x32, K().agent.get(), ca.get(), K().ca.get())),
          caFile(folder.Path("ca.der")),
          p12File(folder.Path("agent.p12")) {
        zvtest::WriteFile(caFile, provtest::DerText(ca.get()));
        zvtest::WriteFile(p12File, provtest::Pkcs12Of(agent.get(), K().agent.get(), "pw"));
    }
    certtest::X509Ptr ca;
    certtest::X509Ptr agent;
    std::string caFile;
    std::string p12File;
};

std::string RunAgent(const AgentFolder& folder, const std::vector<std::string>& args,
                     int& exitCode) {
    AgentRun run(folder, args);
    EXPECT_TRUE(run.Wait(60s)) << run.Stdout();
    exitCode = run.ExitCode();
    return run.Stdout();
}

TEST(CertCommands, InstallcertRefusalsEndWithTheErrorsCodeAndText) {
    AgentFolder folder;
    Certificates certs(folder);
    zvtest::WriteFile(folder.Path("garbage.der"), "no certificate");
    const struct {
        std::vector<std::string> args;
        std::string code;
        std::string text;
    } rows[] = {
        {{"-installcert", "-s", "cert=" + certs.p12File, "pwd=pw"},
         "16",
         "ca_cert parameter for CA certificate filename is required"},
        {{"-installcert", "-s", "ca_cert=" + certs.caFile, "pwd=pw"},
         "16",
         "cert parameter for Agent certificate filename is required"},
        {{"-installcert", "-s", "ca_cert=" + folder.Path("none.der"), "cert=" + certs.p12File,
          "pwd=pw"},
         "2",
         "InstallWithCertificate - CA Certificate file [" + folder.Path("none.der") +
             "] does not exist."},
        {{"-installcert", "-s", "ca_cert=" + folder.Path("garbage.der"), "cert=" + certs.p12File,
          "pwd=pw"},
         "d",
         " - failed to load DER certificate from file [" + folder.Path("garbage.der") + "]"},
        {{"-installcert", "-s", "ca_cert=" + certs.caFile, "cert=" + certs.p12File},
         // The guard keeps a system error of 0xffffffff as -1 in its 64-bit
         // code, and the program shows the code as recorded.
         "ffffffffffffffff",
         "Certificate password is still empty"},
        {{"-installcert", "-s", "ca_cert=" + certs.caFile, "cert=" + certs.p12File, "pwd=wrong"},
         "d",
         " - failed to load PKCS12 certificate from file [" + certs.p12File + "]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        int code = 0;
        const std::string out = RunAgent(folder, row.args, code);
        EXPECT_EQ(1, code);
        const std::string head =
            "Agent failed. Error [0x" + (row.code.empty() ? "" : row.code + "] : ");
        EXPECT_NE(std::string::npos, out.find(head)) << out;
        EXPECT_NE(std::string::npos, out.find(row.text)) << out;
    }
    int code = 0;
    const std::string out = RunAgent(
        folder, {"-installcert", "-s", "ca_cert=" + certs.caFile, "cert=" + certs.p12File, "pwd=x"},
        code);
    EXPECT_NE(std::string::npos,
              out.find("Failed to load PKCS12 certificate [" + certs.p12File + "]\n"))
        << out;
    EXPECT_EQ(Listing(folder.Path("cert")), std::vector<std::string>{});
}

TEST(CertCommands, InstallcertWritesTheIdentityAndUsecertTakesAnInstalledOne) {
    for (const bool runProvision : {false, true}) {
        SCOPED_TRACE(runProvision);
        AgentFolder folder;
        Certificates certs(folder);
        zvtest::WriteFile(folder.Path("pw.txt"), "\n\n  pw \n");
        std::vector<std::string> args = {"-installcert", "-s", "ca_cert=" + certs.caFile,
                                         "cert=" + certs.p12File,
                                         "pwd_file=" + folder.Path("pw.txt")};
        if (runProvision) args.push_back("-run_provision");
        int code = -1;
        const std::string out = RunAgent(folder, args, code);
        ASSERT_EQ(0, code) << out << folder.Log();
        EXPECT_EQ(Listing(folder.Path("cert")),
                  (std::vector<std::string>{kAgentSubject + ".pem", "Program CA.pem"}));
        EXPECT_EQ(kAgentSubject, ConfigValue(folder, "certificate.CertSubject"));
        EXPECT_EQ("Program CA", ConfigValue(folder, "certificate.CACertSubject"));
        if (runProvision) {
            EXPECT_EQ("provision", ConfigValue(folder, "executer.ExecutionMode"));
            EXPECT_EQ("600000", ConfigValue(folder, "executer.ProvisionTimeout_ms"));
            EXPECT_TRUE(boost::algorithm::starts_with(ConfigValue(folder, "executer.deviceID"),
                                                      "run_provision_deviceID_"));
            continue;
        }
        EXPECT_EQ("agent", ConfigValue(folder, "executer.ExecutionMode"));
        EXPECT_EQ(kDevice, ConfigValue(folder, "executer.deviceID"));

        // "usecert": nothing named is refused; the installed one is taken.
        const std::string refused = RunAgent(folder, {"-usecert", "store=nothere"}, code);
        EXPECT_EQ(1, code);
        EXPECT_NE(std::string::npos, refused.find("Agent failed. Error [0x16] : ")) << refused;
        EXPECT_NE(std::string::npos, refused.find("Certificate parameters are undefined"))
            << refused;
        RunAgent(folder,
                 {"-usecert", "store=cert", "subject=" + kAgentSubject, "device_id=used-id"}, code);
        EXPECT_EQ(0, code) << folder.Log();
        EXPECT_EQ("used-id", ConfigValue(folder, "executer.deviceID"));
        EXPECT_EQ(kAgentSubject, ConfigValue(folder, "certificate.CertSubject"));
    }
}

TEST(CertCommands, DeletecertOnTheDefaultStoreDependsOnHowManyItHolds) {
    const struct {
        const char* name;
        std::vector<std::string> extra;  // more arguments
        int extraCerts;                  // further certificates in "cert"
        int code;
        std::vector<std::string> left;
    } rows[] = {
        {"three: neither", {}, 1, 0, {"Program CA.pem", "extra.pem"}},
        {"options win",
         {"deleteSigningCert=false", "deleteCertStore=false"},
         0,
         0,
         {"Program CA.pem"}},
        {"missing store", {"store=nothere"}, 0, 1, {kAgentSubject + ".pem", "Program CA.pem"}},
        {"platform certificate",
         {"store=mY", "subject=zorvik-astrel"},
         0,
         1,
         {kAgentSubject + ".pem", "Program CA.pem"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AgentFolder folder;
        Certificates certs(folder);
        const std::string store = folder.Path("cert");
        boost::filesystem::create_directories(store);
        zvtest::WriteFile(store + "/" + kAgentSubject + ".pem",
                          certtest::PemOf(certs.agent.get()) + certtest::PemOf(K().agent.get()));
        zvtest::WriteFile(store + "/Program CA.pem", certtest::PemOf(certs.ca.get()));
        if (row.extraCerts > 0) {
            auto extra =
                provtest::MakeLeaf("Extra", 0x33, K().agent.get(), certs.ca.get(), K().ca.get());
            zvtest::WriteFile(store + "/extra.pem", certtest::PemOf(extra.get()));
        }
        // The configuration names the agent's certificate and its CA.
        zvtest::WriteFile(folder.Program() + ".cfg",
                          "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>"
                          "<executer><FipsMode>false</FipsMode><deviceID>" +
                              std::string(kDevice) +
                              "</deviceID><ExecutionMode>agent</ExecutionMode></executer>"
                              "<certificate><CertStore>cert</CertStore><CertSubject>" +
                              kAgentSubject +
                              "</CertSubject><CACertStore>cert</CACertStore>"
                              "<CACertSubject>Program CA</CACertSubject></certificate>"
                              "</configuration>\n");
        std::vector<std::string> args = {"-deletecert", "store=cert", "subject=" + kAgentSubject};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        int code = -1;
        const std::string out = RunAgent(folder, args, code);
        EXPECT_EQ(row.code, code) << out;
        EXPECT_EQ(row.left, Listing(store));
    }
}

TEST(CertCommands, ProvisionPassiveConfiguresATemporaryCertificateInPlaceOfTheOldOne) {
    AgentFolder folder;
    Certificates certs(folder);
    const std::string store = folder.Path("cert");
    boost::filesystem::create_directories(store);
    const std::string oldPem = store + "/" + kAgentSubject + ".pem";
    zvtest::WriteFile(oldPem,
                      certtest::PemOf(certs.agent.get()) + certtest::PemOf(K().agent.get()));
    zvtest::WriteFile(folder.Program() + ".cfg",
                      "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><executer>"
                      "<FipsMode>false</FipsMode><ExecutionMode>agent</ExecutionMode>"
                      "</executer><certificate><CertStore>cert</CertStore><CertSubject>" +
                          kAgentSubject + "</CertSubject></certificate></configuration>\n");
    int code = -1;
    const std::string out = RunAgent(folder, {"-provision_passive"}, code);
    ASSERT_EQ(0, code) << out << folder.Log();
    EXPECT_FALSE(boost::filesystem::exists(oldPem));
    const auto files = Listing(store);
    ASSERT_EQ(1u, files.size());
    EXPECT_TRUE(boost::algorithm::starts_with(files[0], "ZV-Agent-Provision-temp-")) << files[0];
    EXPECT_EQ(0600u, certtest::ModeOf(store + "/" + files[0]));
    EXPECT_EQ("provision", ConfigValue(folder, "executer.ExecutionMode"));
    EXPECT_EQ("true", ConfigValue(folder, "executer.HttpServer"));
    EXPECT_EQ(files[0].substr(0, files[0].size() - 4),
              ConfigValue(folder, "certificate.CertSubject"));
}

}  // namespace
