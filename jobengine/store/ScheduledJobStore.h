#pragma once
// The job store that the rest of the engine uses: it opens the job database,
// asks the agent for the database key, and offers the job and result
// operations, which report failure through their results and never let a
// standard exception out. One recursive lock guards the data access layer,
// the state and every statement, and a transaction holds it from its BEGIN
// to its end; sends and the start callback run without it.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/errors/ErrorText.h"
#include "jobengine/records/JobResultInfo.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/store/DALStatus.h"
#include "jobengine/store/JobSchema.h"
#include "jobengine/store/ResultSchema.h"
#include "jobengine/store/ScheduledJobDAL.h"
#include "jobengine/store/StoreTransaction.h"

namespace JobEngine {

class ScheduledJobStore {
public:
    static constexpr int kStateOpen = 0;
    static constexpr int kStateClosed = 1;

    using StartCallback_t = std::function<void(int)>;

    ScheduledJobStore();
    virtual ~ScheduledJobStore();
    ScheduledJobStore(const ScheduledJobStore&) = delete;
    ScheduledJobStore& operator=(const ScheduledJobStore&) = delete;

    // Opens the database and sends one "GetAgentConfigData" for the key.
    bool Open(const std::string& path, bool countersEnabled, bool traceEnabled);
    void Close();
    int GetState() const;
    void SetStartCallback(StartCallback_t callback);

    bool AddJob(const zv::uuid::uuid_t& id, const ScheduledJob& job);
    DALStatus UpdateScheduledJob(const zv::uuid::uuid_t& id, const ScheduledJob& job, bool check);
    DALStatus UpdateScheduledJob(const ScheduledJobInfo& record);
    bool UpdateScheduledJobExecution(const ScheduledJobInfo& record);
    DALStatus RemoveJob(const zv::uuid::uuid_t& id, bool check);
    DALStatus Clear(const std::string& jobNamespace);
    ScheduledJobInfo_ptr_t GetNextExecutionJob(const Datetime_t& when);
    ScheduledJobInfo_ptr_t FindJobByJobId(const zv::uuid::uuid_t& id);
    std::list<ScheduledJobInfo_ptr_t> EnumerateScheduledJobs();

    bool AddJobResult(const JobResultInfo& result);
    DALStatus UpdateJobResult(const JobResultInfo& result);
    DALStatus RemoveJobResult(const zv::uuid::uuid_t& execId);
    JobResultInfo_ptr FindJobResult(const zv::uuid::uuid_t& execId);
    std::list<JobResultInfo_ptr> EnumerateJobResults();

    // These two let SchedulerSQLException through (also for a store that is
    // not open).
    std::unique_ptr<StoreTransaction> BeginTransaction();
    DALStatus CheckJobExists(const zv::uuid::uuid_t& id);

    // Installs the agent's copy of the key; false when one is installed.
    bool SetSecret(const std::string& keyText);

    // The key exchange with the agent. Only the answer to the one key
    // request in flight is taken: true when responseTo is its MessageId,
    // which is then forgotten, so that a second answer to it is not.
    bool TakeKeyAnswer(const std::string& responseTo);
    // The agent's valid "GetAgentConfigData" answer: a key that passes the
    // check is installed and the start callback gets 4; no key makes one
    // and sends it with "SetAgentConfigData"; any failure logs and ends the
    // engine (TerminateEngine). A key that fails the database's key check,
    // or (for a database made before it had one) a key under which no
    // stored job deciphers, is not the one the jobs were stored with: it is
    // not installed, every job is kept and the engine ends, so that the
    // scheduler never takes them for damaged ones. Always true.
    bool HandleGetAgentConfigDataResponse(const std::string& messageData);
    // The agent's valid "SetAgentConfigData" answer: asks for the key again,
    // so that only the agent's copy is ever installed. Always true.
    bool HandleSetAgentConfigDataResponse();

    const JobSchema_ptr_t& JobsSchema() const { return m_jobs; }
    const ResultSchema_ptr_t& ResultsSchema() const { return m_results; }

private:
    // The open layer, or null after logging that the store is not open; the
    // caller holds the lock.
    ScheduledJobDAL_ptr_t OpenLayer() const;
    // Runs `body(layer)` under the lock on the open layer and returns its
    // value: `notOpen` for a store that is not open, and after logging an
    // exception's text, `failure(text)`. `before` runs first, outside the
    // lock (and inside the handling of exceptions).
    template <class Value, class Failure, class Body, class Before>
    Value Guarded(Value notOpen, Failure failure, Body body, Before before);
    template <class Value, class Failure, class Body>
    Value Guarded(Value notOpen, Failure failure, Body body) {
        return Guarded(std::move(notOpen), std::move(failure), std::move(body), [] {});
    }
    DALStatus CheckJobExists(ScheduledJobDAL& dal, const zv::uuid::uuid_t& id);
    enum class KeyFit { kFits, kFailsCheck, kDeciphersNoJob };
    // Whether the key text is the database's key. With a key-check value
    // stored, the value alone decides; without one, the key fits when no job
    // is stored or one's description deciphers under it, and its check
    // value is then written. `stored` gets the number of stored jobs (of
    // those tried, without a check value). SQLite's errors throw.
    KeyFit CheckDatabaseKey(const std::string& keyText, std::size_t& stored);
    bool KeyFitsStoredJobs(ScheduledJobDAL& dal, const std::string& keyText, std::size_t& stored);
    // Sends one key request, "GetAgentConfigData" or "SetAgentConfigData",
    // after recording its MessageId as the one in flight.
    void SendKeyRequest(bool store, const std::string& body);
    // Runs a prepared statement of a result or job by key.
    int StepByKey(ScheduledJobDAL& dal, const SchemaBase& schema, const std::string& sql,
                  const zv::uuid::uuid_t& id, SqliteStatement_t& statement);

    const JobSchema_ptr_t m_jobs;
    const ResultSchema_ptr_t m_results;
    const std::shared_ptr<std::recursive_mutex> m_lock;
    ScheduledJobDAL_ptr_t m_dal;
    int m_state = kStateClosed;
    StartCallback_t m_startCallback;
    // The MessageId of the key request in flight, empty when none is.
    std::string m_pendingKeyRequest;
};

}  // namespace JobEngine
