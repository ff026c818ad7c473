#include "AsyncRpcCommon/processors/ServerCallController.h"

#include <sstream>

#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

void ServerCallDataBase_t::SetUserData(const RpcCallContext_ptr_t& data) {
    // Copy first: the argument may be the held pointer itself.
    RpcCallContext_ptr_t copy = data;
    m_userData.swap(copy);
}

utf_string ServerCallDataBase_t::ToString(bool /*full*/) const {
    return utf_string();
}

std::uint64_t ServerCallController_t::NextCallId() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

namespace {

IServerCallData_ptr_t OrDefault(const IServerCallData_ptr_t& data) {
    return data ? data : std::make_shared<ServerCallDataBase_t>();
}

}  // namespace

ServerCallController_t::ServerCallController_t(PRPC_ASYNC_STATE asyncState,
                                               const IServerCallData_ptr_t& callData,
                                               error_status_t status, bool abort)
    : m_abort(abort),
      m_callId(asyncState != nullptr ? reinterpret_cast<std::uintptr_t>(asyncState) : NextCallId()),
      m_asyncState(asyncState),
      m_status(status),
      m_callData(OrDefault(callData)),
      m_created(TimeStamp_t::Now()) {
    YW_LOG_VERBOSE << ToString(true);
}

utf_string ServerCallController_t::GetCallIdText() const {
    std::ostringstream text;
    text << "0x" << std::hex << m_callId;
    return text.str();
}

void ServerCallController_t::Complete() {
    CompleteAsync(GetStatus(), GetAbortFlag());
}

error_status_t ServerCallController_t::SetAbortStatus() {
    const error_status_t result = QueryCallStatus();
    if (result == kCallStillPending) return result;
    SetStatus(result);
    SetAbortFlag(true);
    YW_LOG_VERBOSE << "aborted with error code [" << result << "]";
    return result;
}

error_status_t ServerCallController_t::SetCancelStatus() {
    const error_status_t result = QueryCallStatus();
    if (result == kCallStillPending) return result;
    SetStatus(result);
    if (result != 0) {
        SetAbortFlag(true);
        YW_LOG_VERBOSE << "aborted with error code [" << result << "]";
    } else {
        YW_LOG_VERBOSE << "cancel was requested, error code [" << result << "]";
    }
    return result;
}

error_status_t ServerCallController_t::SetStatus(error_status_t status) {
    return m_status.exchange(status);
}

bool ServerCallController_t::SetAbortFlag(bool abort) {
    return m_abort.exchange(abort);
}

utf_string ServerCallController_t::ToString(bool full) const {
    std::ostringstream text;
    text << "Async [" << GetCallIdText() << "], abort flag [" << (GetAbortFlag() ? 1 : 0)
         << "], status [" << GetStatus() << "]";
    const utf_string data = m_callData->ToString(full);
    if (!data.empty()) text << " : " << data;
    return text.str();
}

}  // namespace ywAsyncRpcCommon
