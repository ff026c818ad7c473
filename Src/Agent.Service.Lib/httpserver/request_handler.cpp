#include "Agent.Service.Lib/httpserver/request_handler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <cctype>
#include <cstring>
#include <ios>
#include <sstream>
#include <vector>

#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/service/SharedSecretAuthenticator.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/security/hash.h"
#include "core/text/codecs.h"

namespace http {
namespace server3 {

namespace {

const char kEndpointPath[] = "/zorvik/agent/v1";
const char kProtocolVersion[] = "2.0";
// The shared-secret mode's server challenge length.
constexpr std::size_t kServerChallengeLength = 31;

const char* const kJsonContentTypes[] = {"application/json",
                                         "application/x-json",
                                         "text/json",
                                         "text/x-json",
                                         "text/javascript",
                                         "text/x-javascript",
                                         "application/javascript",
                                         "application/x-javascript"};

bool is_json_content_type(const utf_string& value) {
    for (const char* type : kJsonContentTypes) {
        if (value == type) return true;
    }
    return false;
}

utf_string without_spaces(utf_string text) {
    boost::algorithm::erase_all(text, " ");
    return text;
}

// The decoder counts every "=" wherever it stands and drops that many bytes
// from the end, so "=" is accepted only as the padding that completes the
// last group of four: one or two, nothing but white space after them.
bool has_valid_base64_padding(const utf_string& text) {
    std::size_t characters = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) continue;
        if (c == '=') {
            ++padding;
        } else if (padding != 0) {
            return false;
        } else {
            ++characters;
        }
    }
    if (padding == 0) return true;
    return padding <= 2 && characters % 4 == 4 - padding;
}

void finish_json_reply(reply& rep, const zv::rjson& object) {
    rep.content = object.write();
    rep.headers = {{"Content-Length", std::to_string(rep.content.size())},
                   {"Content-Type", "application/json"}};
    rep.status = 200;
}

}  // namespace

request_handler::request_handler(const utf_string& doc_root)
    : request_handler(doc_root, make_agent_handler_state()) {}

request_handler::request_handler(const utf_string& doc_root,
                                 std::shared_ptr<handler_agent_state> state)
    : m_docRoot(doc_root), m_state(std::move(state)) {}

void request_handler::handle_request(const request& req, reply& rep, connection_auth& auth) {
    se_exception_initializer guard;
    try {
        utf_string path;
        if (!decode_url(req.uri, path)) {
            YW_LOG_ERROR << "failed to decode request path [" << req.uri << "]";
            rep = reply::stock_reply(400);
            return;
        }
        if (!boost::algorithm::iequals(path, kEndpointPath)) {
            YW_LOG_ERROR << "unknown URL [" << path << "]";
            rep = reply::stock_reply(400);
            return;
        }
        rep.status = 200;
        if (!boost::algorithm::iequals(req.method, "PUT")) {
            YW_LOG_ERROR << "invalid method [" << req.method << "]";
            rep = reply::stock_reply(400);
            return;
        }
        utf_string contentType;
        for (const header& entry : req.headers) {
            if (boost::algorithm::iequals(entry.name, "Content-Type")) {
                contentType = entry.value;
                break;
            }
        }
        if (!is_json_content_type(contentType)) {
            YW_LOG_ERROR << "invalid content type [" << contentType << "], method [" << req.method
                         << "]";
            rep = reply::stock_reply(400);
            return;
        }
        // The body is read as text: up to its first NUL byte.
        const zv::rjson document = zv::rjson::parse(utf_string(req.body.c_str()));
        if (!document.is_object()) {
            YW_LOG_ERROR << "invalid request content: not a JSON object, method [" << req.method
                         << "], content length [" << req.body.size() << "]";
            rep = reply::stock_reply(400);
            return;
        }
        const utf_string version = get_string_member(document, "ver");
        if (version != kProtocolVersion) {
            YW_LOG_WARN << "Incompatible version [" << version << ", expected [" << kProtocolVersion
                        << "]";
            rep = reply::stock_reply(400);
            return;
        }

        request_context context{req, document, version, auth, 0, utf_string()};
        context.flag = decisive_flag(auth, context.remembered);
        const utf_string data = get_string_member(document, "data");
        const utf_string func = get_string_member(document, "func");

        if (boost::algorithm::iequals(func, "ping")) {
            ping(context, func, data, rep);
            return;
        }
        if (context.flag == 0) {
            YW_LOG_ERROR << "certificate authentication failed, dispatch function [" << func
                         << "], certVerifyFlag [" << context.flag << "], method [" << req.method
                         << "], content length [" << req.body.size() << "], JSON ver [" << version
                         << "]";
            rep = reply::stock_reply(401);
            return;
        }
        if (boost::algorithm::iequals(func, "exchange")) {
            exchange(context, func, data, rep);
            return;
        }
        YW_LOG_ERROR << "invalid dispatch function [" << func << "], certVerifyFlag ["
                     << context.flag << "], method[" << req.method << "], content length["
                     << req.body.size() << "], JSON ver [" << version << "]";
        rep = reply::stock_reply(400);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_ERROR << "exception. Error code: 0x" << std::hex << guard.GetErrorCode(0) << std::dec
                     << " - " << guard.GetErrorText();
        rep = reply::stock_reply(400);
    }
}

std::int32_t request_handler::decisive_flag(const connection_auth& auth,
                                            utf_string& remembered) const {
    if (auth.secure) {
        // HTTPS: this connection's own peer certificate decided.
        remembered = auth.peer_thumbprint;
        return auth.cert_verify_flag;
    }
    // Plain HTTP has no certificate: only a shared-secret ping from this
    // source address opens it (flag 2).
    const auto state = m_state->GetAmsCertificateThumbprint();
    remembered = state.second;
    return state.first == 2 && !auth.remote_address.empty() &&
                   m_state->GetPlainHttpAddress() == auth.remote_address
               ? 2
               : 0;
}

bool request_handler::authenticated(const connection_auth& auth) const {
    utf_string remembered;
    return decisive_flag(auth, remembered) != 0;
}

void request_handler::ping(request_context& context, const utf_string& func, const utf_string& data,
                           reply& rep) {
    const request& req = context.req;
    const bool sharedSecretMode = context.flag != 1;
    ywCore::securestring secret;
    utf_string clientChallenge;
    utf_string clientThumbprint;
    if (sharedSecretMode) {
        bool passed = false;
        if (m_state->HasSharedSecret()) {
            secret = m_state->GetSharedSecret();
            clientChallenge = get_string_member(context.document, "ss_cc");
            clientThumbprint = without_spaces(get_string_member(context.document, "ss_cert"));
            const utf_string presented = get_string_member(context.document, "ss_hash");
            const utf_string expected =
                compute_hash(utf_string(), clientChallenge, clientThumbprint, data, secret);
            passed = ywAsyncRpcCommon::SharedSecretAuthenticator::HashCompare(expected, presented);
        }
        if (!passed) {
            YW_LOG_ERROR << "shared secret authentication failed, dispatch function [" << func
                         << "], certVerifyFlag [" << context.flag << "], method [" << req.method
                         << "], content length[" << req.body.size() << "], JSON ver ["
                         << context.version << "]";
            rep = reply::stock_reply(401);
            return;
        }
        if (!boost::algorithm::iequals(clientThumbprint, without_spaces(context.remembered))) {
            YW_LOG_ERROR << "Man in the middle replay attack has been detected. ZUR certificate ["
                         << clientThumbprint << "], remote certificate [" << context.remembered
                         << "]";
            rep = reply::stock_reply(401);
            return;
        }
    }

    const utf_string pingText = m_state->GetPingResponse().write();
    YW_LOG_INFO << "function [" << func << "], ping value [" << pingText << "], method ["
                << req.method << "], JSON ver [" << context.version << "]";
    zv::rjson answer = zv::rjson::object();
    answer.add("ver", context.version);
    answer.add("data", pingText);
    if (sharedSecretMode) {
        m_state->SetThumbprintTrusted(clientThumbprint);
        if (context.auth.secure) {
            // Opens exchanges on this connection only.
            context.auth.cert_verify_flag = 2;
        } else if (m_state->SetAmsCertificateThumbprint(2, context.remembered)) {
            m_state->SetPlainHttpAddress(context.auth.remote_address);
        }
        ywCore::securestring challengeSecret =
            ywAsyncRpcCommon::SharedSecretAuthenticator::GenerateSecret(kServerChallengeLength);
        const utf_string challenge = challengeSecret.c_str();
        const utf_string agentThumbprint = m_state->GetAgentCertificateThumbprint();
        answer.add("ss_sc", challenge);
        answer.add("ss_cert", agentThumbprint);
        answer.add("ss_hash",
                   compute_hash(challenge, clientChallenge, agentThumbprint, pingText, secret));
    }
    finish_json_reply(rep, answer);
}

void request_handler::exchange(request_context& context, const utf_string& func,
                               const utf_string& data, reply& rep) {
    const request& req = context.req;
    const utf_string deviceId = get_string_member(context.document, "id");
    const utf_string manifest = get_string_member(context.document, "manifest");
    // The synchronous processor also serves the plug-ins' endpoints: an HTTP
    // caller naming a plug-in device would take its queued messages and send
    // in its name. The queues look IDs up as C texts, so a zero character
    // after the suffix must not hide it.
    const utf_string queueId = deviceId.c_str();
    if (boost::algorithm::iends_with(queueId, ".YWWP")) {
        YW_LOG_ERROR << "exchange refused: device ID [" << queueId << "] is a plugin device";
        rep = reply::stock_reply(401);
        return;
    }
    if (!has_valid_base64_padding(data)) {
        throw w32_exception("invalid Base64 text in [data]", ZV_EINVAL);
    }
    const std::vector<unsigned char> input = ywCore::Base64Decode(data);

    ywAsyncRpcCommon::ExchangeBuffer_t response;
    ywAsyncRpcCommon::ServerExchangeData_t exchangeData(deviceId, manifest, &response.Get());
    if (!input.empty()) exchangeData.GetInputData().Write(0, input.data(), input.size());
    m_state->ProcessSyncCall(exchangeData);

    const ywAsyncRpcCommon::_EXCHANGE_BUFFER_V1& output = response.Get();
    const utf_string responseManifest =
        output.command != nullptr && output.commandSize != 0 ? response.GetCommand() : utf_string();
    const std::vector<unsigned char> responseData = output.data != nullptr && output.dataSize != 0
                                                        ? response.GetData()
                                                        : std::vector<unsigned char>();
    zv::rjson answer = zv::rjson::object();
    answer.add("manifest", responseManifest);
    answer.add("ver", kProtocolVersion);
    answer.add("data", ywCore::Base64Encode(responseData, true));
    finish_json_reply(rep, answer);
    YW_LOG_VERBOSE << "function [" << func << "], respond content lengths [" << rep.content.size()
                   << "], data length [" << responseData.size() << "], method [" << req.method
                   << "], JSON ver [" << context.version << "]";
}

bool request_handler::decode_url(const utf_string& in, utf_string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            if (i + 2 >= in.size()) return false;
            // Read as a formatted hexadecimal extraction does: leading hex
            // digits, failing only when there are none ("%4G" is byte 4).
            std::istringstream digits(in.substr(i + 1, 2));
            int value = 0;
            if (!(digits >> std::hex >> value)) return false;
            out.push_back(static_cast<char>(value & 0xFF));
            i += 2;
        } else if (in[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(in[i]);
        }
    }
    return true;
}

utf_string request_handler::get_string_member(const zv::rjson& object, const char* name) {
    if (!object.has(name)) return utf_string();
    return object.at(name).to_string();
}

utf_string request_handler::compute_hash(const utf_string& p1, const utf_string& p2,
                                         const utf_string& p3, const utf_string& p4,
                                         const ywCore::securestring& secret) {
    ywCore::securestring clear(secret);
    const char* secretText = clear.c_str();
    const utf_string::size_type secretLength = std::strlen(secretText);
    // One allocation of the final size: no partial copy of the secret is
    // left behind by a growing buffer.
    std::vector<unsigned char> input;
    input.reserve(p1.size() + p2.size() + p3.size() + p4.size() + secretLength);
    using ywAsyncRpcCommon::SharedSecretAuthenticator;
    SharedSecretAuthenticator::AppendBytes(input, p1);
    SharedSecretAuthenticator::AppendBytes(input, p2);
    SharedSecretAuthenticator::AppendBytes(input, p3);
    SharedSecretAuthenticator::AppendBytes(input, p4);
    input.insert(input.end(), secretText, secretText + secretLength);
    clear.wipe();
    std::vector<unsigned char> digest;
    try {
        auto hash = zv::crypt::ossl::Hash::sha256(
            ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider());
        hash->update(input.data(), input.size());
        digest = hash->get();
    } catch (...) {
        OPENSSL_cleanse(input.data(), input.size());
        throw;
    }
    OPENSSL_cleanse(input.data(), input.size());
    return ywCore::Base64Encode(digest, false);
}

utf_string censor_secrets(const utf_string& text) {
    static const utf_string kKey = "\"ss_hash\"";
    static const utf_string kCensored = "*censored*";
    utf_string result;
    std::size_t from = 0;
    for (std::size_t key = text.find(kKey); key != utf_string::npos; key = text.find(kKey, from)) {
        std::size_t pos = key + kKey.size();
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) ++pos;
        if (pos >= text.size() || text[pos] != ':') {
            result.append(text, from, pos - from);
            from = pos;
            continue;
        }
        ++pos;
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) ++pos;
        if (pos >= text.size() || text[pos] != '"') {
            result.append(text, from, pos - from);
            from = pos;
            continue;
        }
        // Keep everything up to the opening quote, drop the string's text.
        result.append(text, from, pos + 1 - from);
        result += kCensored;
        std::size_t end = pos + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        from = std::min(end, text.size());
    }
    result.append(text, from, utf_string::npos);
    return result;
}

}  // namespace server3
}  // namespace http
