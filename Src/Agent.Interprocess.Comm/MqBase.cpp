#include "Agent.Interprocess.Comm/MqBase.h"

#include <boost/interprocess/permissions.hpp>

#include "Agent.Interprocess.Comm/SharedObjectCheck.h"
#include "core/logging/logsite.h"
#include "core/threading/ProcessSettings.h"

namespace zvIPC {

namespace bip = boost::interprocess;

MqBase::MqBase(const std::string& endpoint, const std::string& suffix, NameHelper::mq_t inRole,
               NameHelper::mq_t outRole, std::uint64_t queueLength, std::uint64_t maxMessageSize)
    : m_suffix(suffix),
      m_endpoint(endpoint),
      m_inName(NameHelper::QueueName(endpoint, suffix, inRole)),
      m_outName(NameHelper::QueueName(endpoint, suffix, outRole)),
      m_queueLength(queueLength),
      m_maxMessageSize(maxMessageSize) {
    YW_LOG_VERBOSE << "endpoint [" << endpoint << "], suffix [" << suffix << "], in type ["
                   << inRole << "], out type [" << outRole << "], queue length [" << queueLength
                   << "], max message size [" << maxMessageSize << "]";
}

MqBase::~MqBase() = default;

MqBase::queue_ptr_t MqBase::CreateQueue(const std::string& name) const {
    YW_LOG_VERBOSE << "queue [" << name << "], queue length [" << m_queueLength
                   << "], max message size [" << m_maxMessageSize << "]";
    return std::make_shared<bip::message_queue>(
        bip::create_only, name.c_str(), m_queueLength, m_maxMessageSize,
        bip::permissions(static_cast<unsigned>(ywCore::GetDefaultAccessMode())));
}

MqBase::queue_ptr_t MqBase::OpenQueue(const std::string& name) {
    YW_LOG_VERBOSE << "queue [" << name << "]";
    return std::make_shared<bip::message_queue>(bip::open_only, name.c_str());
}

void MqBase::CreateQueues() {
    m_inQueue = CreateQueue(m_inName);
    m_outQueue = CreateQueue(m_outName);
}

void MqBase::OpenQueues() {
    m_inQueue = OpenQueue(m_inName);
    m_outQueue = OpenQueue(m_outName);
}

void MqBase::RemoveQueue(const std::string& name) noexcept {
    bool result = false;
    try {
        result = bip::message_queue::remove(name.c_str());
    } catch (...) {
        result = false;
    }
    YW_LOG_VERBOSE << "queue [" << name << "], result [" << (result ? 1 : 0) << "]";
}

void MqBase::RemoveQueues() noexcept {
    RemoveQueue(m_inName);
    RemoveQueue(m_outName);
}

void MqBase::RefuseForeignQueues() const {
    RefuseForeignSharedObject(m_inName);
    RefuseForeignSharedObject(m_outName);
}

void MqBase::ResizeBuffer(std::uint64_t size) {
    m_buffer.resize(size == 0 ? m_maxMessageSize : size, 0);
}

std::string MqBase::WaitingForClientText() const {
    return "Waiting for client to connect, endpoint in [" + m_inName + "], endpoint out [" +
           m_outName + "]";
}

}  // namespace zvIPC
