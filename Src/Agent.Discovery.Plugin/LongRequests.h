#pragma once
// The threads long requests run on. A machine-information script may run for
// as long as its request allows, hours if the server says so; on a thread
// that delivers the agent's messages it would keep the shut-down task, the
// pings and the answers a package request waits for from being delivered.
// The lane runs at most a fixed number of such works at once and refuses
// the next one at once instead of queueing it: a queue would hold requests
// (and their scripts) without bound, and a refused request is answered
// while the server still waits for it.
#include <cstddef>
#include <functional>
#include <mutex>

#include "core/base/types.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/ThreadpoolDynamic.h"

namespace zvDiscovery {

class LongRequests {
public:
    explicit LongRequests(std::size_t limit);
    // Shutdown with kShutdownWaitMs unless done.
    ~LongRequests();
    LongRequests(const LongRequests&) = delete;
    LongRequests& operator=(const LongRequests&) = delete;

    static constexpr DWORD kShutdownWaitMs = 30000;

    std::size_t Limit() const { return m_limit; }
    // Runs the work on a thread of the lane; false, with nothing run, when
    // the limit is reached or the lane is shut down.
    bool TryRun(const utf_string& name, std::function<void()> work);
    // Calls onSet on a thread of the lane once the event is set (not when
    // the lane shuts down first). Not counted against the limit.
    void Watch(const ywCore::event_handle_t& event, std::function<void()> onSet);
    // True once no work runs, false when the time passed first.
    bool WaitIdle(DWORD timeoutMs);
    // Takes no more works, waits up to the time for the running ones to end
    // by themselves, then stops the threads.
    void Shutdown(DWORD timeoutMs);

private:
    void Finished();

    const std::size_t m_limit;
    std::mutex m_lock;  // guards the two fields below
    std::size_t m_running = 0;
    bool m_closed = false;
    ywCore::manualresetevent m_idle{true};
    ywCore::manualresetevent m_closing;
    ywCore::ThreadpoolDynamic m_pool;
};

}  // namespace zvDiscovery
