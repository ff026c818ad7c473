#include "ServerCertificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "HubCertificates.h"

namespace zvtesthub {

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

EVP_PKEY* SharedKey(int which) {
    static const std::unique_ptr<EVP_PKEY, PkeyFree> leafKey(EVP_RSA_gen(2048));
    static const std::unique_ptr<EVP_PKEY, PkeyFree> caKey(EVP_RSA_gen(2048));
    EVP_PKEY* key = which == 0 ? leafKey.get() : caKey.get();
    if (key == nullptr) throw std::runtime_error("RSA key generation failed");
    return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        throw std::runtime_error("certificate extension refused: " + value);
    }
}

std::shared_ptr<X509> Make(const std::string& commonName, long serial, EVP_PKEY* key, X509* issuer,
                           EVP_PKEY* issuerKey, bool ca, bool expired,
                           const std::string& altNames) {
    std::shared_ptr<X509> holder(X509_new(), X509Free());
    X509* certificate = holder.get();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    if (expired) {
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600L * 48);
        X509_gmtime_adj(X509_getm_notAfter(certificate), -3600);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 30);
    }
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Zorvik Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate, key);
    X509* signer = issuer ? issuer : certificate;
    if (ca) {
        AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(certificate, signer, NID_basic_constraints, "CA:FALSE");
        AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        if (!altNames.empty()) AddExtension(certificate, signer, NID_subject_alt_name, altNames);
    }
    AddExtension(certificate, signer, NID_subject_key_identifier, "hash");
    if (X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) {
        throw std::runtime_error("certificate signing failed");
    }
    return holder;
}

std::string Pem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length > 0 ? length : 0));
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

ServerCertificateFiles MakeServerCertificate(const std::string& folder, const std::string& name,
                                             const ServerCertificateOptions& wanted) {
    std::string altNames;
    for (const auto& dns : wanted.dnsNames)
        altNames += (altNames.empty() ? "" : ",") + ("DNS:" + dns);
    for (const auto& ip : wanted.ipAddresses)
        altNames += (altNames.empty() ? "" : ",") + ("IP:" + ip);

    static long serial = 100;
    ServerCertificateFiles files;
    EVP_PKEY* leafKey = SharedKey(0);
    switch (wanted.issuer) {
        case ServerCertificateOptions::Issuer::TestCa:
            files.leaf = Make(wanted.commonName, ++serial, leafKey, HubCertificates::Ca(),
                              HubCertificates::CaKey(), false, wanted.expired, altNames);
            break;
        case ServerCertificateOptions::Issuer::OtherCa:
            files.otherCa = Make("Other Test CA", ++serial, SharedKey(1), nullptr, nullptr, true,
                                 false, std::string());
            files.leaf = Make(wanted.commonName, ++serial, leafKey, files.otherCa.get(),
                              SharedKey(1), false, wanted.expired, altNames);
            break;
        case ServerCertificateOptions::Issuer::SelfSigned:
            files.leaf = Make(wanted.commonName, ++serial, leafKey, nullptr, nullptr, false,
                              wanted.expired, altNames);
            break;
    }
    files.chainFile = folder + "/" + name + ".pem";
    files.keyFile = folder + "/" + name + ".key";
    std::string chain = Pem(files.leaf.get());
    if (files.otherCa) chain += Pem(files.otherCa.get());
    Write(files.chainFile, chain);
    Write(files.keyFile, HubCertificates::Pem(leafKey));
    return files;
}

std::string Sha256Fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        throw std::runtime_error("certificate digest failed");
    }
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

}  // namespace zvtesthub
