#pragma once
// Critical errors: failures after which a component cannot go on. They are
// reported to a replaceable handler; the default one logs, flushes the log
// and ends the process with exit status 1.
#include <functional>

#include "core/base/types.h"
#include "core/threading/RecursiveMutex.h"

namespace ywCore {

class ICriticalErrorHandler {
public:
    using cr_error_t = unsigned long;
    using handler_t = std::function<void(cr_error_t, const utf_string&)>;

    virtual ~ICriticalErrorHandler() = default;

    // A copy of the handler in force; never empty.
    virtual handler_t GetCriticalErrorHandler() = 0;
    // An empty handler puts the default handler back.
    virtual void SetCriticalErrorHandler(const handler_t& handler) = 0;
    virtual handler_t GetDefaultCriticalErrorHandler() = 0;
    // Calls the handler on the reporting thread; no exception leaves it.
    virtual void OnCriticalError(cr_error_t code, const utf_string& context) = 0;
};

class CriticalErrorHandlerImpl : public ICriticalErrorHandler {
public:
    CriticalErrorHandlerImpl();
    ~CriticalErrorHandlerImpl() override;

    CriticalErrorHandlerImpl(const CriticalErrorHandlerImpl&) = delete;
    CriticalErrorHandlerImpl& operator=(const CriticalErrorHandlerImpl&) = delete;

    handler_t GetCriticalErrorHandler() override;
    void SetCriticalErrorHandler(const handler_t& handler) override;
    handler_t GetDefaultCriticalErrorHandler() override;
    void OnCriticalError(cr_error_t code, const utf_string& context) override;

    void OnCriticalErrorImpl(cr_error_t code, const utf_string& context) noexcept;
    static handler_t GetDefaultCriticalErrorHandlerImpl();

private:
    RecursiveMutex m_lock;
    handler_t m_handler;
};

// The process-wide critical-error handler that thread pools and other
// components report to: the process settings object, created on first use.
ICriticalErrorHandler& GetProcessCriticalErrorHandler();

// Tests only: destroys the process settings object (its signal monitor
// included), so that the next use starts with the default handler again.
void ResetProcessCriticalErrorHandlerForTests();

}  // namespace ywCore
