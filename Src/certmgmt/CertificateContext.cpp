#include "certmgmt/CertificateContext.h"

#include <openssl/pem.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <climits>
#include <sstream>
#include <utility>

#include "CertMgtX509/OpenSSLOwners.h"
#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509FileHelpers.h"
#include "CertMgtX509/x509Helpers.h"
#include "certmgmt/CertificateText.h"
#include "core/errors/exceptions.h"
#include "core/host/PathNames.h"
#include "core/host/ReplaceFile.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"

namespace ywCertMgmt {

namespace {

using zvCertMgtX509::OpenSSLFileHelpers;
using zvCertMgtX509::OpenSSLHelpers;

constexpr DWORD kContextFailure = 6;
// Files written from a context may hold a private key.
constexpr mode_t kExportedFileMode = 0600;
constexpr const utf_char* kAppDataVariable = "zv_app_data";

[[noreturn]] void Fail(const utf_string& text) {
    throw w32_exception(text, kContextFailure);
}

utf_string Hex(DWORD value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// The one implementation of the holder: a record with a certificate, and
// maybe a key and a chain; never changes after construction.
class CertificateContextOpenSSL : public CertificateContextHolder {
public:
    // Copies the holder: an owning record is duplicated, a borrowed one
    // borrowed again.
    explicit CertificateContextOpenSSL(const AutoCertContext_t& context) : m_context(context) {
        Validate();
    }
    // Takes over a record just made for this holder.
    explicit CertificateContextOpenSSL(AutoCertContext_t&& context)
        : m_context(std::move(context)) {
        Validate();
    }

    utf_string GetSubject() const override {
        return OpenSSLHelpers::x509_subject(m_context.certificate());
    }
    utf_string GetIssuer() const override {
        return OpenSSLHelpers::x509_issuer(m_context.certificate());
    }
    utf_string GetThumbprint() const override {
        return OpenSSLHelpers::x509_fingerprint(m_context.certificate());
    }
    utf_string GetSerialNumber() const override {
        return OpenSSLHelpers::x509_serial_number(m_context.certificate());
    }
    const AutoCertContext_t& GetCertContext() const override { return m_context; }
    X509* DuplicateX509() const override {
        return OpenSSLHelpers::X509_dup(m_context.certificate());
    }
    EVP_PKEY* DuplicatePrivateKey() const override {
        return OpenSSLHelpers::EVP_PKEY_dup(m_context.privateKey());
    }

    DWORD exportToPEMFile(const utf_string& file, const utf_string& password) const override {
        bool writerFailed = false;
        utf_string error;
        const DWORD result = ywCore::ReplaceFileWith(
            file, kExportedFileMode,
            [&](const utf_string& temporary) -> DWORD {
                const zvCertMgtX509::X509Finalizer_t certificate(DuplicateX509(), &X509_free);
                DWORD written =
                    OpenSSLFileHelpers::exportX509ToPEMFile(temporary, certificate.get(), false);
                if (written != 0) {
                    writerFailed = true;
                    YW_LOG_ERROR << "failed to export certificate to PEM file [" << file
                                 << "], error [0x" << Hex(written) << "]";
                    return written;
                }
                // A certificate without its key (a CA's) makes a file with
                // the certificate only, as it should: nothing failed.
                if (m_context.privateKey() == nullptr) return written;
                const zvCertMgtX509::EvpPkeyFinalizer_t key(DuplicatePrivateKey(), &EVP_PKEY_free);
                written = OpenSSLFileHelpers::exportPrivateKeyToPEMFile(temporary, key.get(),
                                                                        password, true);
                if (written != 0) {
                    writerFailed = true;
                    YW_LOG_ERROR << "failed to export private key to PEM file [" << file
                                 << "], error [0x" << Hex(written) << "]";
                }
                return written;
            },
            error);
        if (result != 0 && !writerFailed) {
            YW_LOG_ERROR << "failed to replace file [" << file << "], errno [" << result << "]";
        }
        return result;
    }

    DWORD exportToDERFile(const utf_string& file) const override {
        bool writerFailed = false;
        utf_string error;
        const DWORD result = ywCore::ReplaceFileWith(
            file, kExportedFileMode,
            [&](const utf_string& temporary) -> DWORD {
                const zvCertMgtX509::X509Finalizer_t certificate(DuplicateX509(), &X509_free);
                const DWORD written =
                    OpenSSLFileHelpers::exportX509ToDERFile(temporary, certificate.get());
                writerFailed = written != 0;
                return written;
            },
            error);
        if (result != 0 && !writerFailed) {
            YW_LOG_ERROR << "failed to replace file [" << file << "], errno [" << result << "]";
        }
        return result;
    }

private:
    void Validate() const {
        if (m_context.certificate() == nullptr) {
            YW_LOG_ERROR << "empty certificate context passed.";
            Fail("Empty certificate context passed");
        }
    }

    AutoCertContext_t m_context;
};

// An owning record of the objects a reader handed out; absent ones stay
// absent.
AutoCertContext_t TakeRecord(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain) {
    AutoCertContext_X509_t certificateOwner(certificate);
    Auto_EVP_PKEY_t keyOwner(key);
    AutoCertContext_STACK_X509_t chainOwner(chain);
    auto record = std::make_unique<CertContext_t>();
    record->certificate = std::move(certificateOwner);
    record->privateKey = std::move(keyOwner);
    record->chain = std::move(chainOwner);
    return AutoCertContext_t(record.release());
}

// The text of a reader's failure: the loader's signature, its words, the
// file, OpenSSL's errors and the reader's result.
[[noreturn]] void LoaderFailed(const char* signature, const char* words, const utf_string& file,
                               DWORD result) {
    std::ostringstream text;
    text << signature << words << file << "], SSLERROR ["
         << zvCertMgtX509::common_ssl::GetSslErrorText() << "], error [0x" << std::hex << result
         << "]";
    Fail(text.str());
}

// The quoted form of a path: between double quotes, with '&' before every
// '"' and '&' inside.
utf_string Quoted(const boost::filesystem::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

// Anything at the path counts; nothing there (or a component that is no
// folder) does not. Other failures throw boost::filesystem::filesystem_error.
bool Exists(const boost::filesystem::path& path) {
    return boost::filesystem::status(path).type() != boost::filesystem::file_not_found;
}

// The store file that a certificate reference names.
utf_string FindStoreFile(const CertificateData_t& reference) {
    namespace fs = boost::filesystem;
    const utf_string fileName = reference.subject + ".pem";
    const fs::path fromProgram =
        fs::path(zv::directories::GetProgramDirectory()) / reference.store / fileName;
    // A name that is not one path component would lead out of the store:
    // refused before anything on the disk is looked at.
    bool found = false;
    fs::path path;
    if (ywCore::IsSinglePathComponent(reference.subject, true) &&
        ywCore::IsSinglePathComponent(reference.store, true)) {
        // A relative "zv_app_data" would depend on the current directory.
        const fs::path appData(zv::GetEnvironmentVariable(kAppDataVariable));
        if (!appData.empty() && appData.is_absolute()) {
            path = appData / reference.store / fileName;
            found = Exists(path);
        }
        if (!found) {
            path = fromProgram;
            found = Exists(path);
        }
    }
    if (!found) {
        const utf_string text = "file not found [" + Quoted(fromProgram) + "]";
        YW_LOG_ERROR << text;
        Fail(text);
    }
    YW_LOG_INFO << "file [" << Quoted(path) << "]";
    return path.string();
}

}  // namespace

CertificateContext::CertificateContext(const AutoCertContext_t& context)
    : m_holder(std::make_shared<CertificateContextOpenSSL>(context)) {
    YW_LOG_VERBOSE << "loaded : " << ToString();
}

CertificateContext::CertificateContext(std::shared_ptr<CertificateContextHolder> holder)
    : m_holder(std::move(holder)) {
    if (!m_holder) {
        YW_LOG_ERROR << "empty certificate context passed.";
        Fail("Empty certificate context passed");
    }
}

CertificateContext::CertificateContext(const CertificateData_t& reference)
    : CertificateContext(LoadFromPEMFile(FindStoreFile(reference), reference.password.str())) {
    YW_LOG_VERBOSE << "loaded : " << ToString();
}

CertificateContext::CertificateContext(const utf_string& pemText, const utf_string& password) {
    if (pemText.size() > static_cast<std::size_t>(INT_MAX)) {
        const utf_string text = "unable to parse certificate in memory, SSLERROR []";
        YW_LOG_ERROR << text;
        Fail(text);
    }
    const zvCertMgtX509::BioFinalizer_t bio(
        BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())), &BIO_free);
    char noPassword[] = "";
    AutoCertContext_X509_t certificate(
        bio.get() != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, noPassword)
                             : nullptr);
    if (!certificate) {
        const utf_string text = "unable to parse certificate in memory, SSLERROR [" +
                                zvCertMgtX509::common_ssl::GetSslErrorText() + "]";
        YW_LOG_ERROR << text;
        Fail(text);
    }
    // OpenSSL reads the pass phrase from this copy, overwritten afterwards.
    ywCore::SecretText secret(password);
    Auto_EVP_PKEY_t key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(secret.c_str())));
    if (!key) {
        const utf_string text = "error decrypting private key file., SSLERROR [" +
                                zvCertMgtX509::common_ssl::GetSslErrorText() + "]";
        YW_LOG_ERROR << text;
        Fail(text);
    }
    AutoCertContext_STACK_X509_t chain(sk_X509_new_null());
    while (X509* next =
               PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char*>(secret.c_str()))) {
        AutoCertContext_X509_t owner(next);
        if (chain && sk_X509_push(chain.get(), next) > 0) owner.Detach();
    }
    // The end of the text leaves its expected end-of-data error behind.
    zvCertMgtX509::common_ssl::GetSslErrorText();

    m_holder = std::make_shared<CertificateContextOpenSSL>(
        TakeRecord(certificate.Detach(), key.Detach(), chain.Detach()));
    YW_LOG_VERBOSE << "loaded : " << ToString();
}

CertificateContext::CertificateContext(TakeOver, AutoCertContext_t&& record)
    : m_holder(std::make_shared<CertificateContextOpenSSL>(std::move(record))) {
    YW_LOG_VERBOSE << "loaded : " << ToString();
}

CertificateContext::~CertificateContext() = default;

CertificateContext CertificateContext::LoadFromPEMFile(const utf_string& file,
                                                       const utf_string& password) {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const DWORD result =
        OpenSSLFileHelpers::loadFromPEMfile(file, password, &certificate, &key, &chain);
    if (result != 0) LoaderFailed(__PRETTY_FUNCTION__, " - error loading PEM file [", file, result);
    return CertificateContext(TakeOver{}, TakeRecord(certificate, key, chain));
}

CertificateContext CertificateContext::LoadFromDERFile(const utf_string& file,
                                                       const utf_string& password) {
    X509* certificate = nullptr;
    const DWORD result = OpenSSLFileHelpers::loadFromDERfile(file, password, &certificate, nullptr);
    if (result != 0) LoaderFailed(__PRETTY_FUNCTION__, " - error loading PEM file [", file, result);
    return CertificateContext(TakeOver{}, TakeRecord(certificate, nullptr, nullptr));
}

CertificateContext CertificateContext::LoadFromPKCS12File(const utf_string& file,
                                                          const utf_string& password,
                                                          void* libraryContext) {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const DWORD result = OpenSSLFileHelpers::loadFromPKCS12File(file, password, libraryContext,
                                                                &certificate, &key, &chain);
    if (result != 0) {
        LoaderFailed(__PRETTY_FUNCTION__, " - error loading PCKSC12 file [", file, result);
    }
    return CertificateContext(TakeOver{}, TakeRecord(certificate, key, chain));
}

utf_string CertificateContext::ToString() const {
    std::ostringstream text;
    text << "Subject [" << GetSubject() << "], Issued by [" << GetIssuer() << "], Serial ["
         << GetSerialNumber() << "], Thumbprint [" << GetThumbprint() << "]";
    return text.str();
}

bool CertificateContext::operator==(const CertificateContext& other) const {
    int compared = 0;
    bool allMatch = true;

    const utf_string thumbprint = GetThumbprint();
    if (!thumbprint.empty()) {
        const utf_string theirs = other.GetThumbprint();
        if (!theirs.empty()) {
            ++compared;
            if (SameCertificateText(thumbprint, theirs, true)) {
                YW_LOG_VERBOSE << "'thumbprint' match [" << theirs << "]";
            } else {
                allMatch = false;
                YW_LOG_WARN << "'thumbprint' doesn't match [" << theirs << "]";
            }
        }
    }

    const utf_string serial = GetSerialNumber();
    if (!serial.empty()) {
        const utf_string theirs = other.GetSerialNumber();
        if (!theirs.empty()) {
            ++compared;
            if (SameCertificateText(serial, theirs, true)) {
                YW_LOG_VERBOSE << "'serialNumber' match [" << theirs << "]";
            } else {
                allMatch = false;
                YW_LOG_WARN << "'serialNumber' doesn't match [" << theirs << "]";
            }
        }
    }

    const utf_string issuer = GetIssuer();
    if (!issuer.empty()) {
        const utf_string theirs = other.GetIssuer();
        if (!theirs.empty()) {
            ++compared;
            if (SameCertificateText(issuer, theirs, false)) {
                YW_LOG_VERBOSE << "'issuedTo' match [" << theirs << "]";
            } else {
                allMatch = false;
                YW_LOG_WARN << "'issuedTo' doesn't match [" << theirs << "]";
            }
        }
    }
    return compared > 0 && allMatch;
}

}  // namespace ywCertMgmt
