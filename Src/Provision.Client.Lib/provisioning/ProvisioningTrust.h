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
//     presents must carry it (the chain does not count);
//  2. OpenSSL's verdict over the system trust store, the CA file (loaded
//     into the context) and the server's name, which the connection asks
//     OpenSSL to check: true only when no callback of the handshake saw a
//     failure;
//  3. a leaf whose SHA-256 fingerprint was accepted;
//  4. allow-unverified: admitted, with a warning at each use;
//  5. otherwise refused, with a text that names the options to pass.
// Nothing is accepted blindly unless the operator chose it.
#include <atomic>
#include <mutex>
#include <set>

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

struct ProvisioningTrust_t {
    // PEM file of CA certificates trusted beside the system store; empty
    // for none.
    utf_string caFile;
    // SHA-1 thumbprint (hexadecimal, any case) that every certificate the
    // server presents must carry; empty for no pin.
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
    // OpenSSL's text: the connection is not made.
    void PrepareContext(boost::asio::ssl::context& context);

    // OpenSSL's verify callback for one certificate of the chain: true lets
    // the handshake go on. Certificates above the leaf are let through (their
    // failures count at the leaf) unless the pin decides.
    bool Verify(bool preverified, boost::asio::ssl::verify_context& context);

    Outcome GetOutcome() const { return m_outcome.load(); }

private:
    bool Decide(bool preverified, boost::asio::ssl::verify_context& context);

    ProvisioningTrustState& m_state;
    const ProvisioningTrust_t m_trust;
    // Whether a callback of this handshake saw a failure, and OpenSSL's
    // text for the first one.
    bool m_failed = false;
    utf_string m_firstError;
    std::atomic<Outcome> m_outcome{Outcome::Pending};
};

}  // namespace ProvisionClientLib
