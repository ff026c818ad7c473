#include "Agent.Service.Lib/httpserver/connection_registry.h"

#include <limits>

namespace http {
namespace server3 {

connection_registry::connection_registry(std::size_t maxConnections, std::size_t maxBodyBytesTotal)
    : m_maxConnections(maxConnections), m_maxBodyBytesTotal(maxBodyBytesTotal) {}

bool connection_registry::admit(const boost::shared_ptr<connection_nonssl>& connection,
                                boost::shared_ptr<connection_nonssl>& evicted) {
    evicted.reset();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_entries.size() >= m_maxConnections) {
        auto oldest = m_entries.end();
        std::uint64_t since = std::numeric_limits<std::uint64_t>::max();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->second.waiting && it->second.since < since &&
                !it->second.connection.expired()) {
                oldest = it;
                since = it->second.since;
            }
        }
        if (oldest == m_entries.end()) return false;
        evicted = oldest->second.connection.lock();
        m_entries.erase(oldest);
    }
    m_entries[connection.get()] = entry{connection, ++m_clock, true};
    return true;
}

void connection_registry::remove(const connection_nonssl* connection) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.erase(connection);
}

void connection_registry::set_waiting(const connection_nonssl* connection, bool waiting) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_entries.find(connection);
    if (it == m_entries.end()) return;
    if (waiting && !it->second.waiting) it->second.since = ++m_clock;
    it->second.waiting = waiting;
}

bool connection_registry::reserve_body(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (bytes > m_maxBodyBytesTotal || m_bodyBytes > m_maxBodyBytesTotal - bytes) return false;
    m_bodyBytes += bytes;
    if (m_bodyBytes > m_peakBodyBytes) m_peakBodyBytes = m_bodyBytes;
    return true;
}

void connection_registry::hold_body(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bodyBytes += bytes;
    if (m_bodyBytes > m_peakBodyBytes) m_peakBodyBytes = m_bodyBytes;
}

void connection_registry::release_body(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bodyBytes -= bytes < m_bodyBytes ? bytes : m_bodyBytes;
}

std::size_t connection_registry::size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
}

std::size_t connection_registry::body_bytes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bodyBytes;
}

std::size_t connection_registry::peak_body_bytes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_peakBodyBytes;
}

std::size_t connection_registry::max_connections() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_maxConnections;
}

std::size_t connection_registry::max_body_bytes_total() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_maxBodyBytesTotal;
}

void connection_registry::set_max_connections(std::size_t count) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_maxConnections = count;
}

void connection_registry::set_max_body_bytes_total(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_maxBodyBytesTotal = bytes;
}

}  // namespace server3
}  // namespace http
