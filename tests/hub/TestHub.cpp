#include "TestHub.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "AgentWebSocketMessages.pb.h"
#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "Provision.Client.Lib/tls/SslContext.h"
#include "core/threading/ResetEvents.h"

namespace zvtesthub {

const char* const kHubPaths[3] = {"zorvik/agentmanagement/msg", "zorvik/agentmanagement/files",
                                  "zorvik/agentmanagement/provision"};

namespace {

// A TLS shutdown waits for the peer's close_notify, which the library's own
// pending read takes first: the shutdown would only end at its time-out
// (5 s by default), and the close handler with it. A short time-out closes
// the socket soon after the close handshake, as a real server does.
struct HubConfig : websocketpp::config::asio_tls {
    typedef HubConfig type;
    struct transport_config : websocketpp::config::asio_tls::transport_config {
        static const long timeout_socket_shutdown = 100;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using Server = websocketpp::server<HubConfig>;
using Hdl = websocketpp::connection_hdl;
using SslContext_ptr = std::shared_ptr<boost::asio::ssl::context>;

constexpr char kCredentialsPath[] = "/zorvik/agentmanagement/api/ValidateCredentials";
// How long a direct call waits for the I/O thread to carry it out.
constexpr std::chrono::milliseconds kDirectCallDeadline{5000};
// How long Stop lets the clients answer the closes before it stops the
// I/O service; it stops it as soon as no connection is open.
constexpr std::chrono::milliseconds kStopCloseDeadline{2000};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string SerializedExchange(const std::string& deviceId, const std::string& manifest,
                               const std::string& data) {
    AgentWebSocketMessages::WebSocketMessage message;
    auto* exchange = message.mutable_exchange();
    exchange->set_device_id(deviceId);
    exchange->set_manifest(manifest);
    exchange->set_data(data);
    return message.SerializeAsString();
}

// What a queue processor answered to one call.
struct Answer {
    std::string manifest;
    std::string data;
    bool carries = false;
};

// The queue-mode worker of one connection: takes its calls in order and
// holds those that yield nothing.
struct Lane {
    std::mutex lock;
    std::deque<Call> calls;
    bool stop = false;
    // Set for a new call and for the stop.
    ywCore::autoresetevent wake;
    std::thread worker;
};

struct Connection {
    Hdl hdl;
    bool open = false;
    // Closed or failed.
    bool ended = false;
    std::shared_ptr<Lane> lane;
};

}  // namespace

Action Action::Reply(std::string manifest, std::string data) {
    Action action;
    action.kind = Kind::Reply;
    action.manifest = std::move(manifest);
    action.data = std::move(data);
    return action;
}
Action Action::Empty() {
    Action action;
    action.kind = Kind::ReplyEmpty;
    return action;
}
Action Action::Silence() {
    return Action();
}
Action Action::Late(std::chrono::milliseconds delay, std::string manifest, std::string data) {
    Action action = Reply(std::move(manifest), std::move(data));
    action.kind = Kind::ReplyLate;
    action.delay = delay;
    return action;
}
Action Action::EchoCall() {
    Action action;
    action.kind = Kind::Echo;
    return action;
}
Action Action::TextFrame(std::string text) {
    Action action;
    action.kind = Kind::Text;
    action.bytes = std::move(text);
    return action;
}
Action Action::RawFrame(std::string bytes) {
    Action action;
    action.kind = Kind::Raw;
    action.bytes = std::move(bytes);
    return action;
}
Action Action::CloseWith(std::uint16_t code, std::string reason) {
    Action action;
    action.kind = Kind::Close;
    action.closeCode = code;
    action.closeReason = std::move(reason);
    return action;
}

std::string Handshake::Header(const std::string& name) const {
    const std::string wanted = Lower(name);
    for (const auto& header : headers) {
        if (Lower(header.first) == wanted) return header.second;
    }
    return std::string();
}

std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    return hex;
}

std::string FromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd length of hex text");
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument(std::string("not a hex digit: ") + c);
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    }
    return bytes;
}

struct TestHub::Impl {
    explicit Impl(HubOptions opts)
        : options(std::move(opts)), serverId(options.serverId), holdTime(options.holdTime) {}

    // ---- set-up ----

    SslContext_ptr MakeContext() {
        std::string protocol = options.protocol;
        std::string ciphers = options.cipherList;
        if (options.versions == TlsVersions::Tls11Only) {
            protocol = "tls10";
            ciphers = "DEFAULT:@SECLEVEL=0";
        }
        SslContext_ptr context = ProvisionClientLib::MakeServerSslContext(protocol, ciphers);
        SSL_CTX* native = context->native_handle();
        if (options.versions == TlsVersions::Tls11Only) {
            SSL_CTX_set_min_proto_version(native, TLS1_1_VERSION);
            SSL_CTX_set_max_proto_version(native, TLS1_1_VERSION);
        } else if (options.versions == TlsVersions::Tls13Only) {
            SSL_CTX_clear_options(native, SSL_OP_NO_TLSv1_3);
            SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
            SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
        }
        context->use_certificate_chain_file(options.certificateChainFile);
        context->use_private_key_file(options.privateKeyFile, boost::asio::ssl::context::pem);
        context->load_verify_file(options.clientCaFile);
        if (!options.requireClientCertificate) {
            context->set_verify_mode(boost::asio::ssl::verify_peer);
        }
        return context;
    }

    void Install() {
        server.clear_access_channels(websocketpp::log::alevel::all);
        server.clear_error_channels(websocketpp::log::elevel::all);
        server.init_asio();
        server.set_reuse_addr(true);
        server.set_tls_init_handler([this](Hdl) { return tls; });
        // Small frames go out at once, as a server's would: without it,
        // a frame written right after another waits for the peer's delayed
        // acknowledgement.
        server.set_tcp_post_init_handler([this](Hdl hdl) {
            boost::system::error_code ec;
            server.get_con_from_hdl(hdl)->get_raw_socket().set_option(
                boost::asio::ip::tcp::no_delay(true), ec);
        });
        server.set_validate_handler([this](Hdl hdl) { return OnValidate(hdl); });
        server.set_http_handler([this](Hdl hdl) { OnHttp(hdl); });
        server.set_open_handler([this](Hdl hdl) { OnOpen(hdl); });
        server.set_close_handler([this](Hdl hdl) { OnClose(hdl); });
        server.set_fail_handler([this](Hdl hdl) { OnFail(hdl); });
        server.set_message_handler(
            [this](Hdl hdl, Server::message_ptr message) { OnMessage(hdl, message); });
    }

    // ---- records and events ----

    void Emit(const std::string& line) {
        if (sink) sink(line);
    }

    template <class Change>
    void Update(Change change) {
        {
            std::lock_guard<std::mutex> guard(lock);
            change(record);
        }
        changed.notify_all();
    }

    // The number of the connection; new handles get the next number.
    int IdOf(const Hdl& hdl) {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = ids.find(hdl);
        if (found != ids.end()) return found->second;
        const int id = ++lastId;
        ids[hdl] = id;
        connections[id].hdl = hdl;
        return id;
    }

    // ---- handlers (I/O thread) ----

    bool OnValidate(Hdl hdl) {
        const int id = IdOf(hdl);
        const auto connection = server.get_con_from_hdl(hdl);
        const auto& request = connection->get_request();
        Handshake handshake;
        handshake.connection = id;
        handshake.requestLine =
            request.get_method() + " " + request.get_uri() + " " + request.get_version();
        handshake.resource = connection->get_resource();
        handshake.clientCertificate =
            SSL_get0_peer_certificate(connection->get_socket().native_handle()) != nullptr;
        for (const auto& header : request.get_headers()) handshake.headers.push_back(header);
        std::string path = handshake.resource.substr(0, handshake.resource.find('?'));
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
        handshake.accepted =
            std::find(std::begin(kHubPaths), std::end(kHubPaths), path) != std::end(kHubPaths);
        if (!handshake.accepted) connection->set_status(websocketpp::http::status_code::not_found);

        Emit("handshake " + std::to_string(id) + " " + handshake.requestLine);
        for (const auto& header : handshake.headers) {
            Emit("header " + std::to_string(id) + " " + header.first + ": " + header.second);
        }
        if (!handshake.accepted) Emit("refused " + std::to_string(id) + " " + handshake.resource);
        const bool accepted = handshake.accepted;
        Update([&](HubRecord& r) { r.handshakes.push_back(std::move(handshake)); });
        return accepted;
    }

    // A plain HTTPS request on the hub's port: the credential check a
    // provisioning client makes before it connects succeeds for any user;
    // every other path is not found.
    void OnHttp(Hdl hdl) {
        const auto connection = server.get_con_from_hdl(hdl);
        const std::string resource = connection->get_resource();
        Emit("rest " + std::to_string(IdOf(hdl)) + " " + resource + " " +
             connection->get_request_body());
        if (resource == kCredentialsPath) {
            connection->set_status(websocketpp::http::status_code::ok);
            connection->append_header("Content-Type", "application/json");
            connection->set_body("{\"success\":true,\"message\":\"\"}");
        } else {
            connection->set_status(websocketpp::http::status_code::not_found);
        }
    }

    void OnOpen(Hdl hdl) {
        const int id = IdOf(hdl);
        std::shared_ptr<Lane> lane;
        if (options.mode == HubMode::Queue) lane = std::make_shared<Lane>();
        {
            std::lock_guard<std::mutex> guard(lock);
            connections[id].open = true;
            connections[id].lane = lane;
            ++record.opened;
            ++record.open;
        }
        changed.notify_all();
        if (lane) lane->worker = std::thread([this, id, lane] { RunLane(id, *lane); });
        Emit("open " + std::to_string(id));
        // A connection that opens while the hub stops is closed as the open
        // ones were.
        bool closing = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            closing = stopping;
        }
        if (closing) CloseNow(id, websocketpp::close::status::going_away, "");
    }

    void OnClose(Hdl hdl) {
        const int id = IdOf(hdl);
        const auto connection = server.get_con_from_hdl(hdl);
        Closed closed;
        closed.connection = id;
        closed.code = connection->get_remote_close_code();
        closed.reason = connection->get_remote_close_reason();
        Ended(id, connection);
        Emit("close " + std::to_string(id) + " " + std::to_string(closed.code) + " " +
             closed.reason);
        Update([&](HubRecord& r) { r.closes.push_back(std::move(closed)); });
    }

    void OnFail(Hdl hdl) {
        const auto connection = server.get_con_from_hdl(hdl);
        // The connection that waited for the next client when the hub
        // stopped listening is no failure.
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping && ids.find(hdl) == ids.end()) return;
        }
        const int id = IdOf(hdl);
        Failure failure;
        failure.connection = id;
        failure.message = connection->get_ec().message();
        const auto transport = connection->get_transport_ec();
        if (transport && transport != connection->get_ec()) {
            failure.message += " (" + transport.message() + ")";
        }
        Ended(id, connection);
        Emit("fail " + std::to_string(id) + " " + failure.message);
        Update([&](HubRecord& r) { r.failures.push_back(std::move(failure)); });
    }

    // The connection is gone: its socket is closed now (the library would
    // close it only when the connection object goes, which a stopped I/O
    // service may delay until the peer gives up), and its lane stops
    // (joined by Stop).
    void Ended(int id, Server::connection_ptr connection) {
        boost::system::error_code ignored;
        connection->get_raw_socket().close(ignored);
        std::shared_ptr<Lane> lane;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto& connection = connections[id];
            if (connection.open) --record.open;
            connection.open = false;
            connection.ended = true;
            lane = connection.lane;
        }
        changed.notify_all();
        if (lane) StopLane(*lane);
    }

    void OnMessage(Hdl hdl, Server::message_ptr message) {
        const int id = IdOf(hdl);
        Frame frame;
        frame.connection = id;
        frame.binary = message->get_opcode() == websocketpp::frame::opcode::binary;
        frame.payload = message->get_payload();
        Emit("frame " + std::to_string(id) + (frame.binary ? " binary " : " text ") +
             (frame.binary ? ToHex(frame.payload) : frame.payload));
        const std::string payload = frame.payload;
        const bool binary = frame.binary;
        Update([&](HubRecord& r) { r.frames.push_back(std::move(frame)); });
        if (!binary) return;

        AgentWebSocketMessages::WebSocketMessage parsed;
        // Parsed without the library's own error line on standard error; a
        // message that lacks a required field is refused all the same.
        if (!parsed.ParsePartialFromString(payload) || !parsed.IsInitialized()) {
            Emit("undecodable " + std::to_string(id));
            return;
        }
        if (parsed.has_exchange()) {
            Call call;
            call.connection = id;
            call.deviceId = parsed.exchange().device_id();
            call.manifest = parsed.exchange().manifest();
            call.data = parsed.exchange().data();
            Emit("call " + std::to_string(id) + " " + call.deviceId + " " +
                 std::to_string(call.manifest.size()) + " " + std::to_string(call.data.size()));
            Update([&](HubRecord& r) { r.calls.push_back(call); });
            if (options.mode == HubMode::Queue) {
                QueueCall(id, call);
            } else {
                Perform(id, call, NextAction());
            }
        } else if (parsed.has_register_client()) {
            Emit("register " + std::to_string(id));
            Update([](HubRecord& r) { ++r.registers; });
            if (options.answerRegister) {
                AgentWebSocketMessages::WebSocketMessage answer;
                answer.mutable_register_client()->set_serverid(ServerId());
                SendNow(id, answer.SerializeAsString(), true);
            }
        }
    }

    // ---- sending (I/O thread) ----

    std::string ServerId() {
        std::lock_guard<std::mutex> guard(lock);
        return serverId;
    }

    Action NextAction() {
        std::lock_guard<std::mutex> guard(lock);
        if (script.empty()) return defaultAction;
        Action action = script.front();
        script.pop_front();
        return action;
    }

    // The handle of an open connection (I/O thread); id 0 is the newest
    // one. A connection that is closing is no longer open.
    bool HandleOf(int id, Hdl& hdl) {
        std::vector<Hdl> candidates;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
                if (it->second.open && (id == 0 || it->first == id)) {
                    candidates.push_back(it->second.hdl);
                }
            }
        }
        for (const auto& candidate : candidates) {
            websocketpp::lib::error_code ec;
            const auto connection = server.get_con_from_hdl(candidate, ec);
            if (!ec && connection->get_state() == websocketpp::session::state::open) {
                hdl = candidate;
                return true;
            }
        }
        return false;
    }

    bool SendNow(int id, const std::string& payload, bool binary) {
        Hdl hdl;
        if (!HandleOf(id, hdl)) return false;
        websocketpp::lib::error_code ec;
        server.send(hdl, payload,
                    binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text,
                    ec);
        return !ec;
    }

    bool Reply(int id, const std::string& manifest, const std::string& data) {
        const std::string deviceId = ServerId();
        if (!SendNow(id, SerializedExchange(deviceId, manifest, data), true)) return false;
        Emit("reply " + std::to_string(id) + " " + std::to_string(manifest.size()) + " " +
             std::to_string(data.size()));
        Call reply;
        reply.connection = id;
        reply.deviceId = deviceId;
        reply.manifest = manifest;
        reply.data = data;
        Update([&](HubRecord& r) { r.replies.push_back(std::move(reply)); });
        return true;
    }

    bool CloseNow(int id, std::uint16_t code, const std::string& reason) {
        Hdl hdl;
        if (!HandleOf(id, hdl)) return false;
        websocketpp::lib::error_code ec;
        server.close(hdl, code, reason, ec);
        return !ec;
    }

    void Perform(int id, const Call& call, const Action& action) {
        switch (action.kind) {
            case Action::Kind::Reply:
                Reply(id, action.manifest, action.data);
                break;
            case Action::Kind::ReplyEmpty:
                Reply(id, std::string(), std::string());
                break;
            case Action::Kind::Silent:
                break;
            case Action::Kind::ReplyLate: {
                auto timer = std::make_shared<boost::asio::steady_timer>(server.get_io_service(),
                                                                         action.delay);
                timer->async_wait([this, id, action, timer](const boost::system::error_code& ec) {
                    if (!ec) Reply(id, action.manifest, action.data);
                });
                break;
            }
            case Action::Kind::Echo:
                Reply(id, call.manifest, call.data);
                break;
            case Action::Kind::Text:
                SendNow(id, action.bytes, false);
                break;
            case Action::Kind::Raw:
                SendNow(id, action.bytes, true);
                break;
            case Action::Kind::Close:
                CloseNow(id, action.closeCode, action.closeReason);
                break;
        }
    }

    // Runs the task on the I/O thread and returns its result; false when the
    // hub does not run or the task did not run within the deadline.
    bool OnIoThread(std::function<bool()> task) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!running) return false;
        }
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        boost::asio::post(server.get_io_service(), [task = std::move(task), done] {
            try {
                done->set_value(task());
            } catch (...) {
                done->set_value(false);
            }
        });
        if (result.wait_for(kDirectCallDeadline) != std::future_status::ready) return false;
        return result.get();
    }

    // ---- queue mode ----

    void QueueCall(int id, const Call& call) {
        std::shared_ptr<Lane> lane;
        {
            std::lock_guard<std::mutex> guard(lock);
            lane = connections[id].lane;
        }
        if (!lane) return;
        {
            std::lock_guard<std::mutex> guard(lane->lock);
            lane->calls.push_back(call);
        }
        lane->wake.set();
    }

    static void StopLane(Lane& lane) {
        {
            std::lock_guard<std::mutex> guard(lane.lock);
            lane.stop = true;
        }
        lane.wake.set();
    }

    Answer Process(const std::string& deviceId, const std::string& manifest,
                   const std::string& data) {
        ywAsyncRpcCommon::ExchangeBuffer_t reply;
        ywAsyncRpcCommon::ServerExchangeData_t request(deviceId, manifest, &reply.Get());
        if (!data.empty()) {
            request.GetInputData().Write(0, reinterpret_cast<const BYTE*>(data.data()),
                                         data.size());
        }
        processor->ProcessSyncCall(request, nullptr);
        Answer answer;
        answer.manifest =
            ywAsyncRpcCommon::TRpcBufferTraits<ywAsyncRpcCommon::_EXCHANGE_BUFFER_V1>::GetCommand(
                reply.Get());
        const auto bytes =
            ywAsyncRpcCommon::TRpcBufferTraits<ywAsyncRpcCommon::_EXCHANGE_BUFFER_V1>::GetData(
                reply.Get());
        answer.data.assign(bytes.begin(), bytes.end());
        ywAsyncRpcCommon::QueueManifest_t parsed;
        const auto found = parsed.FromXml(answer.manifest);
        answer.carries = found.first || found.second;
        return answer;
    }

    // Waits for a call or the stop; false on the stop.
    static bool NextCall(Lane& lane, Call& call) {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lane.lock);
                if (lane.stop) return false;
                if (!lane.calls.empty()) {
                    call = lane.calls.front();
                    lane.calls.pop_front();
                    return true;
                }
            }
            ywCore::WaitForSingleEvent(lane.wake.GetHandle(), INFINITE);
        }
    }

    // The hold ends early for a new call on the connection or the stop.
    static bool Interrupted(Lane& lane) {
        std::lock_guard<std::mutex> guard(lane.lock);
        return lane.stop || !lane.calls.empty();
    }

    void RunLane(int id, Lane& lane) {
        Call call;
        while (NextCall(lane, call)) {
            Answer answer;
            try {
                answer = Process(call.deviceId, call.manifest, call.data);
                if (!answer.carries) answer = Hold(id, lane, call.deviceId);
            } catch (const std::exception& e) {
                Emit("error " + std::to_string(id) + " " + e.what());
                answer = Answer();
            }
            {
                std::lock_guard<std::mutex> guard(lane.lock);
                if (lane.stop) return;
            }
            OnIoThread([this, id, answer] {
                return Reply(id, answer.carries ? answer.manifest : std::string(),
                             answer.carries ? answer.data : std::string());
            });
        }
    }

    // Holds a call that yielded nothing, as a long poll does: until the
    // processor has data for the device (then that answer), a new call, the
    // stop or the hold time (then nothing).
    Answer Hold(int id, Lane& lane, const std::string& deviceId) {
        std::chrono::milliseconds hold;
        {
            std::lock_guard<std::mutex> guard(lock);
            hold = holdTime;
            ++record.holding;
            ++record.held;
        }
        changed.notify_all();
        Emit("held " + std::to_string(id) + " " + deviceId);
        // A wake-up left from a call that arrived while the hold before
        // this one was already ending would end this hold's first wait for
        // nothing. The lane's calls, read under its lock before every wait,
        // are what counts, so dropping that wake-up loses no call.
        lane.wake.reset();
        const auto deadline = std::chrono::steady_clock::now() + hold;
        const ywCore::event_handle_t events[] = {processor->GetSendQueueEvent(deviceId),
                                                 lane.wake.GetHandle()};
        const std::string poll = ywAsyncRpcCommon::QueueManifest_t{"1.0", {}, {}}.ToXml();
        Answer answer;
        // Set when the last wait ended by an event, not by its time: if
        // that event brought nothing to act on, it was an idle wake-up.
        bool woken = false;
        for (;;) {
            if (processor->HasSendData(deviceId)) {
                answer = Process(deviceId, poll, std::string());
                if (answer.carries) break;
            }
            if (Interrupted(lane)) break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (woken) Update([](HubRecord& r) { ++r.idleWakes; });
            // The lane's calls and stop, read under its lock, say what came;
            // the wake event only ends the wait. Setting it again here would
            // end every further wait at once: NextCall takes a queued call
            // without waiting, so a wake-up left behind is never used up and
            // the next hold turns into a busy loop.
            woken = ywCore::WaitForMultipleEvents(2, events, false,
                                                  static_cast<DWORD>(left.count())) != WAIT_TIMEOUT;
        }
        Update([](HubRecord& r) { --r.holding; });
        Emit("released " + std::to_string(id) + " " + deviceId +
             (answer.carries ? " data" : " empty"));
        return answer;
    }

    HubOptions options;
    mutable std::mutex lock;
    std::condition_variable changed;
    HubRecord record;
    std::deque<Action> script;
    Action defaultAction;
    std::string serverId;
    std::chrono::milliseconds holdTime;
    EventSink_t sink;
    std::map<Hdl, int, std::owner_less<Hdl>> ids;
    std::map<int, Connection> connections;
    int lastId = 0;
    bool running = false;
    bool stopping = false;

    std::unique_ptr<ywAsyncRpcCommon::ServerQueueProcessorImpl> ownProcessor;
    ywAsyncRpcCommon::ServerQueueProcessorImpl* processor = nullptr;
    SslContext_ptr tls;
    Server server;
    unsigned short port = 0;
    std::thread io;
};

TestHub::TestHub(HubOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

TestHub::~TestHub() {
    Stop();
}

void TestHub::Start() {
    Impl& d = *m_impl;
    if (d.io.joinable()) throw std::runtime_error("the hub runs already");
    d.tls = d.MakeContext();
    if (d.options.mode == HubMode::Queue) {
        d.processor = d.options.processor;
        if (d.processor == nullptr) {
            d.ownProcessor = std::make_unique<ywAsyncRpcCommon::ServerQueueProcessorImpl>(
                "TestHubQP", 1, 4, 1000);
            d.ownProcessor->Start();
            d.processor = d.ownProcessor.get();
        }
    }
    d.Install();
    const auto address = boost::asio::ip::make_address(d.options.ipv6 ? "::1" : "127.0.0.1");
    websocketpp::lib::error_code ec;
    d.server.listen(boost::asio::ip::tcp::endpoint(address, d.options.port), ec);
    if (ec) throw std::runtime_error("the hub cannot listen: " + ec.message());
    d.server.start_accept(ec);
    if (ec) throw std::runtime_error("the hub cannot accept: " + ec.message());
    boost::system::error_code local;
    d.port = d.server.get_local_endpoint(local).port();
    if (local) throw std::runtime_error("the hub has no local endpoint: " + local.message());
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.running = true;
    }
    d.io = std::thread([&d] {
        try {
            d.server.run();
        } catch (const std::exception& e) {
            d.Emit(std::string("error 0 ") + e.what());
        }
    });
}

void TestHub::Stop() {
    Impl& d = *m_impl;
    if (!d.io.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.stopping = true;
    }
    // Stop listening and close what is open; the service then runs out of
    // work once the clients have answered, or is stopped after a deadline.
    d.OnIoThread([&d] {
        websocketpp::lib::error_code ec;
        d.server.stop_listening(ec);
        std::vector<Hdl> open;
        {
            std::lock_guard<std::mutex> guard(d.lock);
            for (const auto& connection : d.connections) {
                if (connection.second.open) open.push_back(connection.second.hdl);
            }
        }
        for (const auto& hdl : open) {
            d.server.close(hdl, websocketpp::close::status::going_away, "", ec);
        }
        return true;
    });
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.running = false;
    }
    // The library may keep timers of closed connections a while; once every
    // connection has ended (those still in their opening handshake are
    // closed by the open handler) nothing is left to wait for.
    {
        std::unique_lock<std::mutex> guard(d.lock);
        d.changed.wait_for(guard, kStopCloseDeadline, [&d] {
            return std::all_of(d.connections.begin(), d.connections.end(),
                               [](const auto& connection) { return connection.second.ended; });
        });
    }
    d.server.stop();
    d.io.join();
    std::vector<std::shared_ptr<Lane>> lanes;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        for (auto& connection : d.connections) {
            if (connection.second.lane) lanes.push_back(connection.second.lane);
        }
    }
    for (const auto& lane : lanes) {
        Impl::StopLane(*lane);
        if (lane->worker.joinable()) lane->worker.join();
    }
    if (d.ownProcessor) d.ownProcessor->Stop(5000);
}

unsigned short TestHub::Port() const {
    return m_impl->port;
}

std::string TestHub::Host() const {
    return m_impl->options.ipv6 ? "::1" : "127.0.0.1";
}

std::string TestHub::Url(const std::string& path, const std::string& clientId) const {
    const std::string host = m_impl->options.ipv6 ? "[::1]" : "127.0.0.1";
    return "wss://" + host + ":" + std::to_string(Port()) + "/" + path + "?clientId=" + clientId;
}

void TestHub::Script(const Action& action) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->script.push_back(action);
}

void TestHub::SetDefaultAction(const Action& action) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->defaultAction = action;
}

void TestHub::SetServerId(const std::string& serverId) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->serverId = serverId;
}

void TestHub::SetHoldTime(std::chrono::milliseconds holdTime) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->holdTime = holdTime;
}

ywAsyncRpcCommon::ServerQueueProcessorImpl& TestHub::Processor() {
    if (m_impl->processor == nullptr) throw std::logic_error("the hub has no queue processor");
    return *m_impl->processor;
}

bool TestHub::Push(int connection, const std::string& manifest, const std::string& data) {
    return m_impl->OnIoThread(
        [this, connection, manifest, data] { return m_impl->Reply(connection, manifest, data); });
}

bool TestHub::SendText(int connection, const std::string& text) {
    return m_impl->OnIoThread(
        [this, connection, text] { return m_impl->SendNow(connection, text, false); });
}

bool TestHub::SendRaw(int connection, const std::string& bytes) {
    return m_impl->OnIoThread(
        [this, connection, bytes] { return m_impl->SendNow(connection, bytes, true); });
}

bool TestHub::Close(int connection, std::uint16_t code, const std::string& reason) {
    return m_impl->OnIoThread(
        [this, connection, code, reason] { return m_impl->CloseNow(connection, code, reason); });
}

HubRecord TestHub::Snapshot() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->record;
}

bool TestHub::WaitUntil(const std::function<bool(const HubRecord&)>& condition,
                        std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> guard(m_impl->lock);
    return m_impl->changed.wait_for(guard, deadline, [&] { return condition(m_impl->record); });
}

bool TestHub::WaitForCalls(std::size_t count, std::chrono::milliseconds deadline) {
    return WaitUntil([count](const HubRecord& r) { return r.calls.size() >= count; }, deadline);
}

bool TestHub::WaitForFrames(std::size_t count, std::chrono::milliseconds deadline) {
    return WaitUntil([count](const HubRecord& r) { return r.frames.size() >= count; }, deadline);
}

bool TestHub::WaitForCloses(std::size_t count, std::chrono::milliseconds deadline) {
    return WaitUntil([count](const HubRecord& r) { return r.closes.size() >= count; }, deadline);
}

void TestHub::SetEventSink(EventSink_t sink) {
    m_impl->sink = std::move(sink);
}

}  // namespace zvtesthub
