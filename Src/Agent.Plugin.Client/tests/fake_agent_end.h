#pragma once
// The agent's end of a plug-in's endpoint, at byte level: a listening
// socket under the name the client end connects to, on a thread of its own,
// that records every frame as it arrived (its length word and its bytes)
// and answers, stays silent, answers late or stops reading as the test's
// script says.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/MqBase.h"
#include "app_data.h"
#include "wait_until.h"

namespace pluginclienttest {

using Bytes = std::vector<std::uint8_t>;

// The test process's application-data folder, made before any path is
// computed from it.
inline const std::string& PluginAppData() {
    static const std::string path = zvtest::ProcessAppData().str();
    return path;
}

inline std::string SocketPathOf(const std::string& endpoint) {
    PluginAppData();
    return zvIPC::MqBase::SocketFolder() + "/" + zvIPC::NameHelper::PairName(endpoint, "");
}

// A number as the serializer writes it (host order, 8 bytes).
inline void PutNumber(Bytes& out, std::uint64_t value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(value));
}
inline void PutRun(Bytes& out, const std::string& run) {
    PutNumber(out, run.size());
    out.insert(out.end(), run.begin(), run.end());
}

class FakeAgentEnd {
public:
    struct Frame {
        Bytes lengthWord;  // the 4 bytes before the message
        Bytes body;
        int connection;  // 1 for the first connection accepted
    };
    struct Action {
        enum Kind { Answer, Silent } kind = Answer;
        Bytes reply;
        std::chrono::milliseconds delay{0};
    };
    using Script = std::function<Action(const Frame&)>;

    FakeAgentEnd(const std::string& endpoint, Script script)
        : m_path(SocketPathOf(endpoint)), m_script(std::move(script)) {
        ::mkdir(zvIPC::MqBase::SocketFolder().c_str(), 0700);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        ::unlink(m_path.c_str());
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 10) != 0) {
            ADD_FAILURE() << "cannot listen on " << m_path << ": " << std::strerror(errno);
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeAgentEnd() {
        m_stop = true;
        m_thread.join();
        SendDueReplies();
        if (m_connection >= 0) ::close(m_connection);
        ::close(m_listener);
        ::unlink(m_path.c_str());
    }
    FakeAgentEnd(const FakeAgentEnd&) = delete;
    FakeAgentEnd& operator=(const FakeAgentEnd&) = delete;

    // From now on nothing more is read from any connection.
    void StopReading() { m_reading = false; }

    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_frames;
    }
    bool WaitFrames(std::size_t count) {
        return zvtest::WaitUntil([&] { return Frames().size() >= count; },
                                 std::chrono::milliseconds(10000));
    }
    int Connections() const { return m_connections.load(); }
    const std::string& Path() const { return m_path; }

private:
    void Run() {
        while (!m_stop) {
            SendDueReplies();
            pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_connection, POLLIN, 0}};
            const nfds_t count = (m_connection >= 0 && m_reading) ? 2 : 1;
            if (::poll(fds, count, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    if (m_connection >= 0) ::close(m_connection);
                    m_connection = accepted;
                    ++m_connections;
                }
                continue;
            }
            if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP))) ReadOne();
        }
    }
    bool ReadAll(std::uint8_t* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::recv(m_connection, out + done, size - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void ReadOne() {
        Frame frame;
        frame.connection = m_connections.load();
        frame.lengthWord.resize(4);
        if (!ReadAll(frame.lengthWord.data(), 4)) {
            ::close(m_connection);
            m_connection = -1;
            return;
        }
        const std::uint32_t length = frame.lengthWord[0] | (frame.lengthWord[1] << 8) |
                                     (frame.lengthWord[2] << 16) |
                                     (static_cast<std::uint32_t>(frame.lengthWord[3]) << 24);
        frame.body.resize(length);
        if (!ReadAll(frame.body.data(), length)) {
            ::close(m_connection);
            m_connection = -1;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_frames.push_back(frame);
        }
        const Action action = m_script(frame);
        if (action.kind == Action::Silent) return;
        Bytes out(4);
        const auto size = static_cast<std::uint32_t>(action.reply.size());
        for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(size >> (8 * i));
        out.insert(out.end(), action.reply.begin(), action.reply.end());
        if (action.delay.count() == 0) {
            (void)::send(m_connection, out.data(), out.size(), MSG_NOSIGNAL);
            return;
        }
        // Sent later on this connection, while the next ones are served.
        m_late.push_back({std::chrono::steady_clock::now() + action.delay,
                          ::fcntl(m_connection, F_DUPFD_CLOEXEC, 0), std::move(out)});
    }
    void SendDueReplies() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = m_late.begin(); it != m_late.end();) {
            if (it->due > now && !m_stop) {
                ++it;
                continue;
            }
            // A client that gave up has gone; its reply is lost.
            (void)::send(it->fd, it->bytes.data(), it->bytes.size(), MSG_NOSIGNAL);
            ::close(it->fd);
            it = m_late.erase(it);
        }
    }

    const std::string m_path;
    const Script m_script;
    int m_listener = -1;
    int m_connection = -1;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_reading{true};
    std::mutex m_lock;
    std::vector<Frame> m_frames;
    struct LateReply {
        std::chrono::steady_clock::time_point due;
        int fd;
        Bytes bytes;
    };
    std::vector<LateReply> m_late;  // the thread's alone
    std::thread m_thread;
};

// A ping's answer.
inline FakeAgentEnd::Action PingAnswer(const std::string& text) {
    FakeAgentEnd::Action action;
    PutRun(action.reply, text);
    return action;
}

// An exchange's answer.
inline FakeAgentEnd::Action ExchangeAnswer(const std::string& command, const std::string& data) {
    FakeAgentEnd::Action action;
    PutRun(action.reply, command);
    PutRun(action.reply, data);
    return action;
}

inline FakeAgentEnd::Action Silence() {
    FakeAgentEnd::Action action;
    action.kind = FakeAgentEnd::Action::Silent;
    return action;
}

// The request's kind word.
inline std::uint64_t KindOf(const FakeAgentEnd::Frame& frame) {
    std::uint64_t kind = ~0ULL;
    if (frame.body.size() >= 8) std::memcpy(&kind, frame.body.data(), 8);
    return kind;
}

// Answers a ping with "agent 1.0" and echoes an exchange's command and data.
inline FakeAgentEnd::Action EchoScript(const FakeAgentEnd::Frame& frame) {
    if (KindOf(frame) == 0) return PingAnswer("agent 1.0");
    // kind, client ID, command, data: the reply is the last two runs.
    FakeAgentEnd::Action action;
    std::size_t at = 8;
    std::uint64_t idSize = 0;
    std::memcpy(&idSize, frame.body.data() + at, 8);
    at += 8 + idSize;
    action.reply.assign(frame.body.begin() + static_cast<long>(at), frame.body.end());
    return action;
}

}  // namespace pluginclienttest
