#pragma once
// The public front of the alive block (AliveMutexImpl.h tells the details).
#include <memory>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/service/AliveMutexImpl.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class AliveMutex {
public:
    using wait_rc_t = AliveMutexImpl::wait_rc_t;

    AliveMutex();
    ~AliveMutex();
    AliveMutex(const AliveMutex&) = delete;
    AliveMutex& operator=(const AliveMutex&) = delete;

    ywCore::event_handle_t GetHandle() const;
    utf_string GetName() const;
    bool IsOwnerRunning() const;
    wait_rc_t WaitAny(DWORD count, ywCore::event_handle_t* handles, DWORD timeout, DWORD poll);
    param_map_t GetParams() const;
    void Create(const utf_string& mutexName, const param_map_t& params);
    void Update();
    void Open(const utf_string& mutexName, bool throwFlag);

private:
    std::unique_ptr<AliveMutexImpl> m_impl;
};

}  // namespace ywAsyncRpcCommon
