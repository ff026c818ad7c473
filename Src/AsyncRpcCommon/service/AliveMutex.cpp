#include "AsyncRpcCommon/service/AliveMutex.h"

namespace ywAsyncRpcCommon {

AliveMutex::AliveMutex() : m_impl(new AliveMutexImpl()) {}

AliveMutex::~AliveMutex() = default;

ywCore::event_handle_t AliveMutex::GetHandle() const {
    return m_impl->GetHandle();
}

utf_string AliveMutex::GetName() const {
    return m_impl->GetName();
}

bool AliveMutex::IsOwnerRunning() const {
    return AliveMutexImpl::IsOwnerRunning(m_impl->GetOwnerPid(), true);
}

AliveMutex::wait_rc_t AliveMutex::WaitAny(DWORD count, ywCore::event_handle_t* handles,
                                          DWORD timeout, DWORD poll) {
    return m_impl->WaitAny(count, handles, timeout, poll);
}

param_map_t AliveMutex::GetParams() const {
    return m_impl->GetParams();
}

void AliveMutex::Create(const utf_string& mutexName, const param_map_t& params) {
    m_impl->Create(mutexName, params);
}

void AliveMutex::Update() {
    m_impl->Update();
}

void AliveMutex::Open(const utf_string& mutexName, bool throwFlag) {
    m_impl->Open(mutexName, throwFlag);
}

}  // namespace ywAsyncRpcCommon
