#include "jobengine/exec/JobResultsManager.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/text/codecs.h"
#include "jobengine/agent/AgentRequests.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/ServerReport.h"
#include "jobengine/exec/JobGroupGuard.h"
#include "jobengine/exec/JobOutput.h"
#include "jobengine/records/JsonJobException.h"
#include "jobengine/records/LogExcerpt.h"
#include "jobengine/records/SaturatingTime.h"
#include "jobengine/records/SchedulerException.h"
#include "jobengine/store/ScheduledJobStore.h"

namespace JobEngine {
namespace {

std::string ExecPrefix(const zv::uuid::uuid_t& exec_id) {
    return "ExecID[" + zv::uuid::to_string(exec_id) + "]";
}

std::string JobPrefix(const zv::uuid::uuid_t& job_id, const zv::uuid::uuid_t& exec_id) {
    return "JobID[" + zv::uuid::to_string(job_id) + "] " + ExecPrefix(exec_id);
}

// The error of a non-zero exit without an error text of its own.
std::string ExitCodeText(const std::string& prefix, int exit_code) {
    const std::string number = "Exit code: " + std::to_string(exit_code);
    try {
        return number + " - " + std::system_category().message(exit_code);
    } catch (const std::exception&) {
        YW_LOG_ERROR << prefix << ": Unexpected exception occurred";
        return number;
    }
}

}  // namespace

const char* const kEngineEndedText = "the job engine ended while the job ran";

std::string engine_stopped_text(int signal) {
    return "Job terminated by signal " + std::to_string(signal) + ", the job engine stopped";
}

std::string result_limit_text(std::size_t limit) {
    return "job result exceeds the limit of [" + std::to_string(limit) + "] bytes";
}

bool process_finished_jobs(ProcessFinishedJobs& record, ScheduledJobInfo_ptr_t job,
                           const zv::uuid::uuid_t& exec_id, int exit_code, std::string std_out,
                           const std::string& std_err, const JobStreamOverflow& overflow,
                           JobEndCause cause) {
    const std::string prefix = JobPrefix(job->JobID, exec_id);
    try {
        FinishedJobInfo info;
        FinishedJobResult& result = info.Job.Result;
        result.JobId = exec_id;
        result.State = FinishedJobState::Failed;
        if (cause == JobEndCause::EngineEnded) {
            result.Error = kEngineEndedText;
            YW_LOG_WARN << prefix << ": " << result.Error;
        } else if ((exit_code == 0 && overflow.std_out) || (exit_code > 0 && overflow.std_err) ||
                   (exit_code < 0 && overflow.any())) {
            // A cut text would pass for the whole of the stream the result
            // reads; a program ended by a signal while past a limit (still
            // writing when its time ran out) gets the limit as its error,
            // not a cancel.
            result.Error = overflow.std_out && exit_code <= 0 ? overflow.std_out_text()
                                                              : overflow.std_err_text();
            YW_LOG_WARN << prefix << ": " << result.Error;
        } else if (exit_code > 0) {
            if (!std_err.empty()) {
                result.Error = std_err;
            } else {
                result.Error = ExitCodeText(prefix, exit_code);
            }
            YW_LOG_WARN << prefix << ": failed with exit code " << exit_code << "; "
                        << LogExcerpt(result.Error);
        } else if (exit_code < 0) {
            const int signal = -exit_code;
            if (cause == JobEndCause::EngineStopped) {
                result.State = FinishedJobState::Canceled;
                result.Error = engine_stopped_text(signal);
            } else {
                result.State = signal == 15 ? FinishedJobState::Canceled : FinishedJobState::Failed;
                result.Error = "Job terminated by signal " + std::to_string(signal);
            }
            YW_LOG_WARN << prefix << ": failed with signal " << signal << "; " << result.Error;
        } else {
            try {
                // The text goes as soon as its document exists.
                JobOutput output = JobOutput::parse(std::move(std_out), JobDataForm::base64);
                result.Output = std::move(output.data);
                if (output.outcome == JobOutcome::failure) {
                    result.Error = output.error;
                } else {
                    result.State = FinishedJobState::Finished;
                }
            } catch (const JsonJobException& error) {
                result.Error = error.what();
            }
        }
        info.ResultTTL = job->job.Job.ResultTTL;
        info.Job.ScheduledJobId = job->JobID;
        info.Job.LastExecution = job->LastExecution;
        info.Job.State = job->job.State;
        record.FinishedJobs.push_back(std::move(info));
        record.NotificationUri = job->job.NotificationAddress;
        return true;
    } catch (const std::exception& error) {
        YW_LOG_ERROR << prefix
                     << ": unable to send results, unexpected exception: " << error.what();
        return false;
    }
}

JobResultsManager::JobResultsManager(ScheduledJobStore& store, Clock_t clock,
                                     std::size_t max_stored, std::uint64_t max_stored_bytes)
    : m_store(store),
      m_clock(std::move(clock)),
      m_maxStored(max_stored),
      m_maxStoredBytes(max_stored_bytes) {}

JobResultsManager::~JobResultsManager() {
    Shutdown();
}

void JobResultsManager::Start() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    m_shuttingDown.store(false);
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_running) return;
    _populate_result_map();
    m_stop = false;
    try {
        m_thread = std::thread(&JobResultsManager::ResultsProcessor, this);
    } catch (const std::system_error& error) {
        throw SchedulerException(std::string("Unable to start results manager: ") +
                                 std::strerror(error.code().value()));
    }
    m_running = true;
}

void JobResultsManager::Shutdown() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    m_shuttingDown.store(true);
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_running) return;
        m_stop = true;
        m_running = false;
        thread = std::move(m_thread);
        m_wake.notify_one();
    }
    if (thread.joinable()) thread.join();
}

bool JobResultsManager::SubmitJobResults(ScheduledJobInfo_ptr_t job,
                                         const zv::uuid::uuid_t& exec_id, int exit_code,
                                         std::string std_out, const std::string& std_err,
                                         const JobStreamOverflow& overflow, JobEndCause cause) {
    if (m_shuttingDown.load()) return false;
    try {
        const std::string prefix = JobPrefix(job->JobID, exec_id);
        JobResultInfo result;
        {
            // The record lives only until its text is made.
            ProcessFinishedJobs record;
            if (!process_finished_jobs(record, job, exec_id, exit_code, std::move(std_out), std_err,
                                       overflow, cause)) {
                YW_LOG_ERROR << prefix << ": unable to process results";
                return false;
            }
            result.Results = ProcessFinishedJobs::WriteJson(record);
            FinishedJobResult& written = record.FinishedJobs.back().Job.Result;
            // The text holds the output now.
            std::string().swap(written.Output);
            if (result.Results.size() > kMaxJobResultBytes) {
                written.State = FinishedJobState::Failed;
                written.Error = result_limit_text(kMaxJobResultBytes);
                YW_LOG_WARN << prefix << ": " << written.Error;
                std::string().swap(result.Results);
                result.Results = ProcessFinishedJobs::WriteJson(record);
            }
        }
        result.JobId = job->JobID;
        result.ExecId = exec_id;
        result.CreationTime = m_clock();
        const std::int64_t extension =
            60 * static_cast<std::int64_t>(
                     JobEngineConfiguration::instance().jobresult_ttl_extension_mins());
        result.ResultTTL = SaturatingAdd(job->job.Job.ResultTTL, extension);

        // The row goes in before the message goes out: a process that ends
        // between the two still has the result to send after its restart.
        std::lock_guard<std::mutex> lock(m_lock);
        const std::size_t bytes = result.Results.size();
        make_room_for(result.JobId, bytes);
        const bool stored = m_store.AddJobResult(result);
        if (!stored) YW_LOG_ERROR << prefix << ": Unable to persist results";
        std::pair<std::string, std::int64_t> sent;
        bool delivered = true;
        try {
            // A stored result is read back from the store when it is sent
            // again: the message takes its text. One the store refused is
            // kept in memory for that.
            sent = SendProcessFinishedJobs(stored ? std::move(result.Results) : result.Results);
            YW_LOG_INFO << prefix << ": storing results, msgId: " << sent.first;
        } catch (const std::exception& error) {
            // Stored or not, the result stays pending under an id of its
            // own, due at once: the next pass sends it again.
            YW_LOG_ERROR << prefix << ": unable to send results: " << error.what();
            delivered = false;
            sent.first = zv::uuid::to_string(zv::uuid::Generate());
        }
        _add_result(result, bytes, sent.first, sent.second, stored);
        if (!delivered) {
            const auto added = m_pending.find(zv::uuid::FromText(sent.first));
            if (added != m_pending.end()) added->second.nextSend = m_clock();
        }
        if (!stored) YW_LOG_WARN << prefix << ": unable to store results";
        return true;
    } catch (const std::exception& error) {
        YW_LOG_ERROR << "Unexpected exception: " << error.what();
        return false;
    }
}

bool JobResultsManager::_add_result(const JobResultInfo& result, std::size_t bytes,
                                    const std::string& message_id, std::int64_t seconds,
                                    bool stored) {
    YW_LOG_VERBOSE << "add: " << message_id;
    PendingResult pending;
    pending.ExecId = result.ExecId;
    pending.JobId = result.JobId;
    pending.CreationTime = result.CreationTime;
    pending.nextSend = result.next_retransmit_time(seconds, m_clock());
    pending.expires = result.expiry_time();
    pending.acknowledged = false;
    pending.bytes = bytes;
    if (!stored) pending.unstored = std::make_shared<JobResultInfo>(result);
    return m_pending.emplace(zv::uuid::FromText(message_id), std::move(pending)).second;
}

void JobResultsManager::transmit_result(PendingMap::iterator position) {
    const PendingResult& entry = position->second;
    const JobResultInfo_ptr result =
        entry.unstored ? entry.unstored : m_store.FindJobResult(entry.ExecId);
    if (!result) {
        YW_LOG_WARN << ExecPrefix(entry.ExecId) << ": Result has already been purged";
        m_pending.erase(position);
        return;
    }
    const std::pair<std::string, std::int64_t> sent = SendProcessFinishedJobs(result->Results);
    YW_LOG_INFO << ExecPrefix(result->ExecId) << ": msg id now: " << sent.first;
    const zv::uuid::uuid_t message_id = zv::uuid::FromText(sent.first);
    PendingResult next;
    next.ExecId = result->ExecId;
    next.JobId = result->JobId;
    next.CreationTime = result->CreationTime;
    next.nextSend = result->next_retransmit_time(sent.second, m_clock());
    next.expires = result->expiry_time();
    next.acknowledged = false;
    next.bytes = result->Results.size();
    next.unstored = entry.unstored;
    m_pending.erase(position);
    m_pending.emplace(message_id, std::move(next));
}

void JobResultsManager::remove_result(PendingMap::iterator position) {
    const PendingResult& entry = position->second;
    // A result the store refused has no row.
    if (!entry.unstored && m_store.RemoveJobResult(entry.ExecId).code != 0) {
        YW_LOG_WARN << ExecPrefix(entry.ExecId) << ": failed to delete result from database";
    }
    m_pending.erase(position);
}

void JobResultsManager::make_room_for(const zv::uuid::uuid_t& job_id, std::uint64_t bytes) {
    for (;;) {
        // Acknowledged entries are only waiting for the next pass to go.
        std::size_t kept = 0;
        std::uint64_t held = 0;
        for (const auto& entry : m_pending) {
            if (entry.second.acknowledged) continue;
            ++kept;
            held += entry.second.bytes;
        }
        const bool full = kept >= m_maxStored;
        // Written so that neither side can overflow.
        const bool heavy = held > m_maxStoredBytes || bytes > m_maxStoredBytes - held;
        if (!full && !heavy) return;
        auto oldest = m_pending.end();
        auto oldestAny = m_pending.end();
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            const PendingResult& entry = it->second;
            if (entry.acknowledged) continue;
            if (oldestAny == m_pending.end() ||
                entry.CreationTime < oldestAny->second.CreationTime) {
                oldestAny = it;
            }
            if (entry.JobId == job_id &&
                (oldest == m_pending.end() || entry.CreationTime < oldest->second.CreationTime)) {
                oldest = it;
            }
        }
        if (oldest == m_pending.end()) oldest = oldestAny;
        if (oldest == m_pending.end()) return;
        const std::uint64_t replaced = ++m_replaced;
        YW_LOG_WARN << JobPrefix(oldest->second.JobId, oldest->second.ExecId)
                    << ": stored results reached the limit of ["
                    << (full ? static_cast<std::uint64_t>(m_maxStored) : m_maxStoredBytes)
                    << (full ? "]" : "] bytes") << ", this result makes room for a newer one ("
                    << replaced << " replaced so far)";
        remove_result(oldest);
    }
}

void JobResultsManager::acknowledge_response(const std::string& response_id, bool retry) {
    if (m_shuttingDown.load()) return;
    acknowledge_result(zv::uuid::FromText(response_id), retry);
}

void JobResultsManager::acknowledge_result(const zv::uuid::uuid_t& message_id, bool retry) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ackCount.fetch_add(1);
    const std::string id = zv::uuid::to_string(message_id);
    const auto found = m_pending.find(message_id);
    if (found == m_pending.end()) {
        YW_LOG_VERBOSE << "ack, not found: " << id;
    } else if (retry) {
        found->second.nextSend = m_clock();
        YW_LOG_INFO << ExecPrefix(found->second.ExecId) << ": retry requested: " << id;
    } else {
        found->second.acknowledged = true;
        YW_LOG_INFO << ExecPrefix(found->second.ExecId) << ": acknowledged: " << id;
    }
}

std::string JobResultsManager::CreateJobProgressMsgData(ScheduledJobInfo_ptr_t job,
                                                        const zv::uuid::uuid_t& exec_id,
                                                        const std::string& progress) {
    if (m_shuttingDown.load()) return std::string();
    try {
        JobProgress record;
        record.JobId = job->JobID;
        record.State = job->job.State;
        record.NotificationUri = job->job.NotificationAddress;
        record.Progress = progress;
        return JobProgress::SerializeToJson(record).write();
    } catch (const std::exception& error) {
        YW_LOG_ERROR << JobPrefix(job->JobID, exec_id)
                     << ": unable to send results, unexpected exception: " << error.what();
        return std::string();
    }
}

void JobResultsManager::_populate_result_map() {
    const Datetime_t now = m_clock();
    for (const JobResultInfo_ptr& row : m_store.EnumerateJobResults()) {
        PendingResult pending;
        pending.ExecId = row->ExecId;
        pending.JobId = row->JobId;
        pending.CreationTime = row->CreationTime;
        pending.nextSend = now;
        pending.expires = row->expiry_time();
        pending.acknowledged = false;
        pending.bytes = row->Results.size();
        YW_LOG_INFO << JobPrefix(row->JobId, row->ExecId) << ": "
                    << (pending.expires < now ? "un-acked result data expired."
                                              : "found un-acked result at start.");
        m_pending.emplace(zv::uuid::Generate(), std::move(pending));
    }
}

std::int64_t JobResultsManager::period_secs() {
    // A period of 0 or less would run the passes back to back.
    const std::int64_t period = JobEngineConfiguration::instance().result_mgr_interval_secs();
    return period < 1 ? 1 : period;
}

void JobResultsManager::ResultsPass() {
    std::lock_guard<std::mutex> lock(m_lock);
    try {
        YW_LOG_VERBOSE << "Persistent result processing...";
        const Datetime_t now = m_clock();
        const std::int32_t acks = m_ackCount.load();
        const std::int32_t burst =
            acks < 1 ? 1 : JobEngineConfiguration::instance().jobresult_max_burst();
        std::int32_t sent = 0;
        for (auto next = m_pending.begin(); next != m_pending.end() && !m_shuttingDown.load();) {
            const auto position = next++;
            const std::string id = zv::uuid::to_string(position->first);
            const std::string prefix = ExecPrefix(position->second.ExecId);
            if (position->second.acknowledged) {
                YW_LOG_VERBOSE << prefix << ": result acknowledged for: " << id;
                remove_result(position);
            } else if (position->second.expires < now - period_secs()) {
                YW_LOG_WARN << prefix << ": result expired for: " << id;
                remove_result(position);
            } else if (position->second.nextSend < now && sent < burst) {
                YW_LOG_INFO << prefix << ": result retransmitted for: " << id;
                transmit_result(position);
                ++sent;
            } else {
                YW_LOG_VERBOSE << prefix << ": no change msg id: " << id;
            }
        }
        // Answers that came during the pass count for the next one.
        m_ackCount.fetch_sub(acks);
        ServerReport::RetryIfUndelivered();
        // A guard of the job groups that has ended is replaced here too, not
        // only at the next job's start or end.
        JobGroupGuard::Check();
    } catch (const std::exception& error) {
        YW_LOG_ERROR << "Unexpected exception: " << error.what();
    }
}

void JobResultsManager::ResultsProcessor() {
    YW_LOG_INFO << "Processing period: "
                << JobEngineConfiguration::instance().result_mgr_interval_secs() << " secs";
    for (;;) {
        if (m_shuttingDown.load()) return;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_wake.wait_for(lock, std::chrono::seconds(period_secs()),
                                [this] { return m_stop; })) {
                return;
            }
        }
        ResultsPass();
    }
}

JobResultsManager::PendingMap JobResultsManager::pending() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pending;
}

bool JobResultsManager::has_result_of(const zv::uuid::uuid_t& job_id) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_pending) {
        if (entry.second.JobId == job_id) return true;
    }
    return false;
}

bool JobResultsManager::running() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_running;
}

}  // namespace JobEngine
