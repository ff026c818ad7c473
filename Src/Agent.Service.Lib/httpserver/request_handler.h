#pragma once
// The local server's one endpoint: "PUT" on "/zorvik/agent/v1" with a JSON
// body, through which the management server pings the agent ("ping") or
// exchanges RPC data with it ("exchange"). The caller is authenticated by
// its TLS client certificate or by the shared secret's challenge and hash.
#include <cstdint>
#include <memory>
#include <utility>

#include "Agent.Service.Lib/httpserver/reply.h"
#include "Agent.Service.Lib/httpserver/request.h"
#include "core/base/types.h"
#include "core/security/securestring.h"
#include "core/text/rjson.h"

namespace ywAsyncRpcCommon {
class ServerManifestExchangeData_t;
}  // namespace ywAsyncRpcCommon

namespace http {
namespace server3 {

// The authentication state of one connection, owned by the connection and
// handed to every request it reads.
struct connection_auth {
    // Set by the connection when it starts: whether it is HTTPS, and the
    // peer's IP address as text (an IPv4-mapped address in its IPv4 form,
    // "127.0.0.1"; IPv6 without brackets, "::1").
    bool secure = false;
    utf_string remote_address;
    // HTTPS only: 0 (no verified certificate), 1 (the peer certificate is
    // the pinned CA) or 2 (its thumbprint is trusted through a shared-secret
    // ping), and that certificate's thumbprint without blanks. The
    // connection decides both from its own peer certificate after every
    // handshake; a passing shared-secret ping on this connection raises the
    // flag to 2. Plain HTTP leaves them unused: its state is process-wide,
    // bound to the source address of the ping that authenticated.
    std::int32_t cert_verify_flag = 0;
    utf_string peer_thumbprint;
};

// What the handler needs of the agent state; the agent's own
// (TaskExecuter) serves the server, tests give a fake.
class handler_agent_state {
public:
    virtual ~handler_agent_state() = default;
    // The process-wide flag and remembered server-certificate thumbprint.
    virtual std::pair<std::int32_t, utf_string> GetAmsCertificateThumbprint() const = 0;
    // Stores `flag` only when the remembered thumbprint is still
    // `thumbprint` (without regard to case).
    virtual bool SetAmsCertificateThumbprint(std::int32_t flag, const utf_string& thumbprint) = 0;
    // Plain HTTP: the source address of the last passing shared-secret
    // ping, empty before any; only exchanges from it pass.
    virtual utf_string GetPlainHttpAddress() const = 0;
    virtual void SetPlainHttpAddress(const utf_string& address) = 0;
    virtual bool HasSharedSecret() const = 0;
    virtual ywCore::securestring GetSharedSecret() const = 0;
    virtual void SetThumbprintTrusted(const utf_string& thumbprint) = 0;
    // Without blanks; empty when the agent certificate did not pass.
    virtual utf_string GetAgentCertificateThumbprint() const = 0;
    virtual zv::rjson GetPingResponse() const = 0;
    // Processes one exchange synchronously and fills its output.
    virtual void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t& data) = 0;
};

// The agent state of this process (TaskExecuter's singleton).
std::shared_ptr<handler_agent_state> make_agent_handler_state();

class request_handler {
public:
    // Serves the agent state of this process.
    explicit request_handler(const utf_string& doc_root);
    request_handler(const utf_string& doc_root, std::shared_ptr<handler_agent_state> state);
    request_handler(const request_handler&) = delete;
    request_handler& operator=(const request_handler&) = delete;

    // Fills `rep` completely: 200 with a JSON body, or the stock 400 or 401.
    // Never throws. `auth` is the connection's; a passing shared-secret ping
    // over HTTPS raises its flag.
    void handle_request(const request& req, reply& rep, connection_auth& auth);

    // Whether requests of this connection would pass authentication as the
    // head stands (the flag is not 0). Only such a source may send more
    // than a ping: without it the one request that can pass is the
    // shared-secret ping.
    bool authenticated(const connection_auth& auth) const;

    // Percent-decoding of a request target ("+" gives a space); false on an
    // escape cut short or one that does not start with a hexadecimal digit.
    static bool decode_url(const utf_string& in, utf_string& out);
    // The member's text, empty when missing or null; throws for other types.
    static utf_string get_string_member(const zv::rjson& object, const char* name);
    // Base64 (no line breaks) of the SHA-256 digest of p1 to p4 and the
    // secret's clear text, concatenated. The digest input is wiped.
    static utf_string compute_hash(const utf_string& p1, const utf_string& p2, const utf_string& p3,
                                   const utf_string& p4, const ywCore::securestring& secret);

    const utf_string& doc_root() const { return m_docRoot; }

private:
    // What the ping and the exchange share of one request.
    struct request_context {
        const request& req;
        const zv::rjson& document;
        const utf_string& version;
        connection_auth& auth;
        // The flag and the server-certificate thumbprint that decide.
        std::int32_t flag;
        utf_string remembered;
    };
    // The verification flag that decides for this connection, and the
    // server-certificate thumbprint that goes with it.
    std::int32_t decisive_flag(const connection_auth& auth, utf_string& remembered) const;
    void ping(request_context& context, const utf_string& func, const utf_string& data, reply& rep);
    void exchange(request_context& context, const utf_string& func, const utf_string& data,
                  reply& rep);

    utf_string m_docRoot;
    std::shared_ptr<handler_agent_state> m_state;
};

// A request or reply text fit for a log line: the value of every "ss_hash"
// member shown as "*censored*", so that a log reader cannot replay a ping.
utf_string censor_secrets(const utf_string& text);

}  // namespace server3
}  // namespace http
