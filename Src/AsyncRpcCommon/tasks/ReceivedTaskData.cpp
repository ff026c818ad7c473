#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"

#include "AsyncRpcCommon/tasks/ReceivedTaskCallback.h"

namespace ywAsyncRpcCommon {

ReceivedTaskData::ReceivedTaskData(TaskManager* owner, const utf_string& deviceId,
                                   const utf_string& taskHandlerName)
    : m_owner(owner), m_deviceId(deviceId), m_taskHandlerName(taskHandlerName) {}

void ReceivedTaskData::SetCanceled() {
    m_canceled.exchange(1);
    // The handler is called without the task's lock and kept alive by this
    // copy while it runs.
    if (const IReceivedTaskCallback_ptr_t callback = m_callback) callback->OnSetCanceled(*this);
    m_taskEvent.set();
}

void ReceivedTaskData::OnReceived(const utf_string& deviceId, const SessionResult_t& result) {
    const IReceivedTaskCallback_ptr_t callback = m_callback;
    if (callback && callback->OnReceived(*this, deviceId, result)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_results.push_back(result);
    }
    m_taskEvent.set();
}

void ReceivedTaskData::OnTaskCreated() {
    if (const IReceivedTaskCallback_ptr_t callback = m_callback) callback->OnTaskCreated(*this);
}

void ReceivedTaskData::OnSent(const utf_string& deviceId, const SessionResult_t& result) {
    if (const IReceivedTaskCallback_ptr_t callback = m_callback) {
        callback->OnSent(*this, deviceId, result);
    }
}

std::size_t ReceivedTaskData::GetResultCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_results.size();
}

std::size_t ReceivedTaskData::GetResults(SessionResults_t& results, bool clear) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::size_t count = m_results.size();
    results.insert(results.end(), m_results.begin(), m_results.end());
    if (clear) m_results.clear();
    return count;
}

}  // namespace ywAsyncRpcCommon
