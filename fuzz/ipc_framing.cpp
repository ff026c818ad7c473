// The bytes of the local channel between the agent and its plug-ins: each
// message a 32-bit little-endian length and its bytes. The first byte
// chooses the end that reads the rest:
//   even: the agent's server loop (Serve), which takes them as the requests
//         of a plug-in connected to its socket, answers them, and keeps
//         serving when the connection ends or sends a length too large;
//   odd:  a plug-in's client end, which takes them as the agent's replies
//         and reads each as a ping's and as an exchange's reply.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Interprocess.Comm/IpcMessages.h"
#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "Agent.Interprocess.Comm/MqIo.h"
#include "core/errors/exceptions.h"
#include "core/host/UniqueFd.h"
#include "fuzz_support.h"

namespace pt = boost::posix_time;

namespace {

// Small, so that lengths above it are easy to find; the agent's is larger,
// which changes nothing in the framing.
constexpr std::uint64_t kMaxMessage = 8192;
// More than the socket buffers would take without a reader.
constexpr std::size_t kMaxInput = 64 * 1024;

// The application-data folder (the socket's) of this process, set before
// the first socket is made, removed at exit.
struct AppData {
    AppData() : folder("zvfuzz-ipc") { ::setenv("zviagent_appdata", folder.path().c_str(), 1); }
    zvfuzz::ScratchFolder folder;
};

const std::string& Endpoint() {
    static const std::string endpoint = "fuzz." + std::to_string(::getpid());
    return endpoint;
}

zvIPC::MqServerRegistration& Server() {
    static AppData appData;
    static zvIPC::MqServerRegistration server(Endpoint(), "", 10, kMaxMessage);
    static const bool handlers = [] {
        server.pingHandler = [](const zvIPC::MqPing::Input&) {
            return zvIPC::MqPing::Results{"1.0.0.0"};
        };
        server.exchangeHandler = [](const zvIPC::MqExchange::Input& in) {
            if (in.command == "refuse") throw zvIPC::MqRequestRefused("refused");
            return zvIPC::MqExchange::Results{in.command, in.data};
        };
        return true;
    }();
    (void)handlers;
    return server;
}

// True once the other end of the connection has closed it.
bool PeerClosed(int fd) {
    pollfd p = {fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

void ServeRequests(const std::uint8_t* data, std::size_t size) {
    auto& server = Server();
    zvIPC::MqClientBase client(Endpoint(), "", 10, kMaxMessage);
    const int fd = client.Stream().ConnectionFd();
    // The replies are read while the server writes them, as a plug-in does.
    std::thread reader([fd] {
        char sink[4096];
        while (::recv(fd, sink, sizeof(sink), 0) > 0) {
        }
    });
    zvfuzz::WriteAll(fd, data, size);
    ::shutdown(fd, SHUT_WR);
    // The loop ends at the first slice end after the server closed the
    // connection (the end of the bytes, or a length it refused).
    server.Serve(
        zvIPC::MqTimeouts(pt::milliseconds(1), pt::seconds(30), [fd] { return PeerClosed(fd); }));
    reader.join();
}

void ReadReplies(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ywCore::UniqueFd peer(fds[1]);
    zvIPC::MqStream stream("fuzz", kMaxMessage);
    stream.Attach(ywCore::UniqueFd(fds[0]));
    zvfuzz::WriteAll(peer.get(), data, size);
    ::shutdown(peer.get(), SHUT_WR);
    const zvIPC::MqTimeouts timeouts(pt::milliseconds(1), pt::seconds(30), nullptr);
    zvIPC::IpcExchangeSerializer::buffer_t buffer(kMaxMessage);
    try {
        for (;;) {
            std::uint64_t received = 0;
            if (!zvIPC::MqIoBase::Receive(stream, buffer.data(), buffer.size(), received,
                                          timeouts)) {
                // All bytes were there: only the end of the stream, which
                // throws, can end the reading.
                std::abort();
            }
            try {
                zvIPC::IpcExchangeSerializer reply(buffer, received);
                zvIPC::MqPing::ReadReply(reply);
            } catch (const std::runtime_error&) {
            }
            try {
                zvIPC::IpcExchangeSerializer reply(buffer, received);
                zvIPC::MqExchange::ReadReply(reply);
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const w32_exception&) {
        // A length above the largest message.
    } catch (const std::runtime_error&) {
        // The end of the connection.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    if ((data[0] & 1) == 0) {
        ServeRequests(data + 1, size - 1);
    } else {
        ReadReplies(data + 1, size - 1);
    }
    return 0;
}
