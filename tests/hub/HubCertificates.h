#pragma once
// Certificates for tests against the hub, made with OpenSSL once per
// process and written as PEM files into a folder the test gives: a CA
// (basic constraints CA:TRUE, so that chains verify against it) that the hub
// presents as its own certificate, as the real server does, and against
// which it verifies clients; the agent's certificate signed by the CA; and a
// self-signed stranger the hub refuses. All keys are RSA 2048.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace zvtesthub {

class HubCertificates {
public:
    // Writes the six files into the folder (which must exist); throws
    // std::runtime_error when a file cannot be written.
    explicit HubCertificates(const std::string& folder);

    // The process-wide objects, owned by the process; callers that keep one
    // take their own reference.
    static X509* Ca();
    static EVP_PKEY* CaKey();
    static X509* Agent();
    static EVP_PKEY* AgentKey();
    static X509* Stranger();
    static EVP_PKEY* StrangerKey();

    // PEM text of a certificate, and of a key (unencrypted PKCS#8).
    static std::string Pem(X509* certificate);
    static std::string Pem(EVP_PKEY* key);

    const std::string caFile;
    const std::string caKeyFile;
    const std::string agentFile;
    const std::string agentKeyFile;
    const std::string strangerFile;
    const std::string strangerKeyFile;
};

}  // namespace zvtesthub
