#pragma once
// The interface of a thread pool as works and their submitters see it.
#include <cstddef>
#include <functional>

#include "core/base/types.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

namespace ywCore {

class ICommandScheduler;
class ICriticalErrorHandler;

class IThreadpool {
public:
    // Attaches the work to this pool (IThreadwork::SetThreadpoolPtr).
    virtual void AttachWork(IThreadwork* work);
    // Signals the work's completion event (IThreadwork::SetCompleted).
    virtual void CompleteWork(IThreadwork* work);

    virtual ~IThreadpool();

    // Takes ownership of the work.
    virtual void submitwork(IThreadwork* work) = 0;
    virtual void submitwork(const threadwork_ptr_t& work) = 0;
    virtual std::size_t GetQueueSize() = 0;
    virtual bool IsStarted() = 0;
    // Shares ownership of the pool's shutdown event.
    virtual event_handle_t GetShutdownEvent() = 0;
    virtual int start() = 0;
    virtual bool shutdown(DWORD timeoutMs) = 0;
    // Null here.
    virtual ICommandScheduler* GetScheduler();
    // Null here.
    virtual ICriticalErrorHandler* GetCriticalErrorHandlerPtr();
};

// A work that runs a stored callable with the shutdown event of the pool
// that runs it, so that the callable can give up early when the pool stops.
class ThreadWorkFunc_t : public threadwork {
public:
    using func_t = std::function<void(event_handle_t)>;

    ThreadWorkFunc_t(const utf_string& name, func_t func);

    // An empty callable returns at once, attached or not.
    void execute() override;

private:
    func_t m_func;
};

}  // namespace ywCore
