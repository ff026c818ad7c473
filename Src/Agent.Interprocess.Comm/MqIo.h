#pragma once
// Timed transfers on a message queue under the retry rule of the local
// channel: waits of the short time-out, a stop predicate asked between them,
// and the long time-out as the overall limit.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <cstdint>
#include <functional>
#include <string>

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

class MqIoBase {
public:
    // True when the message was placed; false when the long time-out passed
    // or a stop was requested. Queue errors propagate.
    static bool Send(boost::interprocess::message_queue& queue, const std::string& queueName,
                     const void* data, std::uint64_t size, unsigned int priority,
                     const MqTimeouts& timeouts);
    // True with the message in the buffer; false as for Send, the outputs
    // then unchanged.
    static bool Receive(boost::interprocess::message_queue& queue, const std::string& queueName,
                        void* buffer, std::uint64_t bufferSize, std::uint64_t& receivedSize,
                        unsigned int& priority, const MqTimeouts& timeouts);
};

}  // namespace zvIPC
