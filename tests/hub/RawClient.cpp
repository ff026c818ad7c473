#include "RawClient.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace zvtesthub {

namespace {

// As the hub does (see there), a short TLS shutdown time-out.
struct ClientConfig : websocketpp::config::asio_tls_client {
    typedef ClientConfig type;
    struct transport_config : websocketpp::config::asio_tls_client::transport_config {
        static const long timeout_socket_shutdown = 100;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

using Client = websocketpp::client<ClientConfig>;
using Hdl = websocketpp::connection_hdl;

enum class State { Idle, Connecting, Open, Ended };

}  // namespace

struct RawClient::Impl {
    Impl() {
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
        client.init_asio();
        client.start_perpetual();
        io = std::thread([this] { client.run(); });
    }
    ~Impl() {
        Run([this] {
            websocketpp::lib::error_code ec;
            auto connection = client.get_con_from_hdl(hdl, ec);
            if (!ec) connection->terminate(websocketpp::lib::error_code());
        });
        client.stop_perpetual();
        client.stop();
        io.join();
    }

    // Runs the task on the I/O thread and waits for it.
    void Run(std::function<void()> task) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        boost::asio::post(client.get_io_service(), [task = std::move(task), done] {
            task();
            done->set_value();
        });
        finished.wait_for(std::chrono::seconds(5));
    }

    void SetState(State next, const std::string& failure = std::string()) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // An ended connection stays ended.
            if (state == State::Ended) return;
            state = next;
            if (!failure.empty()) failureText = failure;
        }
        changed.notify_all();
    }

    template <class Condition>
    bool Wait(Condition condition, std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, deadline, condition);
    }

    std::shared_ptr<boost::asio::ssl::context> MakeContext() const {
        auto context =
            std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        if (!options.certificateFile.empty()) {
            context->use_certificate_chain_file(options.certificateFile);
            context->use_private_key_file(options.privateKeyFile, boost::asio::ssl::context::pem);
        }
        SSL_CTX* native = context->native_handle();
        if (options.minVersion != 0) SSL_CTX_set_min_proto_version(native, options.minVersion);
        if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(native, options.maxVersion);
        if (!options.cipherList.empty() &&
            SSL_CTX_set_cipher_list(native, options.cipherList.c_str()) != 1) {
            throw std::runtime_error("cipher list refused: " + options.cipherList);
        }
        if (options.caFile.empty()) {
            context->set_verify_mode(boost::asio::ssl::verify_none);
        } else {
            context->load_verify_file(options.caFile);
            context->set_verify_mode(boost::asio::ssl::verify_peer);
        }
        return context;
    }

    bool Send(const std::string& payload, websocketpp::frame::opcode::value opcode) {
        bool sent = false;
        Run([&] {
            websocketpp::lib::error_code ec;
            client.send(hdl, payload, opcode, ec);
            sent = !ec;
        });
        return sent;
    }

    Client client;
    std::thread io;
    RawClientOptions options;
    std::function<void(const RawMessage&)> onMessage;
    Hdl hdl;

    mutable std::mutex lock;
    std::condition_variable changed;
    State state = State::Idle;
    std::vector<RawMessage> messages;
    int remoteCode = 0;
    std::string remoteReason;
    std::string failureText;
};

RawClient::RawClient() : m_impl(std::make_unique<Impl>()) {}

RawClient::~RawClient() = default;

bool RawClient::Connect(const RawClientOptions& options, std::chrono::milliseconds deadline) {
    Impl& d = *m_impl;
    d.options = options;
    bool queued = false;
    d.Run([&] {
        d.client.set_tls_init_handler([&d](Hdl) {
            try {
                return d.MakeContext();
            } catch (const std::exception& e) {
                d.SetState(State::Ended, std::string("TLS context: ") + e.what());
                return std::shared_ptr<boost::asio::ssl::context>();
            }
        });
        d.client.set_open_handler([&d](Hdl) { d.SetState(State::Open); });
        d.client.set_fail_handler([&d](Hdl hdl) {
            websocketpp::lib::error_code ec;
            auto connection = d.client.get_con_from_hdl(hdl, ec);
            std::string text = ec ? ec.message() : connection->get_ec().message();
            if (!ec && connection->get_transport_ec() &&
                connection->get_transport_ec() != connection->get_ec()) {
                text += " (" + connection->get_transport_ec().message() + ")";
            }
            d.SetState(State::Ended, text.empty() ? "failed" : text);
        });
        d.client.set_close_handler([&d](Hdl hdl) {
            websocketpp::lib::error_code ec;
            auto connection = d.client.get_con_from_hdl(hdl, ec);
            if (!ec) {
                std::lock_guard<std::mutex> guard(d.lock);
                d.remoteCode = connection->get_remote_close_code();
                d.remoteReason = connection->get_remote_close_reason();
            }
            d.SetState(State::Ended);
        });
        d.client.set_message_handler([&d](Hdl, Client::message_ptr message) {
            RawMessage received;
            received.binary = message->get_opcode() == websocketpp::frame::opcode::binary;
            received.payload = message->get_payload();
            if (d.onMessage) d.onMessage(received);
            {
                std::lock_guard<std::mutex> guard(d.lock);
                d.messages.push_back(std::move(received));
            }
            d.changed.notify_all();
        });

        websocketpp::lib::error_code ec;
        auto connection = d.client.get_connection(options.url, ec);
        if (ec) {
            d.SetState(State::Ended, "get_connection: " + ec.message());
            return;
        }
        if (!options.proxy.empty()) {
            connection->set_proxy(options.proxy, ec);
            if (!ec && !options.proxyUser.empty()) {
                connection->set_proxy_basic_auth(options.proxyUser, options.proxyPassword, ec);
            }
            if (ec) {
                d.SetState(State::Ended, "proxy: " + ec.message());
                return;
            }
        }
        for (const auto& header : options.headers) {
            connection->append_header(header.first, header.second);
        }
        d.hdl = connection->get_handle();
        {
            std::lock_guard<std::mutex> guard(d.lock);
            d.state = State::Connecting;
        }
        d.client.connect(connection);
        queued = true;
    });
    if (!queued) return false;
    d.Wait([&d] { return d.state == State::Open || d.state == State::Ended; }, deadline);
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.state == State::Connecting) d.failureText = "no open within the deadline";
    return d.state == State::Open;
}

bool RawClient::SendBinary(const std::string& bytes) {
    return m_impl->Send(bytes, websocketpp::frame::opcode::binary);
}

bool RawClient::SendText(const std::string& text) {
    return m_impl->Send(text, websocketpp::frame::opcode::text);
}

bool RawClient::Close(std::uint16_t code, const std::string& reason,
                      std::chrono::milliseconds deadline) {
    Impl& d = *m_impl;
    d.Run([&] {
        websocketpp::lib::error_code ec;
        d.client.close(d.hdl, code, reason, ec);
    });
    return WaitClosed(deadline);
}

std::vector<RawMessage> RawClient::Messages() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->messages;
}

bool RawClient::WaitForMessages(std::size_t count, std::chrono::milliseconds deadline) {
    Impl& d = *m_impl;
    return d.Wait([&] { return d.messages.size() >= count; }, deadline);
}

bool RawClient::WaitClosed(std::chrono::milliseconds deadline) {
    Impl& d = *m_impl;
    return d.Wait([&] { return d.state == State::Ended; }, deadline);
}

void RawClient::SetMessageHandler(std::function<void(const RawMessage&)> handler) {
    m_impl->onMessage = std::move(handler);
}

bool RawClient::IsOpen() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->state == State::Open;
}

int RawClient::RemoteCloseCode() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->remoteCode;
}

std::string RawClient::RemoteCloseReason() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->remoteReason;
}

std::string RawClient::FailureText() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->failureText;
}

}  // namespace zvtesthub
