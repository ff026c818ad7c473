#pragma once
// TLS sessions for the tests of the TLS helpers: contexts made with the
// networking library, certificate contexts from fixture objects, and a
// handshake over a memory BIO pair (no sockets).
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <functional>
#include <memory>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "certmgmt/CertContext.h"
#include "certmgmt/CertificateContext.h"

namespace tlstest {

struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A certificate context holding references to the fixture objects.
inline ywCertMgmt::CertificateContext ContextOf(X509* certificate, EVP_PKEY* key) {
    auto record = std::make_unique<ywCertMgmt::CertContext_t>();
    record->certificate = ywCertMgmt::AutoCertContext_X509_t(certtest::Ref(certificate));
    if (key != nullptr) record->privateKey = ywCertMgmt::Auto_EVP_PKEY_t(certtest::Ref(key));
    const ywCertMgmt::AutoCertContext_t owner(record.release());
    return ywCertMgmt::CertificateContext(owner);
}

// A client and a server session joined by a memory BIO pair.
struct SessionPair {
    SessionPair(SSL_CTX* clientContext, SSL_CTX* serverContext)
        : client(SSL_new(clientContext)), server(SSL_new(serverContext)) {
        BIO* clientBio = nullptr;
        BIO* serverBio = nullptr;
        BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
        SSL_set_bio(client.get(), clientBio, clientBio);
        SSL_set_bio(server.get(), serverBio, serverBio);
        SSL_set_connect_state(client.get());
        SSL_set_accept_state(server.get());
    }

    // Both sides step in turn until both are done or one fails.
    bool Handshake() {
        for (int round = 0; round < 50; ++round) {
            const int c = SSL_do_handshake(client.get());
            const int s = SSL_do_handshake(server.get());
            if (c == 1 && s == 1) return true;
            if (Failed(client.get(), c) || Failed(server.get(), s)) return false;
        }
        return false;
    }

    SslPtr client;
    SslPtr server;

private:
    static bool Failed(SSL* session, int result) {
        if (result == 1) return false;
        const int error = SSL_get_error(session, result);
        return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
    }
};

}  // namespace tlstest
