// Bytes a client sends to the agent's local HTTP(S) server, read as its
// connection reads them: the head fed to the request parser byte by byte,
// the bytes after a complete head as the body, and the request handed to
// the request handler over an agent state of its own. The first byte sets
// the connection and the state: HTTPS or plain, the certificate verdict of
// an HTTPS connection, whether a shared secret is set and whether plain
// HTTP was opened for this address; the rest is what the client sent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Agent.Service.Lib/httpserver/reply.h"
#include "Agent.Service.Lib/httpserver/request.h"
#include "Agent.Service.Lib/httpserver/request_handler.h"
#include "Agent.Service.Lib/httpserver/request_parser.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "core/security/securestring.h"
#include "core/text/rjson.h"

namespace {

using http::server3::connection_auth;

// The agent state the handler asks; an exchange's manifest is read as the
// server queue processor reads it, and the answer echoes its data.
class FuzzAgentState : public http::server3::handler_agent_state {
public:
    FuzzAgentState(std::int32_t flag, bool secret, utf_string address)
        : m_flag(flag), m_secret(secret), m_address(std::move(address)) {}

    std::pair<std::int32_t, utf_string> GetAmsCertificateThumbprint() const override {
        return {m_flag, m_thumbprint};
    }
    bool SetAmsCertificateThumbprint(std::int32_t flag, const utf_string& thumbprint) override {
        m_flag = flag;
        m_thumbprint = thumbprint;
        return true;
    }
    utf_string GetPlainHttpAddress() const override { return m_address; }
    void SetPlainHttpAddress(const utf_string& address) override { m_address = address; }
    bool HasSharedSecret() const override { return m_secret; }
    ywCore::securestring GetSharedSecret() const override {
        return ywCore::securestring("fuzz-shared-secret");
    }
    void SetThumbprintTrusted(const utf_string&) override {}
    utf_string GetAgentCertificateThumbprint() const override {
        return "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
    }
    zv::rjson GetPingResponse() const override {
        return zv::rjson::object().add("ver", "1.0.0.0").add("deviceId", "F.YWA");
    }
    void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t& data) override {
        ywAsyncRpcCommon::QueueManifest_t manifest;
        manifest.FromXml(data.GetInputManifest());
        const auto& input = data.InData();
        data.SetOutput(manifest.ToXml(), input);
    }

private:
    std::int32_t m_flag;
    bool m_secret;
    utf_string m_address;
    utf_string m_thumbprint;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t setup = data[0];
    connection_auth auth;
    auth.secure = (setup & 1) != 0;
    auth.remote_address = "127.0.0.1";
    auth.cert_verify_flag = (setup >> 1) & 3;
    auth.peer_thumbprint =
        auth.cert_verify_flag != 0 ? "0123456789ABCDEF0123456789ABCDEF01234567" : "";
    const std::int32_t processFlag = (setup & 8) != 0 ? 2 : 0;
    const bool secret = (setup & 16) != 0;
    const utf_string plainAddress = (setup & 32) != 0 ? "127.0.0.1" : "";

    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    const std::size_t count = size - 1;
    http::server3::request_parser parser;
    http::server3::request req;
    std::size_t parsed = 0;
    auto result = http::server3::request_parser::indeterminate;
    while (parsed < count && result == http::server3::request_parser::indeterminate) {
        result = parser.consume(req, bytes[parsed++]);
    }
    // The connection logs what it refused, secrets censored.
    http::server3::censor_secrets(std::string(bytes, count));
    if (result != http::server3::request_parser::good) return 0;
    req.body.assign(bytes + parsed, count - parsed);

    http::server3::request_handler handler(
        "/", std::make_shared<FuzzAgentState>(processFlag, secret, plainAddress));
    http::server3::reply rep;
    handler.handle_request(req, rep, auth);
    rep.serialize(req.version_major, req.version_minor);
    return 0;
}
