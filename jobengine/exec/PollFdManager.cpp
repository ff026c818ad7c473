#include "jobengine/exec/PollFdManager.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/logging/logsite.h"

namespace JobEngine {

namespace {

// A step waits this long for a pipe to become ready; after a step that read
// nothing the thread pauses, so that pipes that only report their hang-up
// (a child that closed its streams and has not been reaped) cost no spin.
constexpr int kPollStepTimeoutMs = 10;
constexpr std::chrono::milliseconds kIdlePause{50};

}  // namespace

void write_all_and_close(ywCore::UniqueFd fd, std::string text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        } else {
            break;
        }
    }
}

BasePollFdManager::BasePollFdManager(std::size_t stream_limit)
    : m_stream_limit(stream_limit), m_slots(kMinSlots, pollfd{-1, POLLIN, 0}) {
    for (std::size_t i = 0; i < kMinSlots; ++i) m_free_slots.insert(i);
}

BasePollFdManager::~BasePollFdManager() = default;

std::unique_lock<std::mutex> BasePollFdManager::outside_lock() {
    ++m_outside;
    std::unique_lock<std::mutex> lock(m_lock);
    --m_outside;
    lock_taken();
    return lock;
}

void BasePollFdManager::add_fd(const zv::uuid::uuid_t& exec_id, pid_t pid, int stream,
                               ywCore::UniqueFd fd) {
    const std::unique_lock<std::mutex> lock = outside_lock();
    ++m_changes;
    std::size_t slot = m_slots.size();
    if (!m_free_slots.empty()) {
        slot = *m_free_slots.begin();
        m_free_slots.erase(m_free_slots.begin());
    } else {
        m_slots.push_back(pollfd{-1, POLLIN, 0});
    }
    m_slots[slot] = pollfd{fd.get(), POLLIN, 0};
    const Key key(pid, stream);
    m_registrations.insert(Registration{key, slot});
    Stream entry;
    entry.fd = std::move(fd);
    entry.filter = std::make_unique<PollerOutputFilter>(exec_id, *this, m_stream_limit);
    m_streams[key] = std::move(entry);
    registration_added();
}

bool BasePollFdManager::remove_fd(pid_t pid, int stream, std::string& output, bool compact) {
    const std::unique_lock<std::mutex> lock = outside_lock();
    ++m_changes;
    output.clear();
    const Key key(pid, stream);
    auto& byKey = m_registrations.get<ByKey>();
    const auto registration = byKey.find(key);
    const auto found = m_streams.find(key);
    if (registration == byKey.end()) {
        if (found != m_streams.end()) m_streams.erase(found);
        return false;
    }
    const std::size_t slot = registration->slot;
    Stream& entry = found->second;
    // Only what the pipe holds now: a process that inherited the pipe from
    // the child and keeps writing must not hold the drain (and the lock).
    int pending = 0;
    if (::ioctl(entry.fd.get(), FIONREAD, &pending) != 0) pending = 0;
    std::size_t left = pending > 0 ? static_cast<std::size_t>(pending) : 0;
    while (left > 0) {
        const ssize_t n = ::read(entry.fd.get(), m_buffer, std::min(left, sizeof m_buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        entry.filter->scan(m_buffer, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
    entry.fd.reset();
    output = entry.filter->take_output();
    const bool overflowed = entry.filter->overflowed();
    m_streams.erase(found);
    m_slots[slot].fd = -1;
    m_slots[slot].revents = 0;
    byKey.erase(registration);
    m_free_slots.insert(slot);
    if (compact) compact_slots_locked();
    return overflowed;
}

void BasePollFdManager::write_to_child(ywCore::UniqueFd fd, std::string text) {
    std::thread(
        [](ywCore::UniqueFd target, std::string content) {
            write_all_and_close(std::move(target), std::move(content));
        },
        std::move(fd), std::move(text))
        .detach();
}

void BasePollFdManager::append_output(std::string& text, const char* data, std::size_t length) {
    text.append(data, length);
}

bool BasePollFdManager::read_fd(pollfd& entry, PollerOutputFilter& filter) {
    if ((entry.revents & POLLIN) == 0) return false;
    entry.revents = 0;
    const ssize_t n = ::read(entry.fd, m_buffer, sizeof m_buffer);
    if (n <= 0) return false;
    filter.scan(m_buffer, static_cast<std::size_t>(n));
    return true;
}

bool BasePollFdManager::poll_once(int timeout_ms) {
    if (m_slots.empty()) return false;
    const int ready = ::poll(m_slots.data(), m_slots.size(), timeout_ms);
    if (ready <= 0) return false;
    bool delivered = false;
    int handled = 0;
    const auto& bySlot = m_registrations.get<BySlot>();
    for (std::size_t slot = 0; slot < m_slots.size() && handled < ready; ++slot) {
        pollfd& entry = m_slots[slot];
        if (entry.fd < 0 || entry.revents == 0) continue;
        const auto registration = bySlot.find(slot);
        if (registration != bySlot.end() &&
            (registration->key.second == 1 || registration->key.second == 2)) {
            const auto found = m_streams.find(registration->key);
            if (found != m_streams.end() && read_fd(entry, *found->second.filter)) {
                ++m_changes;
                delivered = true;
            }
        }
        entry.revents = 0;
        ++handled;
    }
    return delivered;
}

void BasePollFdManager::compact_slots_locked() {
    while (m_slots.size() > kMinSlots && m_slots.back().fd == -1) {
        m_free_slots.erase(m_slots.size() - 1);
        m_slots.pop_back();
    }
}

void BasePollFdManager::compact_slots() {
    const std::unique_lock<std::mutex> lock = outside_lock();
    compact_slots_locked();
}

std::size_t BasePollFdManager::active_fd_count() {
    const std::unique_lock<std::mutex> lock = outside_lock();
    return m_slots.size() - m_free_slots.size();
}

std::size_t BasePollFdManager::slot_count() {
    const std::unique_lock<std::mutex> lock = outside_lock();
    return m_slots.size();
}

int BasePollFdManager::change_count() {
    const std::unique_lock<std::mutex> lock = outside_lock();
    return m_changes;
}

int BasePollFdManager::slot_of(pid_t pid, int stream) {
    const std::unique_lock<std::mutex> lock = outside_lock();
    const auto& byKey = m_registrations.get<ByKey>();
    const auto found = byKey.find(Key(pid, stream));
    return found == byKey.end() ? -1 : static_cast<int>(found->slot);
}

std::vector<int> BasePollFdManager::get_fds() {
    const std::unique_lock<std::mutex> lock = outside_lock();
    std::vector<int> fds;
    fds.reserve(m_slots.size());
    for (const auto& entry : m_slots) fds.push_back(entry.fd);
    return fds;
}

PollFdManager::PollFdManager(std::size_t stream_limit)
    : BasePollFdManager(stream_limit), m_thread([this] { thread_main(); }) {}

PollFdManager::~PollFdManager() {
    Stop();
}

void PollFdManager::Stop() {
    {
        const std::unique_lock<std::mutex> lock = outside_lock();
        if (m_stop) return;
        m_stop = true;
        m_wake.notify_one();
        YW_LOG_INFO << "Requesting polling thread " << static_cast<const void*>(this) << " to stop";
    }
    m_thread.join();
    YW_LOG_INFO << "Polling thread " << static_cast<const void*>(this) << " finished and joined";
}

void PollFdManager::registration_added() {
    m_wake.notify_one();
}

void PollFdManager::lock_taken() {
    // The polling thread may be standing aside for this caller.
    m_wake.notify_one();
}

std::uint64_t PollFdManager::cycle_count() {
    const std::unique_lock<std::mutex> lock = outside_lock();
    return m_cycles;
}

void PollFdManager::thread_main() {
    YW_LOG_INFO << "Started polling thread " << static_cast<const void*>(this);
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        ++m_cycles;
        if (!has_registrations_locked()) {
            // Idle: asleep until a registration or the stop.
            m_wake.wait(lock, [this] { return m_stop || has_registrations_locked(); });
            continue;
        }
        if (!poll_once(kPollStepTimeoutMs)) {
            m_wake.wait_for(lock, kIdlePause);
            continue;
        }
        // Data keeps coming: read on, but let a registration or a removal
        // in first (std::mutex hands over to nobody by itself).
        if (outside_callers()) {
            m_wake.wait(lock, [this] { return m_stop || !outside_callers(); });
        }
    }
    YW_LOG_INFO << "Polling thread " << static_cast<const void*>(this) << " requested to stop";
}

}  // namespace JobEngine
