#pragma once
// The open connections of one local HTTP(S) server and the body bytes they
// hold (the capacity of their body buffers), each under its bound. The server admits every accepted
// connection here; at the bound it makes room by closing the connection that has waited longest for
// its request. Connections update their own entry from their strands and the server from its accept
// completion, so every operation takes the registry's lock.
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace http {
namespace server3 {

class connection_nonssl;

class connection_registry {
public:
    connection_registry(std::size_t maxConnections, std::size_t maxBodyBytesTotal);
    connection_registry(const connection_registry&) = delete;
    connection_registry& operator=(const connection_registry&) = delete;

    // Enters a connection that was just accepted, as waiting for its first
    // request. Below the bound that is all. At the bound the entry of the
    // connection that has waited longest leaves and that connection is
    // handed back in `evicted`, for the caller to close; when no connection
    // waits, nothing is entered and the result is false: the caller closes
    // the new one.
    bool admit(const boost::shared_ptr<connection_nonssl>& connection,
               boost::shared_ptr<connection_nonssl>& evicted);
    // The connection's socket is closed (unknown ones are ignored).
    void remove(const connection_nonssl* connection);
    // Whether the connection waits for (or reads) a request and may be
    // closed to make room. A connection that starts waiting again becomes
    // the one that has waited least.
    void set_waiting(const connection_nonssl* connection, bool waiting);

    // Takes `bytes` of the body budget; false, taking nothing, when the
    // bodies held would pass the bound.
    bool reserve_body(std::size_t bytes);
    // Counts `bytes` that a body buffer already holds beyond what it
    // reserved (the buffer grew): memory held is counted, whatever the bound.
    void hold_body(std::size_t bytes);
    void release_body(std::size_t bytes);

    std::size_t size() const;
    // The bytes the body buffers hold now, and the most they held at once.
    std::size_t body_bytes() const;
    std::size_t peak_body_bytes() const;
    std::size_t max_connections() const;
    std::size_t max_body_bytes_total() const;
    // Tests lower the bounds; they apply from the next admission or body.
    void set_max_connections(std::size_t count);
    void set_max_body_bytes_total(std::size_t bytes);

private:
    struct entry {
        boost::weak_ptr<connection_nonssl> connection;
        // When the connection last started to wait, on the registry's own
        // count; smaller is longer ago.
        std::uint64_t since;
        bool waiting;
    };

    mutable std::mutex m_lock;
    std::unordered_map<const connection_nonssl*, entry> m_entries;
    std::uint64_t m_clock = 0;
    std::size_t m_bodyBytes = 0;
    std::size_t m_peakBodyBytes = 0;
    std::size_t m_maxConnections;
    std::size_t m_maxBodyBytesTotal;
};

}  // namespace server3
}  // namespace http
