#include "core/threading/threadwork.h"

#include <atomic>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywCore {

namespace {
constexpr DWORD kThreadpoolPointerError = 34;
}  // namespace

threadwork::threadwork(const utf_string& name)
    : m_name(name), m_routine(logger::routine_depth() > 0) {}

threadwork::~threadwork() = default;

manualresetevent& threadwork::GetCompletionEventRef() {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    if (!m_completion) m_completion = std::make_unique<manualresetevent>(false);
    return *m_completion;
}

event_handle_t threadwork::GetCompletionEvent() {
    return GetCompletionEventRef().GetHandle();
}

void threadwork::SetCompleted() {
    GetCompletionEventRef().set();
}

bool threadwork::ResetCompletionEvent() {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    if (!m_completion) return false;
    m_completion->reset();
    return true;
}

void threadwork::SetThreadpoolPtr(IThreadpool* pool) {
    SetThreadpoolPtrImpl(pool, true);
}

void threadwork::SetThreadpoolPtrImpl(IThreadpool* pool, bool check) {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    IThreadpool* const current = m_pool.load();
    if (check && current != nullptr && pool != nullptr && pool != current) {
        std::ostringstream text;
        text << "void ywCore::threadwork::SetThreadpoolPtrImpl(ywCore::IThreadpool*, bool)"
             << " - ERROR: attempt to reset threadpool pointer! Current pointer ["
             << static_cast<const void*>(current) << "], new pointer ["
             << static_cast<const void*>(pool) << "]";
        YW_LOG_ERROR << text.str();
        throw w32_exception(text.str(), kThreadpoolPointerError);
    }
    // A sequentially consistent store: a full barrier for the readers that
    // take the pointer without the lock.
    m_pool.store(pool, std::memory_order_seq_cst);
    ResetCompletionEvent();
}

IThreadpool& threadwork::GetThreadpoolRef() {
    IThreadpool* const pool = m_pool.load();
    if (pool != nullptr) return *pool;
    const utf_string text =
        "virtual ywCore::IThreadpool& ywCore::threadwork::GetThreadpoolRef()"
        " - ERROR: attempt to access NULL threadpool pointer!";
    YW_LOG_ERROR << text;
    throw w32_exception(text, kThreadpoolPointerError);
}

const utf_string& threadwork::GetName() {
    return m_name;
}

}  // namespace ywCore
