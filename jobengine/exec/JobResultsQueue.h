#pragma once
// Carries each ended execution from the process registry's reaping thread
// to the results path. The reaping runs under the registry's lock, which
// every child start and every reap of the process also takes; storing and
// sending a result there would hold them all behind the disk. One thread,
// "JobResultsIn", takes the finished executions in order and runs the
// results callback with no registry lock held.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/errors/ErrorText.h"
#include "jobengine/exec/JobStreamOverflow.h"

namespace JobEngine {

struct FinishedExecution {
    zv::uuid::uuid_t exec_id{};
    int exit_code = 0;
    std::string std_out;
    std::string std_err;
    JobStreamOverflow overflow;
};

class JobResultsQueue {
public:
    using Handler_t = std::function<void(FinishedExecution&)>;

    // Starts the thread; each queued execution is handed to the handler.
    explicit JobResultsQueue(Handler_t handler);
    // Closes the queue (see close).
    ~JobResultsQueue();

    JobResultsQueue(const JobResultsQueue&) = delete;
    JobResultsQueue& operator=(const JobResultsQueue&) = delete;

    // Queues the execution and returns at once; never calls the handler.
    // False once the queue is closed: the execution is dropped.
    bool push(FinishedExecution finished);
    // Refuses further executions, hands what is still queued to the
    // handler and ends the thread. Safe to call more than once, never from
    // the handler.
    void close();

private:
    void thread_main();

    const Handler_t m_handler;
    std::mutex m_lock;  // guards the queue and the stop flag
    std::condition_variable m_wake;
    std::deque<FinishedExecution> m_queue;
    bool m_stop = false;
    std::mutex m_close_lock;  // serialises close, and so the join
    std::thread m_thread;
};

}  // namespace JobEngine
