#include "HubCertificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace zvtesthub {

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr NewKey() {
    PkeyPtr key(EVP_RSA_gen(2048));
    if (!key) throw std::runtime_error("RSA key generation failed");
    return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        throw std::runtime_error(std::string("certificate extension refused: ") + value);
    }
}

// Signed by the issuer's key, or self-signed when there is no issuer.
X509Ptr MakeCertificate(const char* commonName, long serial, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuerKey, bool ca) {
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 30);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Zorvik Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate.get(), key);
    X509* signerCertificate = issuer ? issuer : certificate.get();
    if (ca) {
        AddExtension(certificate.get(), signerCertificate, NID_basic_constraints,
                     "critical,CA:TRUE");
        AddExtension(certificate.get(), signerCertificate, NID_key_usage,
                     "critical,keyCertSign,cRLSign,digitalSignature,keyEncipherment");
    } else {
        AddExtension(certificate.get(), signerCertificate, NID_basic_constraints, "CA:FALSE");
        AddExtension(certificate.get(), signerCertificate, NID_ext_key_usage, "clientAuth");
    }
    AddExtension(certificate.get(), signerCertificate, NID_subject_key_identifier, "hash");
    if (X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) {
        throw std::runtime_error("certificate signing failed");
    }
    return certificate;
}

struct Material {
    PkeyPtr caKey = NewKey();
    PkeyPtr agentKey = NewKey();
    PkeyPtr strangerKey = NewKey();
    X509Ptr ca = MakeCertificate("Zorvik Test CA", 1, caKey.get(), nullptr, nullptr, true);
    X509Ptr agent = MakeCertificate("Agent", 2, agentKey.get(), ca.get(), caKey.get(), false);
    X509Ptr stranger = MakeCertificate("Stranger", 3, strangerKey.get(), nullptr, nullptr, false);
};

const Material& Get() {
    static const Material material;
    return material;
}

std::string TextOf(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length > 0 ? length : 0));
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

HubCertificates::HubCertificates(const std::string& folder)
    : caFile(folder + "/ca.pem"),
      caKeyFile(folder + "/ca.key"),
      agentFile(folder + "/agent.pem"),
      agentKeyFile(folder + "/agent.key"),
      strangerFile(folder + "/stranger.pem"),
      strangerKeyFile(folder + "/stranger.key") {
    Write(caFile, Pem(Ca()));
    Write(caKeyFile, Pem(CaKey()));
    Write(agentFile, Pem(Agent()));
    Write(agentKeyFile, Pem(AgentKey()));
    Write(strangerFile, Pem(Stranger()));
    Write(strangerKeyFile, Pem(StrangerKey()));
}

X509* HubCertificates::Ca() {
    return Get().ca.get();
}
EVP_PKEY* HubCertificates::CaKey() {
    return Get().caKey.get();
}
X509* HubCertificates::Agent() {
    return Get().agent.get();
}
EVP_PKEY* HubCertificates::AgentKey() {
    return Get().agentKey.get();
}
X509* HubCertificates::Stranger() {
    return Get().stranger.get();
}
EVP_PKEY* HubCertificates::StrangerKey() {
    return Get().strangerKey.get();
}

std::string HubCertificates::Pem(X509* certificate) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    return TextOf(bio.get());
}

std::string HubCertificates::Pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return TextOf(bio.get());
}

}  // namespace zvtesthub
