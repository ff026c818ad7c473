// The local HTTP server's endpoint: refusals, the ping with its shared-secret
// hash (checked against python3's SHA-256), the exchange, and the
// authentication state of connections.
#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/httpserver/request_handler.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "agent_test_support.h"
#include "core/text/codecs.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "zip/tests/outside_tools.h"

namespace {

using http::server3::connection_auth;
using http::server3::reply;
using http::server3::request;
using http::server3::request_handler;
using ywAsyncRpcCommon::byte_vector_t;

const char kSecret[] = "s3cret-of-the-agent";
const char kAgentThumbprint[] = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";

// The agent state as the handler sees it, recorded.
class FakeAgentState : public http::server3::handler_agent_state {
public:
    std::pair<std::int32_t, utf_string> GetAmsCertificateThumbprint() const override {
        std::lock_guard<std::mutex> hold(lock);
        return {flag, remembered};
    }
    bool SetAmsCertificateThumbprint(std::int32_t value, const utf_string& thumbprint) override {
        std::lock_guard<std::mutex> hold(lock);
        ++processWideWrites;
        if (!boost::algorithm::iequals(thumbprint, remembered)) return false;
        flag = value;
        return true;
    }
    utf_string GetPlainHttpAddress() const override {
        std::lock_guard<std::mutex> hold(lock);
        return plainAddress;
    }
    void SetPlainHttpAddress(const utf_string& address) override {
        std::lock_guard<std::mutex> hold(lock);
        plainAddress = address;
    }
    bool HasSharedSecret() const override { return !secret.empty(); }
    ywCore::securestring GetSharedSecret() const override {
        return ywCore::securestring(secret.c_str());
    }
    void SetThumbprintTrusted(const utf_string& thumbprint) override {
        std::lock_guard<std::mutex> hold(lock);
        trusted.push_back(thumbprint);
    }
    utf_string GetAgentCertificateThumbprint() const override { return kAgentThumbprint; }
    zv::rjson GetPingResponse() const override {
        return TaskExecuter::BuildPingResponse("4.5.6.7", 1, "agent-1.YWA");
    }
    void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t& data) override {
        calls.push_back({data.GetDeviceId(), data.GetInputManifest(), data.InData()});
        if (!outManifest.empty()) data.SetOutputManifest(outManifest);
        if (!outData.empty()) data.SetOutputData(outData.data(), outData.size());
    }

    struct Call {
        std::string id;
        std::string manifest;
        byte_vector_t input;
    };

    mutable std::mutex lock;
    std::int32_t flag = 0;
    std::string remembered;
    std::string plainAddress;
    std::string secret = kSecret;
    std::vector<std::string> trusted;
    int processWideWrites = 0;
    std::vector<Call> calls;
    std::string outManifest;
    byte_vector_t outData;
};

request Put(const std::string& body, const std::string& uri = "/zorvik/agent/v1",
            const std::string& method = "PUT", const char* contentType = "application/json") {
    request r;
    r.method = method;
    r.uri = uri;
    r.version_major = 1;
    r.version_minor = 1;
    if (contentType != nullptr) r.headers.push_back({"Content-Type", contentType});
    r.body = body;
    return r;
}

connection_auth Https(std::int32_t flag, const std::string& peer = "") {
    connection_auth auth;
    auth.secure = true;
    auth.remote_address = "127.0.0.1";
    auth.cert_verify_flag = flag;
    auth.peer_thumbprint = peer;
    return auth;
}

connection_auth PlainHttp(const std::string& address) {
    connection_auth auth;
    auth.remote_address = address;
    return auth;
}

std::string ExchangeRequest(const std::string& id, const std::string& data,
                            const std::string& manifest = "") {
    return zv::rjson::object()
        .add("ver", "2.0")
        .add("func", "exchange")
        .add("id", id)
        .add("manifest", manifest)
        .add("data", data)
        .write();
}

const char kSharedSecretScript[] = R"(
import base64, hashlib, json, sys
a = json.load(open(sys.argv[1]))
def digest(*parts):
    return base64.b64encode(hashlib.sha256("".join(parts).encode()).digest()).decode()
if a["mode"] == "sign":
    print(digest("", a["cc"], a["cert"].replace(" ", ""), a["data"], a["secret"]), end="")
else:
    r = json.loads(a["reply"])
    ok = r["ss_hash"] == digest(r["ss_sc"], a["cc"], r["ss_cert"], r["data"], a["secret"])
    print("ok" if ok else "mismatch", end="")
)";

// python3's answer for the script above, given its input document.
std::string Python(const zv::rjson& input) {
    zvtest::TempFolder folder("zv-http-handler");
    zvtest::WriteFile(folder.str("input.json"), input.write());
    const auto run = ziptest::RunPython(kSharedSecretScript, {folder.str("input.json")});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return run.output;
}

// The "ss_hash" a server with this secret sends.
std::string ClientHash(const std::string& cc, const std::string& cert, const std::string& data,
                       const std::string& secret = kSecret) {
    return Python(zv::rjson::object()
                      .add("mode", "sign")
                      .add("cc", cc)
                      .add("cert", cert)
                      .add("data", data)
                      .add("secret", secret));
}

std::string Ping(const std::string& cc = "", const std::string& cert = "",
                 const std::string& hash = "", const std::string& data = "ping-data") {
    return zv::rjson::object()
        .add("ver", "2.0")
        .add("func", "Ping")
        .add("data", data)
        .add("ss_cc", cc)
        .add("ss_cert", cert)
        .add("ss_hash", hash)
        .write();
}

// A shared-secret ping whose hash is right for the certificate named.
std::string SignedPing(const std::string& cert, const std::string& cc = "client-challenge") {
    return Ping(cc, cert, ClientHash(cc, cert, "ping-data"));
}

std::string Wire(reply r) {
    r.serialize(1, 1);
    return r.wire_text;
}

class HttpRequestHandlerTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        ZIPTEST_REQUIRE_TOOL("python3");
    }

    reply Handle(const request& r, connection_auth& auth) {
        reply answer;
        handler.handle_request(r, answer, auth);
        return answer;
    }
    reply Handle(const request& r, connection_auth&& auth) { return Handle(r, auth); }

    std::shared_ptr<FakeAgentState> state = std::make_shared<FakeAgentState>();
    request_handler handler{".", state};
};

TEST_F(HttpRequestHandlerTest, RefusalsAreStockRepliesWithTheirLogLine) {
    const std::string ping1 = R"({"ver":"2.0","func":"ping"})";
    const std::string kBadPadding =
        "exception. Error code: 0x16 - w32_exception caught: Error [0x16], [invalid Base64 text "
        "in [data]]";
    const struct {
        const char* name;
        request req;
        std::int32_t flag;
        int status;
        std::uint64_t level;
        std::string line;
    } cases[] = {
        {"trailing slash", Put(ping1, "/zorvik/agent/v1/"), 1, 400, ywCore::logger::error,
         "unknown URL [/zorvik/agent/v1/]"},
        {"query part", Put(ping1, "/zorvik/agent/v1?a=1"), 1, 400, ywCore::logger::error,
         "unknown URL [/zorvik/agent/v1?a=1]"},
        {"escape cut short", Put(ping1, "/zorvik/agent/v1%4"), 1, 400, ywCore::logger::error,
         "failed to decode request path [/zorvik/agent/v1%4]"},
        {"escape without hex digit", Put(ping1, "/zorvik%G1"), 1, 400, ywCore::logger::error,
         "failed to decode request path [/zorvik%G1]"},
        {"second escape digit not hex", Put(ping1, "/zorvik%4G"), 1, 400, ywCore::logger::error,
         "unknown URL [/zorvik?]"},
        {"GET", Put(ping1, "/zorvik/agent/v1", "GET"), 1, 400, ywCore::logger::error,
         "invalid method [GET]"},
        {"content type parameters",
         Put(ping1, "/zorvik/agent/v1", "PUT", "application/json; charset=utf-8"), 1, 400,
         ywCore::logger::error,
         "invalid content type [application/json; charset=utf-8], method [PUT]"},
        {"content type case", Put(ping1, "/zorvik/agent/v1", "PUT", "Application/JSON"), 1, 400,
         ywCore::logger::error, "invalid content type [Application/JSON], method [PUT]"},
        {"no content type", Put(ping1, "/zorvik/agent/v1", "PUT", nullptr), 1, 400,
         ywCore::logger::error, "invalid content type [], method [PUT]"},
        {"array body", Put("[1]"), 1, 400, ywCore::logger::error,
         "invalid request content: not a JSON object, method [PUT], content length [3]"},
        {"empty body", Put(""), 1, 400, ywCore::logger::error,
         "exception. Error code: 0x9 - std::exception caught: Description: [The document is "
         "empty.]"},
        {"no ver", Put(R"({"func":"ping"})"), 1, 400, ywCore::logger::warning,
         "Incompatible version [, expected [2.0]"},
        {"ver 2.00", Put(R"({"ver":"2.00","func":"ping"})"), 1, 400, ywCore::logger::warning,
         "Incompatible version [2.00, expected [2.0]"},
        {"ver of another type", Put(R"({"ver":2,"func":"ping"})"), 1, 400, ywCore::logger::error,
         "exception. Error code: 0x9 - std::exception caught: Description: [JSON value is not a "
         "string.  Cannot convert it to a string.]"},
        {"exchange with flag 0", Put(ExchangeRequest("S.ZUR", "")), 0, 401, ywCore::logger::error,
         "certificate authentication failed, dispatch function [exchange], certVerifyFlag [0], "
         "method [PUT], content length [68], JSON ver [2.0]"},
        {"unknown function", Put(R"({"ver":"2.0","func":"pong"})"), 2, 400, ywCore::logger::error,
         "invalid dispatch function [pong], certVerifyFlag [2], method[PUT], content "
         "length[27], JSON ver [2.0]"},
        {"numeric id", Put(R"({"ver":"2.0","func":"exchange","id":7})"), 1, 400,
         ywCore::logger::error,
         "exception. Error code: 0x9 - std::exception caught: Description: [JSON value is not a "
         "string.  Cannot convert it to a string.]"},
        {"plug-in device", Put(ExchangeRequest("plugin-1.YWWP", "")), 1, 401, ywCore::logger::error,
         "exchange refused: device ID [plugin-1.YWWP] is a plugin device"},
        {"plug-in device, any case, any depth", Put(ExchangeRequest("x.y.ywwp", "")), 1, 401,
         ywCore::logger::error, "exchange refused: device ID [x.y.ywwp] is a plugin device"},
        {"padding doubled", Put(ExchangeRequest("S.ZUR", "====")), 1, 400, ywCore::logger::error,
         kBadPadding},
        {"padding inside", Put(ExchangeRequest("S.ZUR", "QQ==QQ==")), 1, 400, ywCore::logger::error,
         kBadPadding},
        {"padding before data", Put(ExchangeRequest("S.ZUR", "Q=QQ")), 1, 400,
         ywCore::logger::error, kBadPadding},
        {"character outside the alphabet", Put(ExchangeRequest("S.ZUR", "QQ*=")), 1, 400,
         ywCore::logger::error,
         "exception. Error code: 0x9 - std::exception caught: Description: [attempt to decode a "
         "value not in base64 char set]"},
        {"ping without the right hash", Put(Ping("cc", "", "d3Jvbmc=")), 0, 401,
         ywCore::logger::error,
         "shared secret authentication failed, dispatch function [Ping], certVerifyFlag [0], "
         "method [PUT], content length[93], JSON ver [2.0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        const reply answer = Handle(c.req, Https(c.flag));
        EXPECT_EQ(Wire(answer), Wire(reply::stock_reply(c.status)));
        const auto lines = zvtest::LinesContaining(c.line);
        if (lines.size() != 1u) {
            ADD_FAILURE() << "lines: " << ::testing::PrintToString(zvtest::LogTexts());
            continue;
        }
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_NE(lines[0].site.find("request_handler::"), std::string::npos) << lines[0].site;
    }
    EXPECT_TRUE(state->calls.empty());
    EXPECT_TRUE(state->trusted.empty());
}

// The queues look device IDs up as C texts: a zero character after the
// plug-in suffix must not hide it.
TEST_F(HttpRequestHandlerTest, PlugInDeviceIdFollowedByAZeroCharacterIsRefused) {
    const std::string id("plugin-1.YWWP\0.ZUR", 18);
    const reply answer = Handle(Put(ExchangeRequest(id, "")), Https(1));
    EXPECT_EQ(Wire(answer), Wire(reply::stock_reply(401)));
    EXPECT_TRUE(state->calls.empty());
    EXPECT_EQ(zvtest::LinesContaining("] is a plugin device").size(), 1u);
}

TEST_F(HttpRequestHandlerTest, TargetsMethodsAndDeviceIdsThatPass) {
    const std::string ping1 = R"({"ver":"2.0","func":"PING"})";
    const request accepted[] = {
        Put(ping1, "/ZORVIK/Agent/V1", "put"),
        Put(ping1, "%2fzorvik%2Fagent%2fv1"),
        Put(ping1, "/zorvik/agent/v1", "PUT", "text/x-javascript"),
        Put(ExchangeRequest("x.YWWP.ZUR", "")),
        Put(ExchangeRequest("S.ZUR", "QQ==")),
    };
    for (const auto& r : accepted) {
        SCOPED_TRACE(r.uri + " " + r.method + " " + r.body);
        EXPECT_EQ(Handle(r, Https(1)).status, 200);
    }
    ASSERT_EQ(state->calls.size(), 2u);
    EXPECT_EQ(state->calls[0].id, "x.YWWP.ZUR");
    EXPECT_EQ(state->calls[1].input, byte_vector_t({'A'}));
}

TEST(HttpRequestHandlerDecode, DecodeUrlReadsEscapesAsAHexExtractionDoes) {
    const struct {
        const char* in;
        bool ok;
        std::string out;
    } cases[] = {
        {"a+b", true, "a b"}, {"%2f%2F", true, "//"}, {"%41%42", true, "AB"}, {"%4G", true, "\x04"},
        {"%G1", false, ""},   {"%4", false, ""},      {"%", false, ""},       {"", true, ""},
    };
    for (const auto& c : cases) {
        std::string out = "old";
        EXPECT_EQ(request_handler::decode_url(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST_F(HttpRequestHandlerTest, PingWithTheCaCertificateAnswersVerAndDataOnly) {
    const reply answer = Handle(Put(Ping()), Https(1, "CA"));
    ASSERT_EQ(answer.status, 200);
    const std::string pingText =
        TaskExecuter::BuildPingResponse("4.5.6.7", 1, "agent-1.YWA").write();
    EXPECT_EQ(answer.content, zv::rjson::object().add("ver", "2.0").add("data", pingText).write());
    ASSERT_EQ(answer.headers.size(), 2u);
    EXPECT_EQ(answer.headers[0].name, "Content-Length");
    EXPECT_EQ(answer.headers[0].value, std::to_string(answer.content.size()));
    EXPECT_EQ(answer.headers[1].name, "Content-Type");
    EXPECT_EQ(answer.headers[1].value, "application/json");
    EXPECT_TRUE(zvtest::AnyLogContains("function [Ping], ping value [" + pingText +
                                       "], method [PUT], JSON ver [2.0]"));
    EXPECT_TRUE(state->trusted.empty());
}

TEST_F(HttpRequestHandlerTest, SharedSecretPingOverPlainHttpIsSignedForTheServer) {
    const reply answer = Handle(Put(SignedPing("")), PlainHttp("127.0.0.1"));
    ASSERT_EQ(answer.status, 200) << zvtest::LogTexts().back();
    const auto body = zv::rjson::parse(answer.content);
    EXPECT_EQ(body.at("ss_cert").to_string(), kAgentThumbprint);
    EXPECT_EQ(body.at("ss_sc").to_string().size(), 31u);
    EXPECT_EQ(Python(zv::rjson::object()
                         .add("mode", "verify")
                         .add("reply", answer.content)
                         .add("cc", "client-challenge")
                         .add("secret", kSecret)),
              "ok");
    // Members in their order.
    EXPECT_EQ(answer.content.find(R"({"ver":"2.0","data":")"), 0u);
    EXPECT_LT(answer.content.find(R"("ss_sc":)"), answer.content.find(R"("ss_cert":)"));
    EXPECT_LT(answer.content.find(R"("ss_cert":)"), answer.content.find(R"("ss_hash":)"));
}

TEST_F(HttpRequestHandlerTest, SharedSecretPingRefusals) {
    // No secret configured: even a hash made with some secret fails.
    state->secret.clear();
    EXPECT_EQ(Handle(Put(SignedPing("")), PlainHttp("127.0.0.1")).status, 401);
    state->secret = kSecret;
    // A hash made with another secret.
    EXPECT_EQ(Handle(Put(Ping("cc", "", ClientHash("cc", "", "ping-data", "other"))),
                     PlainHttp("127.0.0.1"))
                  .status,
              401);
    EXPECT_EQ(zvtest::LinesContaining("shared secret authentication failed").size(), 2u);
    // Plain HTTP remembers no certificate: a named one is a replay.
    EXPECT_EQ(Handle(Put(SignedPing("C1")), PlainHttp("127.0.0.1")).status, 401);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Man in the middle replay attack has been detected. ZUR certificate [C1], remote "
        "certificate []"));
    EXPECT_TRUE(state->trusted.empty());
    EXPECT_EQ(state->flag, 0);
    EXPECT_TRUE(state->plainAddress.empty());
}

TEST_F(HttpRequestHandlerTest, HttpsSharedSecretPingOpensOnlyItsOwnConnection) {
    // Another handshake wrote the process-wide pair last; it decides nothing.
    state->remembered = "B0B0";
    connection_auth first = Https(0, "C1C1");
    connection_auth second = Https(0, "B0B0");

    // The thumbprint with blanks and in small letters hashes as without.
    ASSERT_EQ(Handle(Put(SignedPing("c1 c1")), first).status, 200);
    EXPECT_EQ(first.cert_verify_flag, 2);
    EXPECT_EQ(state->trusted, std::vector<std::string>{"c1c1"});
    EXPECT_EQ(state->processWideWrites, 0);
    EXPECT_EQ(second.cert_verify_flag, 0);

    EXPECT_EQ(Handle(Put(ExchangeRequest("S.ZUR", "")), first).status, 200);
    EXPECT_EQ(Handle(Put(ExchangeRequest("S.ZUR", "")), second).status, 401);
    EXPECT_EQ(Handle(Put(ExchangeRequest("S.ZUR", "")), Https(0, "C1C1")).status, 401);

    // The replay check compares with this connection's certificate.
    EXPECT_EQ(Handle(Put(SignedPing("B0B0")), Https(0, "C1C1")).status, 401);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Man in the middle replay attack has been detected. ZUR certificate [B0B0], remote "
        "certificate [C1C1]"));
}

TEST_F(HttpRequestHandlerTest, PlainHttpPingOpensExchangesForItsSourceAddressOnly) {
    EXPECT_EQ(Handle(Put(ExchangeRequest("S.ZUR", "")), PlainHttp("127.0.0.1")).status, 401);
    ASSERT_EQ(Handle(Put(SignedPing("")), PlainHttp("127.0.0.1")).status, 200);
    EXPECT_EQ(state->flag, 2);
    EXPECT_EQ(state->plainAddress, "127.0.0.1");
    EXPECT_EQ(state->trusted, std::vector<std::string>{""});

    // A new connection from the same host rides on it; another host does not.
    EXPECT_EQ(Handle(Put(ExchangeRequest("S.ZUR", "")), PlainHttp("127.0.0.1")).status, 200);
    EXPECT_EQ(Handle(Put(ExchangeRequest("S.ZUR", "")), PlainHttp("::1")).status, 401);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "certificate authentication failed, dispatch function [exchange], certVerifyFlag [0]"));
    EXPECT_EQ(state->calls.size(), 1u);
}

// What the connection asks before it reads a body: it must say yes exactly
// where an exchange would pass.
TEST_F(HttpRequestHandlerTest, OnlySourcesWhoseExchangesPassCountAsAuthenticated) {
    const struct {
        const char* name;
        std::int32_t processFlag;
        const char* plainAddress;
        connection_auth auth;
        bool authenticated;
    } rows[] = {
        {"plain HTTP before any ping", 0, "", PlainHttp("127.0.0.1"), false},
        {"plain HTTP from the ping's address", 2, "127.0.0.1", PlainHttp("127.0.0.1"), true},
        {"plain HTTP from another address", 2, "127.0.0.1", PlainHttp("::1"), false},
        {"HTTPS admitted untrusted", 2, "127.0.0.1", Https(0, "C1C1"), false},
        {"HTTPS with the pinned CA", 0, "", Https(1, "CA"), true},
        {"HTTPS with a trusted thumbprint", 0, "", Https(2, "C1C1"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        state->flag = row.processFlag;
        state->plainAddress = row.plainAddress;
        connection_auth auth = row.auth;
        EXPECT_EQ(row.authenticated, handler.authenticated(auth));
        EXPECT_EQ(row.authenticated ? 200 : 401,
                  Handle(Put(ExchangeRequest("S.ZUR", "")), auth).status);
    }
}

TEST_F(HttpRequestHandlerTest, ExchangeCarriesBase64BothWays) {
    // Request data as a server wraps it: a line feed after 72 characters.
    byte_vector_t sent(200);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i * 7);
    const std::string wrapped = ywCore::Base64Encode(sent, true);
    ASSERT_NE(wrapped.find('\n'), std::string::npos);
    state->outManifest = "<rpc><ver>1.0</ver></rpc>";
    state->outData.assign(100, 0);
    for (std::size_t i = 0; i < state->outData.size(); ++i) state->outData[i] = 255 - i;

    const reply answer = Handle(Put(ExchangeRequest("S.ZUR", wrapped, "<rpc/>")), Https(2, "C1"));
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(state->calls.size(), 1u);
    EXPECT_EQ(state->calls[0].id, "S.ZUR");
    EXPECT_EQ(state->calls[0].manifest, "<rpc/>");
    EXPECT_EQ(state->calls[0].input, sent);

    const std::string prefix = R"({"manifest":"<rpc><ver>1.0</ver></rpc>","ver":"2.0","data":")";
    EXPECT_EQ(answer.content.substr(0, prefix.size()), prefix);
    const std::string data = zv::rjson::parse(answer.content).at("data").to_string();
    EXPECT_EQ(data.find('\n'), 72u);
    EXPECT_EQ(ywCore::Base64Decode(data), state->outData);
    EXPECT_TRUE(zvtest::AnyLogContains("function [exchange], respond content lengths [" +
                                       std::to_string(answer.content.size()) +
                                       "], data length [100], method [PUT], JSON ver [2.0]"));

    // Nothing to answer: both texts empty.
    state->outManifest.clear();
    state->outData.clear();
    const reply idle = Handle(Put(ExchangeRequest("S.ZUR", "")), Https(1));
    EXPECT_EQ(idle.content, R"({"manifest":"","ver":"2.0","data":""})");
    EXPECT_TRUE(state->calls.back().input.empty());
}

TEST_F(HttpRequestHandlerTest, NoLogLineShowsADigest) {
    const std::string cc = "client-challenge";
    const std::string hash = ClientHash(cc, "", "ping-data");
    const reply answer = Handle(Put(Ping(cc, "", hash)), PlainHttp("127.0.0.1"));
    ASSERT_EQ(answer.status, 200);
    const std::string replyHash = zv::rjson::parse(answer.content).at("ss_hash").to_string();
    for (const auto& line : zvtest::LogTexts(zvtest::Part::Full)) {
        EXPECT_EQ(line.find(hash), std::string::npos) << line;
        EXPECT_EQ(line.find(replyHash), std::string::npos) << line;
    }
}

TEST(HttpLogCensor, EverySharedSecretDigestIsCensored) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"ss_hash":"abc=","x":1})", R"({"ss_hash":"*censored*","x":1})"},
        {R"({"ss_hash" : "a\"b\\","ss_hash":"2"})",
         R"({"ss_hash" : "*censored*","ss_hash":"*censored*"})"},
        {"HTTP/1.1 200 OK\r\n\r\n{\"ss_sc\":\"x\",\"ss_hash\":\"q/Z+\"}",
         "HTTP/1.1 200 OK\r\n\r\n{\"ss_sc\":\"x\",\"ss_hash\":\"*censored*\"}"},
        {R"({"ss_hash":null,"data":"ss_hash"})", R"({"ss_hash":null,"data":"ss_hash"})"},
        {R"({"ss_hash":"cut)", R"({"ss_hash":"*censored*)"},
        {"no digest here", "no digest here"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::server3::censor_secrets(c.in), c.out) << c.in;
}

// The endpoint over the agent's own state: its shared secret, trust list and
// synchronous server queue processor.
class HttpRequestHandlerAgentTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        ZIPTEST_REQUIRE_TOOL("python3");
        InstallCertificateServices();
        auto document = agenttest::Document(
            agenttest::Executer("<ExecutionMode>agent</ExecutionMode>") +
            "<certificate><SharedSecret>" + ywCore::securestring(kSecret).ToBase64() +
            "</SharedSecret></certificate>");
        TaskExecuter::instance()->ProcessConfigXml(document);
    }
    void TearDown() override {
        ProvisionClientLib::ProvisionTaskExecuter::instance()->Stop(0);
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
};

TEST_F(HttpRequestHandlerAgentTest, ExchangeAfterAPingTakesTheServersQueuedBytes) {
    request_handler handler(".");
    connection_auth auth = Https(0, "C1C1");
    reply answer;
    handler.handle_request(Put(ExchangeRequest("S.ZUR", "")), answer, auth);
    EXPECT_EQ(answer.status, 401);

    handler.handle_request(Put(SignedPing("C1C1")), answer, auth);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(auth.cert_verify_flag, 2);
    EXPECT_TRUE(TaskExecuter::instance()->IsThumbprintTrusted("C1C1"));

    byte_vector_t queued(100);
    for (std::size_t i = 0; i < queued.size(); ++i) queued[i] = static_cast<unsigned char>(3 * i);
    auto message = std::make_shared<ywAsyncRpcCommon::CMemoryData>("hundred");
    message->Write(0, queued.data(), queued.size());
    TaskExecuter::instance()->GetSyncServerQueueProcessor().Send("S.ZUR", message);

    handler.handle_request(Put(ExchangeRequest("S.ZUR", "")), answer, auth);
    ASSERT_EQ(answer.status, 200);
    const auto body = zv::rjson::parse(answer.content);
    // The queue's manifest of the message, as an RPC peer reads it.
    const std::string manifest = body.at("manifest").to_string();
    EXPECT_NE(manifest.find("<rpc>"), std::string::npos) << answer.content;
    EXPECT_NE(manifest.find("<i_fname>hundred</i_fname>"), std::string::npos) << answer.content;
    EXPECT_EQ(body.at("ver").to_string(), "2.0");
    EXPECT_EQ(ywCore::Base64Decode(body.at("data").to_string()), queued);
}

}  // namespace
