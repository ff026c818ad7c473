#include "core/threading/IThreadpool.h"

#include <utility>

namespace ywCore {

ThreadWorkFunc_t::ThreadWorkFunc_t(const utf_string& name, func_t func)
    : threadwork(name), m_func(std::move(func)) {}

void ThreadWorkFunc_t::execute() {
    if (!m_func) return;
    IThreadpool& pool = GetThreadpoolRef();
    m_func(pool.GetShutdownEvent());
}

// The interface's own bodies.
void IThreadpool::AttachWork(IThreadwork* work) {
    work->SetThreadpoolPtr(this);
}

void IThreadpool::CompleteWork(IThreadwork* work) {
    work->SetCompleted();
}

IThreadpool::~IThreadpool() = default;

ICommandScheduler* IThreadpool::GetScheduler() {
    return nullptr;
}

ICriticalErrorHandler* IThreadpool::GetCriticalErrorHandlerPtr() {
    return nullptr;
}

}  // namespace ywCore
