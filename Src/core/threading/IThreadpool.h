#pragma once
// The interface of a thread pool as works and their submitters see it.
#include <cstddef>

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

}  // namespace ywCore
