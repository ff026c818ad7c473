#include "Agent.Interprocess.Comm/MqIo.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <stdexcept>

#include "Agent.Interprocess.Comm/Limits.h"
#include "core/logging/logsite.h"

namespace zvIPC {

namespace {

namespace pt = boost::posix_time;

bool IsInvalid(const pt::time_duration& d) {
    return d.is_not_a_date_time() || d.is_neg_infinity();
}

void Refuse(const char* what) {
    YW_LOG_WARN << what;
    throw std::runtime_error(std::string("MqTimeouts - ") + what);
}

// One transfer under the retry rule. tryOnce transfers without waiting;
// waitUntil waits until the wall-clock deadline; waitForever blocks.
template <class TryOnce, class WaitUntil, class WaitForever>
bool Transfer(const std::string& queueName, const MqTimeouts& timeouts, TryOnce tryOnce,
              WaitUntil waitUntil, WaitForever waitForever) {
    const auto& shortTimeout = timeouts.ShortTimeout();
    const auto& longTimeout = timeouts.LongTimeout();
    const auto& stop = timeouts.StopRequested();
    if (shortTimeout.is_pos_infinity() || (longTimeout.is_pos_infinity() && !stop)) {
        waitForever();
        return true;
    }
    if (tryOnce()) return true;
    const auto start = std::chrono::steady_clock::now();
    // The first wait takes the short time-out as given; a zero or negative
    // one is not repeated as is, which would spin.
    auto slice = shortTimeout;
    const auto minSlice = pt::milliseconds(static_cast<long>(kMinQueueWaitSliceMs));
    for (;;) {
        // Queue waits take a wall-clock deadline; each is one short slice.
        if (waitUntil(pt::microsec_clock::universal_time() + slice)) return true;
        if (slice < minSlice) slice = minSlice;
        if (stop && stop()) {
            YW_LOG_VERBOSE << "queue [" << queueName << "], stop was requested";
            YW_LOG_VERBOSE << "queue [" << queueName << "], failed";
            return false;
        }
        if (longTimeout.is_pos_infinity()) continue;
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
        const auto longMs = longTimeout.total_microseconds() / 1000;
        if (longMs <= elapsedMs) {
            YW_LOG_VERBOSE << "queue [" << queueName << "], failed";
            return false;
        }
    }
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

bool MqIoBase::Send(boost::interprocess::message_queue& queue, const std::string& queueName,
                    const void* data, std::uint64_t size, unsigned int priority,
                    const MqTimeouts& timeouts) {
    return Transfer(
        queueName, timeouts, [&] { return queue.try_send(data, size, priority); },
        [&](const pt::ptime& deadline) { return queue.timed_send(data, size, priority, deadline); },
        [&] { queue.send(data, size, priority); });
}

bool MqIoBase::Receive(boost::interprocess::message_queue& queue, const std::string& queueName,
                       void* buffer, std::uint64_t bufferSize, std::uint64_t& receivedSize,
                       unsigned int& priority, const MqTimeouts& timeouts) {
    boost::interprocess::message_queue::size_type got = 0;
    unsigned int prio = 0;
    const bool ok = Transfer(
        queueName, timeouts, [&] { return queue.try_receive(buffer, bufferSize, got, prio); },
        [&](const pt::ptime& deadline) {
            return queue.timed_receive(buffer, bufferSize, got, prio, deadline);
        },
        [&] { queue.receive(buffer, bufferSize, got, prio); });
    if (ok) {
        receivedSize = got;
        priority = prio;
    }
    return ok;
}

}  // namespace zvIPC
