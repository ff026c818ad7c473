#pragma once
// Command schedulers: named thread works held until a moment on the
// scheduler's own monotonic clock, then submitted to the scheduler's thread
// pool. The scheduler thread only decides when; the pool runs the works.
//
// Moments are seconds on the scheduler's stopwatch, which reads 0 until
// Start; the After forms add a delay to now, the At forms take the moment as
// given. Command names are compared byte for byte (case matters). A NaN
// moment or delay is refused with a ywException (code 22) before anything
// changes.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/types.h"
#include "core/threading/EasyThread.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "core/threading/threadwork.h"

namespace ywCore {

// One scheduled command.
struct CommandShell_t {
    utf_string name;
    double moment = 0.0;
    threadwork_ptr_t work;
};
using CommandShell_ptr_t = std::shared_ptr<CommandShell_t>;

class ICommandScheduler {
public:
    virtual ~ICommandScheduler() = default;

    // Starts the clock, the pool and the scheduler thread; returns the number
    // of pool threads.
    virtual int Start() = 0;
    // Stops the thread and the pool; pending commands stay.
    virtual bool Shutdown(DWORD timeoutMs) = 0;
    virtual IThreadpool& GetThreadpool() = 0;
    virtual IStopwatch& GetStopwatch() = 0;
    virtual std::size_t GetCount() = 0;
    // Replaces names with the pending names in byte order; returns how many.
    virtual std::size_t GetNames(std::vector<utf_string>& names) = 0;
    // Schedules the work under the name, replacing a pending command of that
    // name; true when one was replaced.
    virtual bool ReplaceAfter(const utf_string& name, const threadwork_ptr_t& work,
                              double delaySeconds) = 0;
    virtual bool ReplaceAt(const utf_string& name, const threadwork_ptr_t& work, double moment) = 0;
    // Schedules the work under a new unique name and returns the name.
    virtual utf_string AddAfter(const threadwork_ptr_t& work, double delaySeconds) = 0;
    virtual utf_string AddAt(const threadwork_ptr_t& work, double moment) = 0;
    // Moves a pending command; false (and nothing scheduled) when none has
    // the name.
    virtual bool RescheduleAfter(const utf_string& name, double delaySeconds) = 0;
    virtual bool RescheduleAt(const utf_string& name, double moment) = 0;
    // The removed command, or an empty pointer when none has the name.
    virtual CommandShell_ptr_t Remove(const utf_string& name) = 0;
};

class CommandSchedulerImpl : public ICommandScheduler, protected EasyThreadImpl {
public:
    CommandSchedulerImpl();
    ~CommandSchedulerImpl() override;

    int Start() override;
    bool Shutdown(DWORD timeoutMs) override;
    std::size_t GetCount() override;
    std::size_t GetNames(std::vector<utf_string>& names) override;
    bool ReplaceAfter(const utf_string& name, const threadwork_ptr_t& work,
                      double delaySeconds) override;
    bool ReplaceAt(const utf_string& name, const threadwork_ptr_t& work, double moment) override;
    utf_string AddAfter(const threadwork_ptr_t& work, double delaySeconds) override;
    utf_string AddAt(const threadwork_ptr_t& work, double moment) override;
    bool RescheduleAfter(const utf_string& name, double delaySeconds) override;
    bool RescheduleAt(const utf_string& name, double moment) override;
    CommandShell_ptr_t Remove(const utf_string& name) override;

    // Shutdown that logs every exception and then returns false.
    bool ShutdownNoThrow(DWORD timeoutMs);

    // The scheduler thread's wait while no command is pending (ms).
    using EasyThreadImpl::GetInterval;
    using EasyThreadImpl::SetInterval;

protected:
    // Milliseconds until the earliest pending command (0 when it is due),
    // or the interval when none is pending.
    DWORD GetWaitTimeout(counter_t counter) override;
    // Takes every due command and submits its work to the pool.
    void OnWakeup(DWORD waitResult, counter_t counter) override;
    virtual int StartThreadPool();
    // Hands a due work to the pool; false when the scheduler thread is asked
    // to stop while the submission waits for room in the pool's queue.
    virtual bool SubmitWork(const threadwork_ptr_t& work);
    virtual void StartStopwatch() = 0;
    virtual void StopStopwatch() = 0;
    utf_string GetThreadName() override = 0;
    // The earliest pending moment, -1.0 when nothing is pending; the caller
    // holds the lock.
    double GetFirstMoment() const;

private:
    using timed_queue_t = std::multimap<double, CommandShell_ptr_t>;
    using id_queue_t = std::map<utf_string, CommandShell_ptr_t>;

    // The caller holds the lock in all of these.
    double Now();
    void InsertImpl(const CommandShell_ptr_t& command);
    CommandShell_ptr_t RemoveImpl(const utf_string& name);
    utf_string AddImpl(const threadwork_ptr_t& work, double moment);
    utf_string MakeUniqueName();
    void CreateImpl(const utf_string& name, const threadwork_ptr_t& work, double moment);

    void TakeDueCommands(double now, std::vector<CommandShell_ptr_t>& due, std::size_t& timedSize,
                         std::size_t& idSize);
    // Submits each work in order; returns how many were accepted. Commands
    // left unsubmitted because the thread is stopping become pending again.
    std::size_t SubmitCommands(const std::vector<CommandShell_ptr_t>& due);
    // Puts due commands back in both queues, unless their names have been
    // taken again meanwhile; wakes nobody.
    void RestoreCommands(std::vector<CommandShell_ptr_t>::const_iterator first,
                         std::vector<CommandShell_ptr_t>::const_iterator last);

    std::recursive_mutex m_lock;
    timed_queue_t m_timedQueue;
    id_queue_t m_idQueue;
    // The source of generated command names (random UUIDs), kept out of this
    // header: Boost's random generator pulls Boost.Random into every file
    // that schedules a command.
    struct NameSource;
    std::unique_ptr<NameSource> m_names;
};

class CommandSchedulerDyn : public CommandSchedulerImpl {
public:
    // Throws when the pool rejects the thread counts; starts nothing.
    CommandSchedulerDyn(const utf_string& name, int minThreads, int maxThreads,
                        std::size_t queueSize);
    // Stops the scheduler thread (30000 ms, else the process ends) before the
    // pool and the queues go away.
    ~CommandSchedulerDyn() override;

    IThreadpool& GetThreadpool() override;
    IStopwatch& GetStopwatch() override;

protected:
    // Waits for room in the pool's queue only until the thread's shutdown
    // event is signalled.
    bool SubmitWork(const threadwork_ptr_t& work) override;
    void StartStopwatch() override;
    void StopStopwatch() override;
    // The pool's name followed by "|CS".
    utf_string GetThreadName() override;

private:
    BestResStopwatch m_stopwatch;
    ThreadpoolDynamic m_pool;
};

}  // namespace ywCore
