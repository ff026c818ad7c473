#include "Agent.Interprocess.Comm/MqIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "Agent.Interprocess.Comm/Limits.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace zvIPC {

namespace {

namespace pt = boost::posix_time;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLengthBytes = 4;

bool IsInvalid(const pt::time_duration& d) {
    return d.is_not_a_date_time() || d.is_neg_infinity();
}

void Refuse(const char* what) {
    YW_LOG_WARN << what;
    throw std::runtime_error(std::string("MqTimeouts - ") + what);
}

void EncodeLength(std::uint32_t length, std::uint8_t* out) {
    for (std::size_t i = 0; i < kLengthBytes; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

std::uint32_t DecodeLength(const std::uint8_t* in) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) length |= std::uint32_t{in[i]} << (8 * i);
    return length;
}

// Milliseconds for poll: a part of a millisecond waits a whole one, the
// negative waits none, the very long wait the longest poll allows.
int PollMs(const pt::time_duration& d) {
    const long long us = d.total_microseconds();
    if (us <= 0) return 0;
    return static_cast<int>(std::min<long long>((us + 999) / 1000, INT_MAX));
}

// The retry rule of one transfer. Waits are cut into slices of the short
// time-out; when a slice ends without the transfer done, the stop predicate
// is asked and the long time-out tested. Readiness that moves the transfer
// on does not start a new slice, so neither a busy peer nor a stream of new
// connections delays a stop by more than one slice.
class Slices {
public:
    Slices(const std::string& name, const MqTimeouts& timeouts)
        : m_name(name),
          m_timeouts(timeouts),
          m_unbounded(timeouts.ShortTimeout().is_pos_infinity() ||
                      (timeouts.LongTimeout().is_pos_infinity() && !timeouts.StopRequested())),
          m_start(Clock::now()),
          m_sliceEnd(m_start + std::chrono::milliseconds(PollMs(timeouts.ShortTimeout()))) {}

    // The wait of the next poll: -1 without a bound, else what is left of
    // the current slice.
    int WaitMs() const {
        if (m_unbounded) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_sliceEnd - Clock::now());
        return static_cast<int>(std::max<long long>(left.count(), 0));
    }

    // After a poll: true while the transfer may go on. At the end of a
    // slice the predicate is asked and the long time-out tested, then the
    // next slice starts (at least kMinQueueWaitSliceMs long, so that a zero
    // or negative short time-out does not spin).
    bool Continue() {
        if (m_unbounded || Clock::now() < m_sliceEnd) return true;
        const auto& stop = m_timeouts.StopRequested();
        if (stop && stop()) {
            YW_LOG_VERBOSE << "queue [" << m_name << "], stop was requested";
            YW_LOG_VERBOSE << "queue [" << m_name << "], failed";
            return false;
        }
        const auto& longTimeout = m_timeouts.LongTimeout();
        if (!longTimeout.is_pos_infinity()) {
            const auto elapsedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start)
                    .count();
            if (longTimeout.total_microseconds() / 1000 <= elapsedMs) {
                YW_LOG_VERBOSE << "queue [" << m_name << "], failed";
                return false;
            }
        }
        const int slice = std::max<int>(PollMs(m_timeouts.ShortTimeout()),
                                        static_cast<int>(kMinQueueWaitSliceMs));
        m_sliceEnd = Clock::now() + std::chrono::milliseconds(slice);
        return true;
    }

private:
    const std::string& m_name;
    const MqTimeouts& m_timeouts;
    const bool m_unbounded;
    const Clock::time_point m_start;
    Clock::time_point m_sliceEnd;
};

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// The client end learns of an ended connection by this exception.
[[noreturn]] void ThrowEnded(MqStream& stream, const std::string& reason) {
    stream.Close();
    throw std::runtime_error("socket [" + stream.Name() + "], connection ended: " + reason);
}

}  // namespace

MqTimeouts::MqTimeouts(const pt::time_duration& shortTimeout, const pt::time_duration& longTimeout,
                       const StopRequestedFunc_t& stopRequested)
    : m_short(shortTimeout), m_long(longTimeout), m_stop(stopRequested) {
    if (IsInvalid(m_short)) Refuse("short timeout is invalid");
    if (IsInvalid(m_long)) Refuse("long timeout is invalid");
    // +infinity compares greater than every finite value.
    if (m_long < m_short) Refuse("long and short timeouts are invalid");
}

MqStream::MqStream(std::string name, std::uint64_t maxMessageSize)
    : m_name(std::move(name)), m_maxMessageSize(maxMessageSize) {}

namespace {

// Takes one waiting connection, if its peer is the agent's user or root;
// it replaces the current connection. False when accepting failed for
// another reason than an empty backlog.
bool AcceptOne(MqStream& stream, int listener) {
    ywCore::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
            return true;
        }
        YW_LOG_WARN << "socket [" << stream.Name() << "], accept failed: " << ErrnoText(error);
        return false;
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        YW_LOG_WARN << "socket [" << stream.Name()
                    << "], connection refused: its peer cannot be told: " << ErrnoText(errno);
        return true;
    }
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        YW_LOG_WARN << "socket [" << stream.Name() << "], connection from uid [" << peer.uid
                    << "], pid [" << peer.pid << "] refused: not the agent's user or root";
        return true;
    }
    if (stream.Connected()) {
        YW_LOG_INFO << "socket [" << stream.Name() << "], connection from pid [" << peer.pid
                    << "] replaces the current one";
    } else {
        YW_LOG_INFO << "socket [" << stream.Name() << "], client connected, pid [" << peer.pid
                    << "]";
    }
    stream.Attach(std::move(connection));
    return true;
}

}  // namespace

bool MqIoBase::Send(MqStream& stream, const void* data, std::uint64_t size,
                    const MqTimeouts& timeouts) {
    if (size > stream.m_maxMessageSize) {
        throw w32_exception("socket [" + stream.Name() + "], message of [" + std::to_string(size) +
                                "] bytes exceeds the limit of [" +
                                std::to_string(stream.m_maxMessageSize) + "] bytes",
                            kErrorTooLarge);
    }
    if (!stream.Connected()) {
        if (!stream.IsServer()) ThrowEnded(stream, "not connected");
        YW_LOG_VERBOSE << "queue [" << stream.Name() << "], no client connected";
        return false;
    }
    std::uint8_t header[kLengthBytes];
    EncodeLength(static_cast<std::uint32_t>(size), header);
    const std::uint64_t total = kLengthBytes + size;
    std::uint64_t sent = 0;
    Slices slices(stream.Name(), timeouts);
    for (;;) {
        iovec parts[2];
        int count = 0;
        if (sent < kLengthBytes) {
            parts[count++] = {header + sent, kLengthBytes - sent};
            parts[count++] = {const_cast<void*>(data), size};
        } else {
            parts[count++] = {static_cast<std::uint8_t*>(const_cast<void*>(data)) +
                                  (sent - kLengthBytes),
                              total - sent};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n =
            ::sendmsg(stream.m_connection.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
            if (sent == total) return true;
            continue;
        }
        const int error = errno;
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            pollfd waiting = {stream.m_connection.get(), POLLOUT, 0};
            ::poll(&waiting, 1, slices.WaitMs());
            if (slices.Continue()) continue;
            // Half a message would be taken as the start of the next.
            if (sent > 0) stream.Close();
            return false;
        }
        const std::string reason = ErrnoText(n < 0 ? error : EPIPE);
        if (!stream.IsServer()) ThrowEnded(stream, reason);
        YW_LOG_INFO << "socket [" << stream.Name() << "], connection ended: " << reason;
        stream.Close();
        return false;
    }
}

bool MqIoBase::Receive(MqStream& stream, void* buffer, std::uint64_t bufferSize,
                       std::uint64_t& receivedSize, const MqTimeouts& timeouts) {
    if (!stream.Connected() && !stream.IsServer()) ThrowEnded(stream, "not connected");
    const std::uint64_t limit = std::min(bufferSize, stream.m_maxMessageSize);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint8_t header[kLengthBytes];
    std::uint64_t got = 0;  // of the length word, then of the message
    bool haveLength = false;
    std::uint64_t length = 0;
    auto restart = [&] {
        got = 0;
        haveLength = false;
    };
    // The end of the connection: the server end waits for the next one.
    auto ended = [&](const std::string& reason) {
        if (!stream.IsServer()) ThrowEnded(stream, reason);
        YW_LOG_INFO << "socket [" << stream.Name() << "], connection ended: " << reason;
        stream.Close();
        restart();
    };
    // Reads what has arrived; true once the message is complete.
    auto readArrived = [&]() -> bool {
        for (;;) {
            const int fd = stream.m_connection.get();
            ssize_t n;
            if (!haveLength) {
                n = ::recv(fd, header + got, kLengthBytes - got, MSG_DONTWAIT);
            } else if (got < length) {
                n = ::recv(fd, bytes + got, length - got, MSG_DONTWAIT);
            } else {
                return true;
            }
            if (n > 0) {
                got += static_cast<std::uint64_t>(n);
                if (haveLength || got < kLengthBytes) continue;
                length = DecodeLength(header);
                if (length > limit) {
                    const std::string text = "socket [" + stream.Name() + "], message length [" +
                                             std::to_string(length) + "] exceeds the limit of [" +
                                             std::to_string(limit) + "] bytes";
                    stream.Close();
                    restart();
                    if (!stream.IsServer()) throw w32_exception(text, kErrorMalformed);
                    YW_LOG_ERROR << text << ", connection ended, error [" << kErrorMalformed
                                 << "]";
                    return false;
                }
                haveLength = true;
                got = 0;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            ended(n == 0 ? std::string("end of file") : ErrnoText(errno));
            return false;
        }
    };

    Slices slices(stream.Name(), timeouts);
    bool acceptPaused = false;
    for (;;) {
        pollfd waiting[2];
        nfds_t count = 0;
        if (stream.Connected()) waiting[count++] = {stream.m_connection.get(), POLLIN, 0};
        const nfds_t listenerAt = count;
        if (stream.IsServer() && !acceptPaused) {
            waiting[count++] = {stream.m_listener.get(), POLLIN, 0};
        }
        const int waitMs = slices.WaitMs();
        const int ready = ::poll(waiting, count, waitMs);
        if (ready > 0) {
            if (listenerAt < count && (waiting[listenerAt].revents & POLLIN) != 0) {
                const bool replacing = stream.Connected();
                if (!AcceptOne(stream, stream.m_listener.get())) acceptPaused = true;
                // The new client starts with a message of its own; what the
                // replaced one left half sent goes with it.
                if (replacing) restart();
            }
            if (listenerAt > 0 && waiting[0].revents != 0 && stream.Connected() &&
                stream.m_connection.get() == waiting[0].fd && readArrived()) {
                receivedSize = length;
                return true;
            }
            if (!stream.Connected() && !stream.IsServer()) ThrowEnded(stream, "not connected");
        }
        const bool sliceEnds = waitMs >= 0 && slices.WaitMs() == 0;
        if (!slices.Continue()) {
            // Half a message would be taken as the start of the next.
            if (got > 0 || haveLength) stream.Close();
            return false;
        }
        if (sliceEnds) acceptPaused = false;
    }
}

}  // namespace zvIPC
