#pragma once
// What the provisioning tests share: the certificates a provisioning server
// hands out (a CA with CA:TRUE that the hub also presents as its own
// certificate, and an agent certificate it issued, as a PKCS#12 file under
// the password "p w"), the hub in its provisioning mode, the provisioning
// driver hard-linked beside the agent program, and the driver's output.
#include <boost/filesystem.hpp>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CertMgtX509/x509Helpers.h"
#include "Provision.Client.Lib/tests/provision_cert_fixtures.h"
#include "ServerCertificates.h"
#include "agent_hub_support.h"

namespace programtest {

using zvCertMgtX509::OpenSSLHelpers;

// The password of the agent's PKCS#12 file.
inline constexpr char kPkcs12Password[] = "p w";
inline constexpr char kProvisionedDevice[] = "prov-e2e-agent";

class ProvisionCertificates {
public:
    ProvisionCertificates() {
        m_ca = provtest::MakeCa(caSubject, 1, m_caKey.get());
        m_agent = provtest::MakeLeaf(agentSubject, 2, m_agentKey.get(), m_ca.get(), m_caKey.get());
        caThumbprint = OpenSSLHelpers::x509_fingerprint(m_ca.get());
        agentThumbprint = OpenSSLHelpers::x509_fingerprint(m_agent.get());
        caSha256 = zvtesthub::Sha256Fingerprint(m_ca.get());
        static const char digits[] = "0123456789ABCDEF";
        for (unsigned char byte : certtest::DerOf(m_agent.get())) {
            agentDerHex += digits[byte >> 4];
            agentDerHex += digits[byte & 15];
        }
        caPemFile = folder.str("ca.pem");
        caKeyFile = folder.str("ca.key");
        caDerFile = folder.str("ca.der");
        agentP12File = folder.str("agent.p12");
        zvtest::WriteFile(caPemFile, certtest::PemOf(m_ca.get()));
        zvtest::WriteFile(caKeyFile, certtest::PemOf(m_caKey.get()));
        zvtest::WriteFile(caDerFile, provtest::DerText(m_ca.get()));
        zvtest::WriteFile(agentP12File,
                          provtest::Pkcs12Of(m_agent.get(), m_agentKey.get(), kPkcs12Password));
    }

    zvtest::TempFolder folder{"zv-prov-certs"};
    const std::string caSubject = "Zorvik Provisioning CA";
    const std::string agentSubject = "prov-e2e-agent certificate";
    std::string caThumbprint;
    std::string agentThumbprint;
    // SHA-256 of the CA's DER, lower-case hex.
    std::string caSha256;
    // The agent certificate's DER in upper-case hex.
    std::string agentDerHex;
    std::string caPemFile, caKeyFile, caDerFile, agentP12File;

private:
    certtest::PkeyPtr m_caKey = certtest::NewRsaKey();
    certtest::PkeyPtr m_agentKey = certtest::NewRsaKey();
    certtest::X509Ptr m_ca;
    certtest::X509Ptr m_agent;
};

// The certificates made once for the test program.
inline const ProvisionCertificates& ProvisionCerts() {
    static const ProvisionCertificates certificates;
    return certificates;
}

// The hub in its provisioning mode, presenting the CA itself.
inline std::vector<std::string> ProvisionHubOptions(const std::vector<std::string>& extra = {}) {
    const auto& c = ProvisionCerts();
    std::vector<std::string> options = {"--provision", "--cert", c.caPemFile, "--key",
                                        c.caKeyFile,   "--ca",   c.caPemFile};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
}

// The messaging hub a provisioned agent is sent to: it requires a client
// certificate issued by the CA.
inline std::vector<std::string> ProvisionedMessagingHubOptions() {
    const auto& c = ProvisionCerts();
    return {"--queue", "--tasks",   "--hold-ms", "500",       "--cert",      c.caPemFile,
            "--key",   c.caKeyFile, "--ca",      c.caPemFile, "--server-id", "PROVHUB.ZUR"};
}

// The driver program hard-linked (or copied) beside the folder's agent.
inline std::string LinkDriver(const AgentFolder& folder) {
    const std::string program = folder.Path("provision_driver");
    boost::system::error_code ec;
    boost::filesystem::create_hard_link(ZV_PROVISION_DRIVER, program, ec);
    if (ec) boost::filesystem::copy_file(ZV_PROVISION_DRIVER, program);
    return program;
}

// Driver arguments for a run against the hub on the port: the target
// 127.0.0.1, the CA's thumbprint pinned, logging as the agent's tests have
// it; `extra` adds or replaces arguments.
inline std::vector<std::string> DriverArguments(int port,
                                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"host=127.0.0.1",
                                     "port=" + std::to_string(port),
                                     std::string("deviceID=") + kProvisionedDevice,
                                     "caThumbprint=" + ProvisionCerts().caThumbprint,
                                     "loglevel=29",
                                     "logtype=65537"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The value of the driver's output line "<name> <value>"; "<none>" when no
// such line was printed.
inline std::string DriverLine(const std::string& output, const std::string& name) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
    }
    return "<none>";
}

// The results the driver printed, by key.
inline std::map<std::string, std::string> DriverResults(const std::string& output) {
    std::map<std::string, std::string> results;
    std::istringstream in(output);
    const std::string head = "result key=[", middle = "], value=[";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) != 0) continue;
        const auto split = line.find(middle);
        if (split == std::string::npos || line.back() != ']') continue;
        results[line.substr(head.size(), split - head.size())] =
            line.substr(split + middle.size(), line.size() - split - middle.size() - 1);
    }
    return results;
}

// The hub line "provision-request <device> request_agent_provision ..." of
// the driver's request; empty at the deadline.
inline std::string WaitForProvisionRequest(HubProcess& hub, std::size_t& at) {
    return hub.WaitForLine(" request_agent_provision ", std::chrono::seconds(20), &at);
}

// The words of a "provision_data" map that installs the test's certificates
// for the device, with a target for the hub on the port.
inline std::string ProvisionDataMap(int port, const std::string& extra = "") {
    const auto& c = ProvisionCerts();
    std::string map =
        std::string("map task=provision_data deviceID=") + kProvisionedDevice +
        " ca_cert_subject=" + HexPayload(c.caSubject) +
        " cert_subject=" + HexPayload(c.agentSubject) +
        " ca_store=cert cert_store=cert password=" + HexPayload(kPkcs12Password) +
        " target_host=127.0.0.1 target_IP=127.0.0.1 target_port=" + std::to_string(port) +
        " target_protocol=https target_priority=1 target_deviceID=PROVHUB target_ServerID=PROVHUB";
    if (!extra.empty()) map += " " + extra;
    return map;
}

// The files of a provisioning task: the agent's PKCS#12 and the CA's DER.
inline std::string ProvisionFiles() {
    const auto& c = ProvisionCerts();
    return "file certificate=" + c.agentP12File + " file ca_certificate=" + c.caDerFile;
}

// The JSON map of a hub line "provision-result <task> <name> <passed> {..}".
inline zv::rjson ResultMap(const std::string& line) {
    const auto brace = line.find('{');
    if (brace == std::string::npos) return zv::rjson::object();
    return zv::rjson::parse(line.substr(brace));
}

}  // namespace programtest
