#pragma once
// Trust in the provisioning server at first contact, when the agent has no
// certificate of the server yet. The operator's settings (a CA file, a CA
// thumbprint pin, the choice to admit an unverified server), the SHA-256
// fingerprints an operator accepted on a console, and the text of the last
// refusal live in one thread-safe holder; each TLS handshake gets its own
// verdict object that the verify callbacks of that handshake feed.
//
// The verdict, decided at the server's own (leaf) certificate:
//  1. a CA thumbprint is set: the exact pin, every certificate the server
//     presents must carry it (the chain does not count); a mismatch is
//     refused with the presented and the pinned thumbprints;
//  2. OpenSSL's verdict over the system trust store, the CA file (loaded
//     into the context) and the server's name, which the connection asks
//     OpenSSL to check: true only when no callback of the handshake saw a
//     failure;
//  3. a leaf whose SHA-256 fingerprint was accepted;
//  4. allow-unverified: admitted, with a warning at each use;
//  5. otherwise refused, with a text that names the options to pass.
// Nothing is accepted blindly unless the operator chose it.
#include <openssl/types.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "core/base/types.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
class verify_context;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

namespace ProvisionClientLib {

// The CA pin as an operator writes it: the SHA-1 thumbprint (40 hexadecimal
// digits, as the agent writes it) or the SHA-256 fingerprint (64 digits, as
// the refusal and the console show it). Any case; colons and blanks between
// the digits are left out. A certificate matches when the digest of the
// pin's kind over its DER is the pinned digest, every byte of it.
class CaThumbprintPin {
public:
    enum class Kind { Invalid, Sha1, Sha256 };

    explicit CaThumbprintPin(const utf_string& text);

    Kind GetKind() const { return m_kind; }
    bool IsValid() const { return m_kind != Kind::Invalid; }
    // Lower-case digits without separators; empty when invalid.
    utf_string Digits() const;
    bool Matches(X509* certificate) const;
    // The certificate given by its two digest texts (as the HTTPS client's
    // peer record holds them): the one of the pin's kind decides.
    bool Matches(const utf_string& sha1Thumbprint, const utf_string& sha256Fingerprint) const;

private:
    bool MatchesDigest(const std::vector<unsigned char>& digest) const;

    Kind m_kind = Kind::Invalid;
    std::vector<unsigned char> m_digest;
};

struct ProvisioningTrust_t {
    // PEM file of CA certificates trusted beside the system store; empty
    // for none.
    utf_string caFile;
    // The pin (a CaThumbprintPin text) that every certificate the server
    // presents must carry; empty for no pin.
    utf_string caThumbprint;
    // Admits a server that nothing else trusts (allowUnverifiedProvisioningServer).
    bool allowUnverified = false;
};

// The settings, the accepted fingerprints (memory only, never stored) and
// the last refusal. Any thread.
class ProvisioningTrustState {
public:
    void SetTrust(const ProvisioningTrust_t& trust);
    ProvisioningTrust_t GetTrust() const;

    // Fingerprints are SHA-256 in hexadecimal; the case does not count.
    void TrustFingerprint(const utf_string& fingerprint);
    bool IsFingerprintTrusted(const utf_string& fingerprint) const;

    // The text of the last refusal; empty when none was recorded since the
    // last clearing.
    utf_string GetRefusal() const;
    void SetRefusal(const utf_string& text);
    void ClearRefusal();

private:
    mutable std::mutex m_lock;
    ProvisioningTrust_t m_trust;
    std::set<utf_string> m_fingerprints;
    utf_string m_refusal;
};

// The verdict of one TLS handshake. Made for one connection, before its
// handshake, from the holder's settings at that time; used on the
// connection's I/O thread. The holder must outlive it.
class ProvisioningTrustVerdict {
public:
    enum class Outcome {
        Pending,             // no decision at the server's certificate yet
        Trusted,             // the pin, OpenSSL or an accepted fingerprint
        AdmittedUnverified,  // only allow-unverified let the server in
        Refused,
    };

    explicit ProvisioningTrustVerdict(ProvisioningTrustState& state);

    // Adds the CA file to the context's trust unless a pin decides. A file
    // that cannot be loaded is recorded as the refusal and thrown as
    // std::runtime_error "cannot load provisioning CA file [" path "]: "
    // OpenSSL's text: the connection is not made. A pin that is neither
    // form is refused the same way.
    void PrepareContext(boost::asio::ssl::context& context);

    // OpenSSL's verify callback for one certificate of the chain: true lets
    // the handshake go on. Certificates above the leaf are let through (their
    // failures count at the leaf) unless the pin decides.
    bool Verify(bool preverified, boost::asio::ssl::verify_context& context);

    Outcome GetOutcome() const { return m_outcome.load(); }

private:
    bool Decide(bool preverified, boost::asio::ssl::verify_context& context);

    bool DecidePinned(bool preverified, boost::asio::ssl::verify_context& context);

    ProvisioningTrustState& m_state;
    const ProvisioningTrust_t m_trust;
    const CaThumbprintPin m_pin;
    // Whether a callback of this handshake saw a failure, and OpenSSL's
    // text for the first one.
    bool m_failed = false;
    utf_string m_firstError;
    std::atomic<Outcome> m_outcome{Outcome::Pending};
};

}  // namespace ProvisionClientLib
