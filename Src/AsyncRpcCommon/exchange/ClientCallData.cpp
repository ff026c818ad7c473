#include "AsyncRpcCommon/exchange/ClientCallData.h"

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

void ClientCallDataEvent_t::GetCallRecord(ClientCallRecord_t& record) const {
    record.first = 0;
    record.middle = 1;
    record.last = 0;
}

void ClientCallDataEvent_t::SetUserData(const RpcCallContext_ptr_t& data) {
    // Copy first: the argument may be the held pointer itself.
    RpcCallContext_ptr_t copy = data;
    m_userData.swap(copy);
}

DWORD ClientCallDataEvent_t::WaitEvent(DWORD milliseconds) {
    DWORD result = WAIT_FAILED;
    se_exception_initializer guard;
    try {
        YW_LOG_VERBOSE << "waiting [" << milliseconds << "] ms";
        // WaitForSingleEvent turns the event library's time-out into 258
        // and refuses an empty handle or one that is the event's last owner.
        result = ywCore::WaitForSingleEvent(m_event.GetHandle(), milliseconds);
        if (result == 0) {
            YW_LOG_VERBOSE << "WaitForSingleObject() returned [" << result
                           << "], event was signaled";
        } else {
            YW_LOG_VERBOSE << "WaitForSingleObject() returned [" << result
                           << "] : " << ywCore::GetErrorMessage(result);
        }
    }
    YW_GUARD_CATCH(guard)
    return result;
}

}  // namespace ywAsyncRpcCommon
