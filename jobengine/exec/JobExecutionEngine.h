#pragma once
// Runs each execution of a job as one child process: the program of the
// job's type, started in the type's folder with the job description on its
// standard input, its two output streams read by the poll manager, its
// deadline kept by the time-out monitor and its status kept under the
// execution id. Each ended execution goes to the poll manager's results
// callback on the engine's results thread.
//
// The children's catchers reach the engine's parts through weak
// references: a child that ends after the engine is gone only has its pipes
// and pidfd closed.
//
// Each child leads a process group of its own, listed with the group guard
// (JobGroupGuard) while it runs. A child ended by its time-out, a cancel or
// EndAll has its group signalled (SIGTERM, SIGKILL after the grace), and
// when it ends, whatever is still left in its group is killed with it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/errors/ErrorText.h"
#include "jobengine/Limits.h"
#include "jobengine/exec/ChildStatus.h"
#include "jobengine/exec/JobTimeoutMonitor.h"
#include "jobengine/exec/JobTypeCommand.h"
#include "jobengine/exec/PollFdManager.h"

namespace JobEngine {

class JobDescription;

class JobExecutionEngine {
public:
    struct Options {
        // Between a deadline (or a cancellation) and the SIGKILL.
        std::chrono::nanoseconds kill_grace = JobTimeoutMonitor::kDefaultGrace;
        // Of each stream's result text.
        std::size_t stream_limit = kMaxJobResultBytes;
        // Between EndAll's SIGTERM and its SIGKILL.
        std::chrono::nanoseconds stop_grace = std::chrono::milliseconds(kStopGraceMs);
    };

    // Loads the job types below the configuration's plug-ins root; its
    // errors pass to the caller.
    JobExecutionEngine();
    // Tests only: a lowered grace or stream limit.
    explicit JobExecutionEngine(const Options& options);
    // Close, then frees the engine.
    ~JobExecutionEngine();

    JobExecutionEngine(const JobExecutionEngine&) = delete;
    JobExecutionEngine& operator=(const JobExecutionEngine&) = delete;

    // (Re)loads the job types; types already known stay as they were.
    void create_jobtype_execution_map();

    // Starts the execution of the description's job type. An unknown type
    // throws std::out_of_range, a failed start the process library's error;
    // no record is made then.
    void SubmitJob(const zv::uuid::uuid_t& exec_id, const JobDescription& description);
    // Starts the resolved execution info with the description text (empty:
    // the child reads /dev/null).
    void SubmitJob(zv::uuid::uuid_t exec_id, JobTypeExecutionInfo info, std::string description);
    // Moves the running child's deadline to now: SIGTERM at once, SIGKILL
    // after the grace. An unknown execution, or one whose exit is recorded
    // already, is not signalled.
    void CancelJob(zv::uuid::uuid_t exec_id);
    // Forgets the execution's status record.
    void RemoveExecution(const zv::uuid::uuid_t& exec_id);
    // Changes nothing: running children are neither signalled nor waited
    // for, and their ends are still reported.
    void Stop();
    // Ends every child still running as a cancel does, with the stop's
    // grace: SIGTERM to its group now, SIGKILL after the grace. Their ends
    // are reported as usual. The number of children signalled.
    std::size_t EndAll();
    // Hands the executions already ended to the results callback, then
    // stops the results, polling and monitoring threads; later ends are not
    // reported. Children still running are left alone. The owner calls it
    // while its pointer to the engine is still set, since that callback may
    // call back into the engine; a second call does nothing.
    void Close();

    // The status record of the execution (a copy; empty when unknown).
    ChildStatus GetChildStatus(const zv::uuid::uuid_t& exec_id);
    // The scheduler installs its results and progress callbacks here.
    PollFdManager& poll_manager();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace JobEngine
