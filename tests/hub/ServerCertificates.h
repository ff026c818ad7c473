#pragma once
// Server certificates for the tests of the HTTPS client, made with OpenSSL
// at test time: a leaf for chosen DNS names and IP addresses, issued by the
// hub's test CA, by another CA of its own, or by itself, valid now or
// expired. All leaves share one RSA 2048 key made once per process.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace zvtesthub {

struct ServerCertificateOptions {
    std::string commonName = "localhost";
    // subjectAltName entries.
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    enum class Issuer {
        TestCa,     // the hub's CA (HubCertificates::Ca)
        OtherCa,    // a CA of its own, trusted by nobody; sent in the chain
        SelfSigned  // the leaf itself
    };
    Issuer issuer = Issuer::TestCa;
    // Valid until an hour ago.
    bool expired = false;
};

struct ServerCertificateFiles {
    // PEM: the leaf, then the issuing CA when it is OtherCa.
    std::string chainFile;
    std::string keyFile;
    // The leaf, and the other CA (null unless Issuer::OtherCa); owned here.
    std::shared_ptr<X509> leaf;
    std::shared_ptr<X509> otherCa;
};

// Writes "<name>.pem" and "<name>.key" into the folder (which must exist);
// throws std::runtime_error when anything fails.
ServerCertificateFiles MakeServerCertificate(const std::string& folder, const std::string& name,
                                             const ServerCertificateOptions& wanted);

// SHA-256 of the certificate's DER encoding, lower-case hex without
// separators.
std::string Sha256Fingerprint(X509* certificate);

}  // namespace zvtesthub
