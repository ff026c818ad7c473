#include "jobengine/exec/JobResultsQueue.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "core/logging/logsite.h"

namespace JobEngine {

JobResultsQueue::JobResultsQueue(Handler_t handler)
    : m_handler(std::move(handler)), m_thread([this] { thread_main(); }) {}

JobResultsQueue::~JobResultsQueue() {
    close();
}

void JobResultsQueue::close() {
    std::lock_guard<std::mutex> closing(m_close_lock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable()) m_thread.join();
}

bool JobResultsQueue::push(FinishedExecution finished) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stop) return false;
    m_queue.push_back(std::move(finished));
    m_wake.notify_one();
    return true;
}

void JobResultsQueue::thread_main() {
    ::pthread_setname_np(::pthread_self(), "JobResultsIn");
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // An execution that ended before the stop still reaches the results
        // path; only an empty queue ends the thread.
        if (m_queue.empty()) break;
        FinishedExecution finished = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try {
            m_handler(finished);
        } catch (const std::exception& error) {
            YW_LOG_ERROR << "ExecID[" << zv::uuid::to_string(finished.exec_id)
                         << "]: results not processed: " << error.what();
        }
        lock.lock();
    }
}

}  // namespace JobEngine
