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
    for (std::size_t i = 0; i < kLengthBytes; ++i)
        out[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

std::uint32_t DecodeLength(const std::uint8_t* in) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) length |= std::uint32_t{in[i]} << (8 * i);
    return length;
}

// Milliseconds for poll: a part of a millisecond waits a whole one, the
// negative waits none, the very long wait the longest poll allows.
int PollMs(const pt::time_duration& d) {
    if (d.is_pos_infinity()) return INT_MAX;
    const long long us = d.total_microseconds();
    if (us <= 0) return 0;
    if (us / 1000 >= INT_MAX) return INT_MAX;
    return static_cast<int>((us + 999) / 1000);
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
          m_sliceMs(PollMs(timeouts.ShortTimeout())),
          m_sliceEnd(m_start + std::chrono::milliseconds(m_sliceMs)) {}

    // The wait of the next poll: -1 without a bound, else what is left of
    // the current slice.
    int WaitMs() const {
        if (m_unbounded) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_sliceEnd - Clock::now());
        return static_cast<int>(std::max<long long>(left.count(), 0));
    }

    bool Unbounded() const { return m_unbounded; }
    // The length of the current slice.
    int SliceMs() const { return m_sliceMs; }

    // After a wait: true while the transfer may go on. At the end of a
    // slice the predicate is asked and the long time-out tested, then the
    // next slice starts (at least kMinQueueWaitSliceMs long, so that a zero
    // or negative short time-out does not spin).
    bool Continue() {
        if (m_unbounded || Clock::now() < m_sliceEnd) return true;
        return EndSlice();
    }
    // A wait of a whole slice ended without the transfer.
    bool EndSlice() {
        if (m_unbounded) return true;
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
        m_sliceMs = std::max<int>(PollMs(m_timeouts.ShortTimeout()),
                                  static_cast<int>(kMinQueueWaitSliceMs));
        m_sliceEnd = Clock::now() + std::chrono::milliseconds(m_sliceMs);
        return true;
    }

private:
    const std::string& m_name;
    const MqTimeouts& m_timeouts;
    const bool m_unbounded;
    const Clock::time_point m_start;
    int m_sliceMs;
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

void MqStream::Attach(ywCore::UniqueFd connection) {
    m_connection = std::move(connection);
    m_receiveTimeoutMs = -1;
    m_early.clear();
}

void MqStream::Close() noexcept {
    m_connection.reset();
    m_early.clear();
}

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
            parts[count++] = {
                static_cast<std::uint8_t*>(const_cast<void*>(data)) + (sent - kLengthBytes),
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

namespace {

// Sets how long one read on the connection may block: a slice, or without
// a bound (-1). Set again only when it changes.
void SetReceiveTimeout(MqStream& stream, int fd, int ms, int& cached) {
    if (cached == ms) return;
    timeval limit{};
    if (ms > 0) {
        limit.tv_sec = ms / 1000;
        limit.tv_usec = (ms % 1000) * 1000;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
        throw w32_exception(
            "socket [" + stream.Name() + "], cannot set a receive time-out: " + ErrnoText(errno),
            static_cast<unsigned long>(errno));
    }
    cached = ms;
}

}  // namespace

bool MqIoBase::Receive(MqStream& stream, void* buffer, std::uint64_t bufferSize,
                       std::uint64_t& receivedSize, const MqTimeouts& timeouts) {
    if (!stream.Connected() && !stream.IsServer()) ThrowEnded(stream, "not connected");
    const std::uint64_t limit = std::min(bufferSize, stream.m_maxMessageSize);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint8_t header[kLengthBytes];
    std::uint64_t headerGot = 0;
    std::uint64_t got = 0;  // of the message
    std::uint64_t length = 0;
    auto restart = [&] { headerGot = got = 0; };
    // The end of the connection: the server end waits for the next one.
    auto ended = [&](const std::string& reason) {
        if (!stream.IsServer()) ThrowEnded(stream, reason);
        YW_LOG_INFO << "socket [" << stream.Name() << "], connection ended: " << reason;
        stream.Close();
        restart();
    };
    // Takes newly read bytes into account; true once the message is whole.
    // A read may run past the length word into the message (up to the
    // limit), and so past a short message into the next one: that part is
    // kept for the next call.
    auto advance = [&](std::uint64_t n) -> bool {
        if (headerGot < kLengthBytes) {
            const std::uint64_t toHeader = std::min<std::uint64_t>(n, kLengthBytes - headerGot);
            headerGot += toHeader;
            n -= toHeader;
            if (headerGot < kLengthBytes) return false;
            length = DecodeLength(header);
            if (length > limit) {
                const std::string text = "socket [" + stream.Name() + "], message length [" +
                                         std::to_string(length) + "] exceeds the limit of [" +
                                         std::to_string(limit) + "] bytes";
                stream.Close();
                restart();
                if (!stream.IsServer()) throw w32_exception(text, kErrorMalformed);
                YW_LOG_ERROR << text << ", connection ended, error [" << kErrorMalformed << "]";
                return false;
            }
        }
        got += n;
        if (got < length) return false;
        if (got > length) stream.m_early.assign(bytes + length, bytes + got);
        return true;
    };
    // Bytes of this message read by an earlier call.
    if (!stream.m_early.empty()) {
        std::vector<std::uint8_t> early;
        early.swap(stream.m_early);
        const std::uint64_t toHeader = std::min<std::uint64_t>(early.size(), kLengthBytes);
        std::memcpy(header, early.data(), toHeader);
        std::uint64_t toBody = 0;
        if (toHeader == kLengthBytes) {
            toBody = std::min<std::uint64_t>(early.size() - kLengthBytes, DecodeLength(header));
            toBody = std::min(toBody, limit);
            std::memcpy(bytes, early.data() + kLengthBytes, toBody);
        }
        if (toHeader + toBody < early.size()) {
            stream.m_early.assign(early.begin() + static_cast<std::ptrdiff_t>(toHeader + toBody),
                                  early.end());
        }
        const bool whole = advance(toHeader + toBody);
        if (whole) {
            receivedSize = length;
            return true;
        }
    }

    Slices slices(stream.Name(), timeouts);
    for (;;) {
        if (!stream.Connected()) {
            // The server end without a client: wait for one.
            pollfd waiting = {stream.m_listener.get(), POLLIN, 0};
            if (::poll(&waiting, 1, slices.WaitMs()) > 0) {
                restart();
                // Accepting failed (no descriptors left): wait out the slice
                // instead of asking again at once.
                if (!AcceptOne(stream, stream.m_listener.get()))
                    ::poll(nullptr, 0, slices.WaitMs());
            }
            if (!slices.Continue()) return false;
            continue;
        }
        // One read blocks for at most a slice; a zero slice does not block.
        const int sliceMs = slices.Unbounded() ? -1 : slices.SliceMs();
        const int fd = stream.m_connection.get();
        if (sliceMs != 0) SetReceiveTimeout(stream, fd, sliceMs, stream.m_receiveTimeoutMs);
        iovec parts[2];
        int count = 0;
        if (headerGot < kLengthBytes) {
            parts[count++] = {header + headerGot, kLengthBytes - headerGot};
            parts[count++] = {bytes, limit};
        } else {
            parts[count++] = {bytes + got, length - got};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::recvmsg(fd, &message, sliceMs == 0 ? MSG_DONTWAIT : 0);
        const int error = errno;
        if (n > 0) {
            if (advance(static_cast<std::uint64_t>(n))) {
                receivedSize = length;
                return true;
            }
            if (!stream.Connected()) continue;  // the length word was refused
            if (slices.Continue()) continue;
        } else if (n == 0) {
            ended("end of file");
            continue;
        } else if (error == EINTR) {
            continue;
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            // A whole slice without a byte: a client that connected
            // meanwhile replaces this one.
            if (stream.IsServer()) {
                const int current = stream.m_connection.get();
                AcceptOne(stream, stream.m_listener.get());
                if (stream.m_connection.get() != current) {
                    restart();
                    continue;
                }
            }
            if (slices.EndSlice()) continue;
        } else {
            ended(ErrnoText(error));
            continue;
        }
        // Half a message would be taken as the start of the next.
        if (headerGot > 0) stream.Close();
        return false;
    }
}

}  // namespace zvIPC
