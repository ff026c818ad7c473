#include "AsyncRpcCommon/processors/QueueProcessor.h"

#include <functional>
#include <vector>

#include "AsyncRpcCommon/Limits.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/settings/XmlParameters.h"
#include "core/threading/Stopwatch.h"

namespace ywAsyncRpcCommon {

ClientInfo_t::ClientInfo_t() : time(ProcessTimeNow()) {}

ClientInfo_t::client_data_t ClientInfo_t::SetClientData(const client_data_t& data) {
    client_data_t previous = clientData;
    clientData = data;
    return previous;
}

QueueProcessor::QueueProcessor(const utf_string& name) : m_name(name) {
    SetInterval(kDefaultThreadWaitTimeout);
}

QueueProcessor::~QueueProcessor() {
    // The thread calls into this object: it must end before the members go.
    StopThread(kDestructorStopMs);
}

int QueueProcessor::Start() {
    YW_LOG_VERBOSE << "called.";
    return StartProcessorThread() ? 1 : 0;
}

bool QueueProcessor::StartProcessorThread() {
    m_stopEvent.reset();
    return StartThread();
}

DWORD QueueProcessor::Stop(DWORD timeoutMs) {
    YW_LOG_VERBOSE << "timeout [" << timeoutMs << "]";
    const ywCore::CountdownTimer_t countdown(timeoutMs);
    m_stopEvent.set();
    std::size_t sendCount = 0;
    std::size_t receiveCount = 0;
    {
        // Released outside the lock: a queue's last holder may free data.
        Sessions_t sendQueues;
        Sessions_t receiveQueues;
        {
            std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
            sendQueues.swap(m_sendQueues);
            receiveQueues.swap(m_receiveQueues);
        }
        sendCount = sendQueues.size();
        receiveCount = receiveQueues.size();
    }
    if (sendCount != 0 || receiveCount != 0) {
        YW_LOG_VERBOSE << "cleared: send queue [" << sendCount << "], receive queue ["
                       << receiveCount << "]";
    }
    return StopThread(countdown.GetRemainingMs(kMinStopMs));
}

// ---- queues ----

SessionQueue_ptr_t QueueProcessor::GetQueue(Sessions_t& queues, const utf_string& deviceId,
                                            QueueFactory_t create, QueueCreated_t created) {
    SessionQueue_ptr_t queue;
    const std::size_t most = GetQueueLimits().maxDevices;
    {
        std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
        const auto it = queues.find(deviceId);
        if (it != queues.end()) return it->second;
        if (queues.size() >= most) RefuseNewDevice(deviceId, most);
        queue = (this->*create)(deviceId);
        queues.emplace(deviceId, queue);
    }
    (this->*created)(deviceId, queue);
    return queue;
}

SessionQueue_ptr_t QueueProcessor::FindQueue(Sessions_t& queues, const utf_string& deviceId) {
    std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
    const auto it = queues.find(deviceId);
    return it == queues.end() ? SessionQueue_ptr_t() : it->second;
}

QueueProcessor::DeviceQueues_t QueueProcessor::FindQueues(const utf_string& deviceId) {
    DeviceQueues_t found;
    std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
    const auto send = m_sendQueues.find(deviceId);
    if (send != m_sendQueues.end()) found.send = send->second;
    const auto receive = m_receiveQueues.find(deviceId);
    if (receive != m_receiveQueues.end()) found.receive = receive->second;
    return found;
}

void QueueProcessor::RefuseNewDevice(const utf_string& deviceId, std::size_t most) {
    const utf_string text = "new device ID [" + deviceId +
                            "] refused, devices exceed the limit of [" + std::to_string(most) + "]";
    YW_LOG_WARN << text;
    throw w32_exception(text, kErrorTooLarge);
}

SessionQueue_ptr_t QueueProcessor::GetSendQueue(const utf_string& deviceId) {
    return GetQueue(m_sendQueues, deviceId, &QueueProcessor::CreateSendQueue,
                    &QueueProcessor::OnSendQueueCreated);
}

SessionQueue_ptr_t QueueProcessor::GetReceiveQueue(const utf_string& deviceId) {
    return GetQueue(m_receiveQueues, deviceId, &QueueProcessor::CreateReceiveQueue,
                    &QueueProcessor::OnReceiveQueueCreated);
}

SessionQueue_ptr_t QueueProcessor::CreateSendQueue(const utf_string& /*deviceId*/) {
    return std::make_shared<SessionQueue_t>(GetDataCreator());
}

SessionQueue_ptr_t QueueProcessor::CreateReceiveQueue(const utf_string& /*deviceId*/) {
    return std::make_shared<SessionQueue_t>(GetDataCreator());
}

void QueueProcessor::OnSendQueueCreated(const utf_string& deviceId,
                                        const SessionQueue_ptr_t& queue) {
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], Read size [" << queue->GetEffectiveReadSize()
                   << "]";
}

void QueueProcessor::OnReceiveQueueCreated(const utf_string& deviceId,
                                           const SessionQueue_ptr_t& queue) {
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], Read size [" << queue->GetEffectiveReadSize()
                   << "]";
}

IDataCreator_ptr_t QueueProcessor::GetDataCreator() {
    return std::make_shared<DefaultDataCreator>();
}

utf_string QueueProcessor::Send(const utf_string& deviceId, const IDataExchange_ptr_t& data) {
    const utf_string id = SendImpl(deviceId, data);
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], SendQueue data ID [" << id << "]";
    return id;
}

utf_string QueueProcessor::SendImpl(const utf_string& deviceId, const IDataExchange_ptr_t& data) {
    // The manifest carries each property as an element of that name: a key
    // that cannot be one makes a manifest the peer refuses whole, and the
    // session, with everything queued behind it, would never get across.
    if (data) {
        for (const auto& property : data->GetProperties().GetMap()) {
            if (ywCore::xml::IsXmlElementName(property.first)) continue;
            const utf_string text =
                "data property key [" + property.first + "] is not an element name";
            YW_LOG_WARN << "device ID [" << deviceId << "], " << text;
            throw w32_exception(text, ZV_EINVAL);
        }
    }
    utf_string id;
    // A queue that expiry has just dropped takes nothing; the map then holds
    // its successor (or none, and GetSendQueue makes one).
    while (id.empty()) id = GetSendQueue(deviceId)->Add(data);
    OnDataQueued(deviceId, id);
    return id;
}

void QueueProcessor::OnDataQueued(const utf_string& /*deviceId*/, const utf_string& /*dataId*/) {}

bool QueueProcessor::CancelSend(const utf_string& deviceId, const utf_string& dataId,
                                SessionResults_t& results) {
    return GetSendQueue(deviceId)->RemoveSession(dataId, results, kSessionCanceled, 1,
                                                 utf_string());
}

std::size_t QueueProcessor::RemoveAllSendSessions(const utf_string& deviceId,
                                                  SessionResults_t& results, int status,
                                                  std::int64_t errorCode,
                                                  const utf_string& message) {
    return GetSendQueue(deviceId)->RemoveAllSessions(results, status, errorCode, message);
}

std::size_t QueueProcessor::RemoveAllReceiveSessions(const utf_string& deviceId,
                                                     SessionResults_t& results, int status,
                                                     std::int64_t errorCode,
                                                     const utf_string& message) {
    return GetReceiveQueue(deviceId)->RemoveAllSessions(results, status, errorCode, message);
}

std::size_t QueueProcessor::CancelSendSessions(const utf_string& deviceId, int status,
                                               std::int64_t errorCode, const utf_string& message) {
    SessionResults_t results;
    RemoveAllSendSessions(deviceId, results, status, errorCode, message);
    return OnSendComplete(deviceId, results);
}

std::size_t QueueProcessor::CancelReceiveSessions(const utf_string& deviceId, int status,
                                                  std::int64_t errorCode,
                                                  const utf_string& message) {
    SessionResults_t results;
    RemoveAllReceiveSessions(deviceId, results, status, errorCode, message);
    return OnReceiveComplete(deviceId, results);
}

std::size_t QueueProcessor::GetSendQueueSize(const utf_string& deviceId) {
    return GetSendQueue(deviceId)->GetSize();
}

bool QueueProcessor::HasSendData(const utf_string& deviceId) {
    return GetSendQueue(deviceId)->HasData();
}

ywCore::event_handle_t QueueProcessor::GetSendQueueEvent(const utf_string& deviceId) {
    return GetSendQueue(deviceId)->GetResumeEvent();
}

// ---- sinks ----

bool QueueProcessor::AddEvent(const IQueueProcessorEvent_ptr_t& sink) {
    std::lock_guard<std::recursive_mutex> lock(m_eventsLock);
    return m_events.insert(sink).second;
}

bool QueueProcessor::RemoveEvent(const IQueueProcessorEvent_ptr_t& sink) {
    std::lock_guard<std::recursive_mutex> lock(m_eventsLock);
    return m_events.erase(sink) != 0;
}

std::size_t QueueProcessor::GetEvents(Events_t& sinks) {
    std::lock_guard<std::recursive_mutex> lock(m_eventsLock);
    sinks = m_events;
    return sinks.size();
}

std::size_t QueueProcessor::OnSendComplete(const utf_string& deviceId, SessionResults_t& results) {
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], results count [" << results.size() << "]";
    if (results.empty()) return 0;
    Events_t sinks;
    GetEvents(sinks);
    return OnSessionComplete(sinks, true, deviceId, results);
}

std::size_t QueueProcessor::OnReceiveComplete(const utf_string& deviceId,
                                              SessionResults_t& results) {
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], results count [" << results.size() << "]";
    if (results.empty()) return 0;
    Events_t sinks;
    GetEvents(sinks);
    return OnSessionComplete(sinks, false, deviceId, results);
}

std::size_t QueueProcessor::OnSessionComplete(const Events_t& sinks, bool send,
                                              const utf_string& deviceId,
                                              SessionResults_t& results) {
    const std::size_t count = results.size();
    YW_LOG_VERBOSE << "bSend [" << (send ? 1 : 0) << "], deviceID [" << deviceId
                   << "], results count [" << count << "]";
    while (!results.empty()) {
        const SessionResult_t& result = results.front();
        const auto call = [&](IQueueProcessorEvent& sink) {
            if (send) {
                sink.OnSendComplete(*this, deviceId, result);
            } else {
                sink.OnReceiveComplete(*this, deviceId, result);
            }
        };
        // Passed by reference: a function object of a reference needs no
        // allocation of its own per result.
        CallSinks(sinks, std::cref(call));
        results.pop_front();
    }
    return count;
}

void QueueProcessor::NotifyWakeup(DWORD waitResult, counter_t counter) {
    ForEachSink([&](IQueueProcessorEvent& sink) { sink.OnWakeup(*this, waitResult, counter); });
}

void QueueProcessor::ForEachSink(const std::function<void(IQueueProcessorEvent&)>& call) {
    Events_t sinks;
    GetEvents(sinks);
    CallSinks(sinks, call);
}

void QueueProcessor::CallSinks(const Events_t& sinks,
                               const std::function<void(IQueueProcessorEvent&)>& call) {
    for (const auto& sink : sinks) {
        se_exception_initializer guard;
        try {
            call(*sink);
        }
        YW_GUARD_CATCH(guard)
    }
}

// ---- thread ----

void QueueProcessor::OnWakeup(DWORD waitResult, counter_t counter) {
    CheckClients();
    CheckQueueTimeouts();
    NotifyWakeup(waitResult, counter);
}

DWORD QueueProcessor::GetWaitTimeout(counter_t /*counter*/) {
    return GetInterval();
}

void QueueProcessor::CheckQueueTimeouts() {
    CheckSendTimeouts();
    CheckReceiveTimeouts();
}

void QueueProcessor::CheckSendTimeouts() {
    TimeoutSessions_t timedOut;
    {
        std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
        SessionsTimeout(ProcessTimeNow() - m_sendQueueTimeout, m_sendQueues, timedOut);
    }
    ReportTimeouts(timedOut, true);
}

void QueueProcessor::CheckReceiveTimeouts() {
    TimeoutSessions_t timedOut;
    {
        std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
        SessionsTimeout(ProcessTimeNow() - m_receiveQueueTimeout, m_receiveQueues, timedOut);
    }
    ReportTimeouts(timedOut, false);
}

void QueueProcessor::ReportTimeouts(TimeoutSessions_t& timedOut, bool send) {
    for (auto& device : timedOut) {
        se_exception_initializer guard;
        try {
            if (send) {
                OnSendComplete(device.first, device.second);
            } else {
                OnReceiveComplete(device.first, device.second);
            }
        }
        YW_GUARD_CATCH(guard)
    }
}

void QueueProcessor::SessionsTimeout(double expiredMoment, Sessions_t& queues,
                                     TimeoutSessions_t& timedOut) {
    for (auto it = queues.begin(); it != queues.end();) {
        const SessionQueue_ptr_t queue = it->second;
        SessionResults_t results;
        const SessionQueue_t::ExpiryPass_t pass = queue->ExpireIdle(expiredMoment, results);
        if (!results.empty()) timedOut[it->first] = std::move(results);
        if (!pass.expired) {
            ++it;
            continue;
        }
        const TimeStamp_t updated = queue->GetUpdated();
        YW_LOG_VERBOSE << "empty queue with key [" << it->first << "] updated at ["
                       << updated.GetProcessSeconds() << "] is deleted, expired moment ["
                       << expiredMoment << "]. Created ["
                       << LocalTimeToString(queue->GetCreated().GetUtc()) << "], updated ["
                       << LocalTimeToString(updated.GetUtc()) << "]";
        it = queues.erase(it);
    }
}

// ---- settings ----

double QueueProcessor::GetSendQueueTimeout() {
    std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
    return m_sendQueueTimeout;
}

double QueueProcessor::SetSendQueueTimeout(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
    std::swap(m_sendQueueTimeout, seconds);
    return seconds;
}

double QueueProcessor::GetReceiveQueueTimeout() {
    std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
    return m_receiveQueueTimeout;
}

double QueueProcessor::SetReceiveQueueTimeout(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(m_queuesLock);
    std::swap(m_receiveQueueTimeout, seconds);
    return seconds;
}

double QueueProcessor::GetClientCacheTimeout() {
    std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
    return m_clientCacheTimeout;
}

double QueueProcessor::SetClientCacheTimeout(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(m_clientsLock);
    std::swap(m_clientCacheTimeout, seconds);
    return seconds;
}

DWORD QueueProcessor::GetThreadWaitTimeout() {
    return GetInterval();
}

DWORD QueueProcessor::SetThreadWaitTimeout(DWORD milliseconds) {
    return SetInterval(milliseconds);
}

}  // namespace ywAsyncRpcCommon
