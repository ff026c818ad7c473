#include "AsyncRpcCommon/tasks/SendTaskData.h"

#include <ios>
#include <sstream>
#include <utility>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/threading/EventPrimitive.h"

namespace ywAsyncRpcCommon {

namespace {

// 0 on success, else the event library's error number.
int SetHandle(const ywCore::event_handle_t& handle) {
    return neosmart::SetEvent(handle.get());
}
int ResetHandle(const ywCore::event_handle_t& handle) {
    return neosmart::ResetEvent(handle.get());
}

// "error [n], (0xh) - text" of a failed set or reset.
utf_string EventErrorText(int rc) {
    std::ostringstream text;
    text << "error [" << rc << "], (0x" << std::hex << rc << std::dec << ") - "
         << ywCore::GetErrorMessage(static_cast<DWORD>(rc));
    return text.str();
}

}  // namespace

SendTaskData::SendTaskData(const ISendTaskCallback_ptr_t& callback) : m_callback(callback) {}

void SendTaskData::SetTaskId(const utf_string& taskId) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_taskId = taskId;
}

utf_string SendTaskData::GetTaskId() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_taskId;
}

utf_string SendTaskData::GetDeviceId() const {
    return m_callback ? m_callback->GetDeviceId() : utf_string();
}

utf_string SendTaskData::GetTargetHandler() const {
    return m_callback ? m_callback->GetTargetHandler() : utf_string();
}

utf_string SendTaskData::ToString() const {
    return "Device ID [" + GetDeviceId() + "], task ID [" + GetTaskId() + "], handler [" +
           GetTargetHandler() + "]";
}

void SendTaskData::SetSendStatus(const utf_string& dataId, SendStatus_t status, bool overwrite) {
    const std::int64_t queued = status == Queued ? ++m_queuedCount : m_queuedCount.load();
    YW_LOG_VERBOSE << ToString() << " - data ID [" << dataId << "], status ["
                   << SendStatusToString(status) << "], overwrite [" << (overwrite ? 1 : 0)
                   << "], queued [" << queued << "]";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const auto found = m_pending.find(dataId);
    if (found == m_pending.end()) {
        m_pending.emplace(dataId, status);
    } else if (overwrite) {
        found->second = status;
    }
    SetEventStatus();
}

bool SendTaskData::IsSentCompleted() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return IsSentCompletedImpl();
}

bool SendTaskData::IsSentCompletedImpl() {
    bool completed = true;
    for (const auto& entry : m_pending) {
        if (!IsSendFinished(entry.second)) {
            completed = false;
            break;
        }
    }
    YW_LOG_VERBOSE << ToString() << ", sent completed [" << (completed ? 1 : 0) << "]";
    return completed;
}

void SendTaskData::SetEventStatus() {
    if (!m_callback) return;
    // Under the lock, so that the event always matches the statuses it was
    // computed from, and so that it cannot be reset after SetTaskCompleted
    // (which takes the same lock) has set it.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const ywCore::event_handle_t event = m_callback->GetSentCompletedEvent();
    if (!event) return;
    if (IsTaskCompleted() || IsSentCompletedImpl()) {
        const int rc = SetHandle(event);
        if (rc != 0) {
            YW_LOG_ERROR << ToString() << " - SetEvent() failed, " << EventErrorText(rc);
        }
    } else {
        const int rc = ResetHandle(event);
        if (rc != 0) {
            YW_LOG_ERROR << ToString() << " - ResetEvent() failed, " << EventErrorText(rc);
        }
    }
}

void SendTaskData::SetTaskCompleted() {
    m_completed.exchange(1);
    if (m_callback) {
        // Under the lock: see SetEventStatus.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        const std::pair<ywCore::event_handle_t, const char*> events[] = {
            {m_callback->GetTaskCompletedEvent(), "Task Completed Event"},
            {m_callback->GetSentCompletedEvent(), "Sent Completed Event"}};
        for (const auto& event : events) {
            if (!event.first) continue;
            const int rc = SetHandle(event.first);
            if (rc != 0) {
                YW_LOG_ERROR << ToString() << " - " << event.second << " SetEvent() failed, "
                             << EventErrorText(rc);
            }
        }
    }
    YW_LOG_VERBOSE << ToString();
}

void SendTaskData::OnSessionSent(const utf_string& deviceId, const SessionResult_t& result) {
    if (m_callback) m_callback->OnSent(*this, deviceId, result);
}

void SendTaskData::OnSessionReceived(const utf_string& deviceId, const SessionResult_t& result,
                                     bool taskCompleted) {
    if (m_callback && m_callback->OnReceived(*this, deviceId, result, taskCompleted)) return;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_results.push_back(result);
    m_receivedEvent.set();
}

std::size_t SendTaskData::GetPendingFiles(PendingFiles_t& out, bool clear) {
    std::size_t count = 0;
    std::size_t cleared = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        count = m_pending.size();
        for (const auto& entry : m_pending) out[entry.first] = entry.second;
        if (clear) {
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (IsSendFinished(it->second)) {
                    it = m_pending.erase(it);
                    ++cleared;
                } else {
                    ++it;
                }
            }
        }
    }
    YW_LOG_VERBOSE << ToString() << ", pending returned [" << count << "], cleared [" << cleared
                   << "]";
    return count;
}

std::size_t SendTaskData::GetReceivedResults(SessionResults_t& out, bool clear) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::size_t count = m_results.size();
    if (&out != &m_results) out = m_results;
    if (clear) m_results.clear();
    return count;
}

std::size_t SendTaskData::GetReceivedCount() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_results.size();
}

void SendTaskData::NotifyTaskRemoved() {
    if (m_callback) m_callback->OnTaskRemoved(*this);
}

utf_string SendTaskData::SendStatusToString(SendStatus_t status) {
    switch (status) {
        case Unknown:
            return "send Unknown";
        case Queued:
            return "send Queued";
        case Submitted:
            return "send Submitted";
        case Failed:
            return "send Failed";
    }
    return "send Invalid value";
}

bool SendTaskData::IsSendFinished(SendStatus_t status) noexcept {
    return status == Submitted || status == Failed;
}

}  // namespace ywAsyncRpcCommon
