#include "Agent.Discovery.Plugin/LongRequests.h"

#include <memory>
#include <utility>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"

namespace zvDiscovery {

namespace {

// One thread more than the limit, for the watch.
int PoolThreads(std::size_t limit) {
    return static_cast<int>(limit) + 1;
}

}  // namespace

LongRequests::LongRequests(std::size_t limit)
    : m_limit(limit), m_pool("LR", 1, PoolThreads(limit), limit + 1, nullptr) {
    m_pool.start();
}

LongRequests::~LongRequests() {
    Shutdown(kShutdownWaitMs);
}

bool LongRequests::TryRun(const utf_string& name, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closed || m_running >= m_limit) {
            YW_LOG_WARN << "[" << name << "] refused: [" << m_running
                        << "] long requests run, the limit is [" << m_limit << "]";
            return false;
        }
        if (++m_running == 1) m_idle.reset();
    }
    auto run = std::make_shared<ywCore::ThreadWorkFunc_t>(
        name, [this, name, work = std::move(work)](ywCore::event_handle_t) {
            se_exception_initializer guard;
            try {
                work();
            }
            YW_GUARD_CATCH(guard)
            if (guard.size() != 0) {
                YW_LOG_ERROR << "[" << name << "] failed: " << guard.GetErrorText();
            }
            Finished();
        });
    try {
        m_pool.submitwork(ywCore::threadwork_ptr_t(run));
    } catch (...) {
        Finished();
        throw;
    }
    return true;
}

void LongRequests::Finished() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (--m_running == 0) m_idle.set();
}

void LongRequests::Watch(const ywCore::event_handle_t& event, std::function<void()> onSet) {
    if (!event) return;
    const ywCore::event_handle_t closing = m_closing.GetHandle();
    m_pool.submitwork(ywCore::threadwork_ptr_t(std::make_shared<ywCore::ThreadWorkFunc_t>(
        "LRWatch", [event, closing, onSet = std::move(onSet)](ywCore::event_handle_t) {
            const ywCore::event_handle_t handles[2] = {closing, event};
            if (ywCore::WaitForMultipleEvents(2, handles, false, INFINITE) == 1) onSet();
        })));
}

bool LongRequests::WaitIdle(DWORD timeoutMs) {
    return ywCore::WaitForSingleEvent(m_idle.GetHandle(), timeoutMs) == 0;
}

void LongRequests::Shutdown(DWORD timeoutMs) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closed) return;
        m_closed = true;
    }
    m_closing.set();
    if (!WaitIdle(timeoutMs))
        YW_LOG_WARN << "long requests still run after [" << timeoutMs << "] ms";
    m_pool.shutdown(timeoutMs);
}

}  // namespace zvDiscovery
