#include "core/threading/CriticalError.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/base/singleton.h"
#include "core/logging/logsite.h"

namespace ywCore {

namespace {

void FlushLog() {
    logger::instance()->flush();
}

// Ends the process at once: no exit handlers, no static destructors, no
// joins of other threads.
[[noreturn]] void EndProcessNow() {
    std::_Exit(1);
}

}  // namespace

CriticalErrorHandlerImpl::CriticalErrorHandlerImpl()
    : m_handler(GetDefaultCriticalErrorHandlerImpl()) {}

CriticalErrorHandlerImpl::~CriticalErrorHandlerImpl() = default;

ICriticalErrorHandler::handler_t CriticalErrorHandlerImpl::GetCriticalErrorHandler() {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    return m_handler;
}

void CriticalErrorHandlerImpl::SetCriticalErrorHandler(const handler_t& handler) {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    handler_t replacement = handler ? handler : GetDefaultCriticalErrorHandler();
    // The previous handler goes away here, before the lock is released.
    std::swap(m_handler, replacement);
    replacement = nullptr;
}

ICriticalErrorHandler::handler_t CriticalErrorHandlerImpl::GetDefaultCriticalErrorHandler() {
    return GetDefaultCriticalErrorHandlerImpl();
}

void CriticalErrorHandlerImpl::OnCriticalError(cr_error_t code, const utf_string& context) {
    OnCriticalErrorImpl(code, context);
}

void CriticalErrorHandlerImpl::OnCriticalErrorImpl(cr_error_t code,
                                                   const utf_string& context) noexcept {
    try {
        handler_t handler = GetCriticalErrorHandler();
        if (handler) {
            YW_LOG_ERROR << "Error [" << code << "], context: " << context;
        } else {
            handler = GetDefaultCriticalErrorHandler();
        }
        FlushLog();
        handler(code, context);
    } catch (...) {
        EndProcessNow();
    }
}

ICriticalErrorHandler::handler_t CriticalErrorHandlerImpl::GetDefaultCriticalErrorHandlerImpl() {
    return [](ICriticalErrorHandler::cr_error_t code, const utf_string& context) {
        YW_LOG_ERROR << "Error [" << code << "], context: " << context;
        FlushLog();
        EndProcessNow();
    };
}

}  // namespace ywCore
