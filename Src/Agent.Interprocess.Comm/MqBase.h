#pragma once
// One queue pair of an endpoint as seen from one end, with the buffer that
// a request is received into and a reply is built in.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/MqIo.h"

namespace zvIPC {

class MqBase : public MqIoBase {
public:
    using queue_ptr_t = std::shared_ptr<boost::interprocess::message_queue>;

    // Stores the fields and computes both names; opens nothing.
    MqBase(const std::string& endpoint, const std::string& suffix, NameHelper::mq_t inRole,
           NameHelper::mq_t outRole, std::uint64_t queueLength, std::uint64_t maxMessageSize);
    virtual ~MqBase();

    MqBase(const MqBase&) = delete;
    MqBase& operator=(const MqBase&) = delete;

    // Creates both queues (in, then out), failing when a name exists; mode
    // 0600.
    void CreateQueues();
    // Opens both existing queues (in, then out).
    void OpenQueues();
    // Removes both names (in, then out); never throws.
    void RemoveQueues() noexcept;
    // 0 sizes the buffer to the largest message; added bytes are zero.
    void ResizeBuffer(std::uint64_t size);
    std::string WaitingForClientText() const;

    const std::string& InQueueName() const { return m_inName; }
    const std::string& OutQueueName() const { return m_outName; }
    std::uint64_t QueueLength() const { return m_queueLength; }
    std::uint64_t MaxMessageSize() const { return m_maxMessageSize; }
    std::vector<std::uint8_t>& Buffer() { return m_buffer; }
    // Empty until the queues are created or opened.
    const queue_ptr_t& InQueue() const { return m_inQueue; }
    const queue_ptr_t& OutQueue() const { return m_outQueue; }

protected:
    // Refuses a pair whose queues belong to another user or are open to
    // others, before opening it.
    void RefuseForeignQueues() const;

private:
    queue_ptr_t CreateQueue(const std::string& name) const;
    static queue_ptr_t OpenQueue(const std::string& name);
    static void RemoveQueue(const std::string& name) noexcept;

    std::string m_suffix;
    std::string m_endpoint;
    std::string m_inName;
    std::string m_outName;
    std::uint64_t m_queueLength;
    std::uint64_t m_maxMessageSize;
    std::vector<std::uint8_t> m_buffer;
    queue_ptr_t m_inQueue;
    queue_ptr_t m_outQueue;
};

}  // namespace zvIPC
