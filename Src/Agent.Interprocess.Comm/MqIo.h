#pragma once
// Timed transfers of one message on an endpoint's stream socket under the
// retry rule of the local channel: waits of the short time-out, a stop
// predicate asked between them, and the long time-out as the overall limit.
// Each message travels as its length (unsigned 32-bit, little-endian) and
// then its bytes.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/host/UniqueFd.h"

namespace zvIPC {

using StopRequestedFunc_t = std::function<bool()>;

class MqTimeouts {
public:
    // Throws std::runtime_error ("MqTimeouts - ... is invalid") when a
    // time-out is not-a-date-time or negative infinity, or the long one is
    // shorter than the short one.
    MqTimeouts(const boost::posix_time::time_duration& shortTimeout,
               const boost::posix_time::time_duration& longTimeout,
               const StopRequestedFunc_t& stopRequested);

    const boost::posix_time::time_duration& ShortTimeout() const { return m_short; }
    const boost::posix_time::time_duration& LongTimeout() const { return m_long; }
    const StopRequestedFunc_t& StopRequested() const { return m_stop; }

private:
    boost::posix_time::time_duration m_short;
    boost::posix_time::time_duration m_long;
    StopRequestedFunc_t m_stop;
};

// One end of an endpoint's channel: the connection to the peer and, at the
// server end, the listening socket. The server end takes one client at a
// time: a new connection replaces the current one, and a connection that
// ends leaves the end waiting for the next. The client end learns of an
// ended connection by an exception.
class MqStream {
public:
    // name: the socket path, for log lines and error texts; maxMessageSize:
    // the largest message in either direction.
    MqStream(std::string name, std::uint64_t maxMessageSize);

    MqStream(const MqStream&) = delete;
    MqStream& operator=(const MqStream&) = delete;

    const std::string& Name() const { return m_name; }
    std::uint64_t MaxMessageSize() const { return m_maxMessageSize; }

    // The server end: connections are accepted on this socket while a
    // request is awaited.
    void SetListener(ywCore::UniqueFd listener) { m_listener = std::move(listener); }
    bool IsServer() const { return static_cast<bool>(m_listener); }

    // Takes a connected socket (in blocking mode) as the connection, ending
    // the current one.
    void Attach(ywCore::UniqueFd connection);
    bool Connected() const { return static_cast<bool>(m_connection); }
    int ConnectionFd() const { return m_connection.get(); }
    // Ends the connection (the peer sees end of file).
    void Close() noexcept;

private:
    friend class MqIoBase;

    std::string m_name;
    std::uint64_t m_maxMessageSize;
    ywCore::UniqueFd m_listener;
    ywCore::UniqueFd m_connection;
    // The receive time-out set on the connection, in milliseconds; -1 for
    // none (a new socket's).
    int m_receiveTimeoutMs = -1;
    // Bytes read past the end of a message (a peer that sent the next one
    // early): the start of the next message.
    std::vector<std::uint8_t> m_early;
};

class MqIoBase {
public:
    // True when the whole message was written; false when the long
    // time-out passed or a stop was requested (a message cut off that way
    // ends the connection, so the peer never reads half of it). A message
    // larger than the stream's largest message throws w32_exception (27).
    // Without a connection, or when it ends: the server end closes it and
    // returns false (the reply is lost with its client); the client end
    // closes it and throws std::runtime_error.
    static bool Send(MqStream& stream, const void* data, std::uint64_t size,
                     const MqTimeouts& timeouts);
    // True with one whole message in the buffer and its size set; false as
    // for Send, the outputs then unchanged, and a message received in part
    // ends the connection. The server end accepts connections meanwhile and
    // goes on waiting when one ends; a length above the largest message (or
    // the buffer) ends the connection with a logged error (22). The client
    // end closes and throws: std::runtime_error when the connection ends,
    // w32_exception (22) for a length too large.
    static bool Receive(MqStream& stream, void* buffer, std::uint64_t bufferSize,
                        std::uint64_t& receivedSize, const MqTimeouts& timeouts);
};

}  // namespace zvIPC
