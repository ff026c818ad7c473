// The TLS-context loads of common_ssl that take a certificate context: they
// live with the contexts, so the OpenSSL routines below never depend on the
// library that defines them.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "CertMgtX509/OpenSSLOwners.h"
#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509Helpers.h"
#include "certmgmt/CertificateContext.h"
#include "core/logging/logsite.h"

namespace zvCertMgtX509 {

namespace {

constexpr HRESULT kLoadFailed = 9;
// OpenSSL's "ca md too weak": the certificate's signature digest is weaker
// than the context's security level allows.
constexpr unsigned long kCaMdTooWeak = 0x0A00018EUL;

}  // namespace
HRESULT common_ssl::loadCertificate(boost::asio::ssl::context& context,
                                    const ywCertMgmt::CertificateContext& certificate) {
    ERR_clear_error();
    const X509Finalizer_t copy(certificate.DuplicateX509(), &X509_free);
    if (copy.get() == nullptr) {
        YW_LOG_ERROR << "certificate from Windows CA is not added to SSL store : "
                     << GetSslErrorText();
        return kLoadFailed;
    }
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_use_certificate(native, copy.get()) != 1) {
        if (ERR_peek_last_error() != kCaMdTooWeak) {
            YW_LOG_ERROR << "failed to add certificate to SSL store : " << GetSslErrorText();
            return kLoadFailed;
        }
        YW_LOG_WARN << "SSL_CTX_use_certificate failed: " << GetSslErrorText()
                    << ", assuming legacy certificate, retrying with decreased SECLEVEL";
        // Only the level is lowered: the minimum protocol version the caller
        // configured stays as it is.
        const int level = SSL_CTX_get_security_level(native);
        SSL_CTX_set_security_level(native, 0);
        if (SSL_CTX_use_certificate(native, copy.get()) != 1) {
            // A context that holds no certificate must not serve later
            // sessions at level 0.
            SSL_CTX_set_security_level(native, level);
            YW_LOG_ERROR << "failed to add certificate to SSL store : " << GetSslErrorText();
            return kLoadFailed;
        }
    }
    YW_LOG_INFO << "added Agent certificate to SSL store";
    return 0;
}

HRESULT common_ssl::loadPeerCertificate(boost::asio::ssl::context& context,
                                        const ywCertMgmt::CertificateContext& certificate) {
    ERR_clear_error();
    const X509Finalizer_t copy(certificate.DuplicateX509(), &X509_free);
    if (copy.get() == nullptr) {
        YW_LOG_ERROR << "failed to retrieve peer certificate";
        return kLoadFailed;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    if (store == nullptr) {
        YW_LOG_ERROR << "failed to get ssl certificate store" << GetSslErrorText();
        return kLoadFailed;
    }
    if (X509_STORE_add_cert(store, copy.get()) != 1) {
        YW_LOG_ERROR << "failed to add peer certificate to SSL certificate store"
                     << GetSslErrorText();
        return kLoadFailed;
    }
    YW_LOG_INFO << "added peer certificate to SSL certificate store";
    return 0;
}

HRESULT common_ssl::loadPrivateKey(boost::asio::ssl::context& context,
                                   const ywCertMgmt::CertificateContext& certificate) {
    ERR_clear_error();
    const EvpPkeyFinalizer_t copy(certificate.DuplicatePrivateKey(), &EVP_PKEY_free);
    if (copy.get() == nullptr) {
        YW_LOG_ERROR << "PEM_read_bio_PrivateKey failed: " << GetSslErrorText();
        return kLoadFailed;
    }
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_use_PrivateKey(native, copy.get()) != 1) {
        YW_LOG_ERROR << "SSL_CTX_use_PrivateKey failed: " << GetSslErrorText();
        return kLoadFailed;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        YW_LOG_ERROR << "private key verification failed: " << GetSslErrorText();
        return kLoadFailed;
    }
    YW_LOG_INFO << "added Agent private key";
    return 0;
}

}  // namespace zvCertMgtX509
