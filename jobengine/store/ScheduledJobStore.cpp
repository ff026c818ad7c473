#include "jobengine/store/ScheduledJobStore.h"

#include <sqlite3.h>

#include <cerrno>
#include <exception>

#include "core/logging/logsite.h"
#include "core/security/securestring.h"
#include "core/text/rjson.h"
#include "jobengine/agent/AgentRequests.h"
#include "jobengine/agent/EngineTerminate.h"
#include "jobengine/agent/PluginData.h"
#include "jobengine/store/DatabaseFile.h"
#include "jobengine/store/SchedulerSQLException.h"

namespace JobEngine {

namespace {

const char* const kNotOpenText = "job store is not open";

// A decrease of a counter is an increment by -1 (modulo 2^64).
constexpr unsigned long kMinusOne = static_cast<unsigned long>(-1);

DALStatus FailureStatus(const std::string& message = std::string()) {
    return DALStatus{DALStatus::kFailure, message};
}

// A failure value that does not depend on the exception's text.
template <class Value>
auto Returning(Value value) {
    return [value](const std::string& /*text*/) { return value; };
}

}  // namespace

ScheduledJobStore::ScheduledJobStore()
    : m_jobs(std::make_shared<JobSchema>()),
      m_results(std::make_shared<ResultSchema>()),
      m_lock(std::make_shared<std::recursive_mutex>()) {}

ScheduledJobStore::~ScheduledJobStore() = default;

bool ScheduledJobStore::Open(const std::string& path, bool countersEnabled, bool traceEnabled) {
    try {
        std::string movedTo;
        {
            std::lock_guard<std::recursive_mutex> lock(*m_lock);
            ScheduledJobDAL_ptr_t dal;
            try {
                dal = std::make_shared<ScheduledJobDAL>(path, countersEnabled, m_jobs, m_results,
                                                        traceEnabled);
            } catch (const DamagedDatabaseException& e) {
                // Starting again over the same file would fail the same way
                // for ever: the file is kept aside and a fresh one made.
                MakeDatabaseFilePrivate(path);
                movedTo = MoveDamagedDatabaseAside(path);
                if (movedTo.empty()) {
                    const int error = errno;
                    YW_LOG_ERROR << "the damaged job database [" << path
                                 << "] cannot be moved aside, error [" << error << "]";
                    throw;
                }
                YW_LOG_ERROR << "the job database [" << path << "] was damaged (" << e.what()
                             << "); it was moved to [" << movedTo
                             << "] and a new one is made: its jobs and results are lost";
                dal = std::make_shared<ScheduledJobDAL>(path, countersEnabled, m_jobs, m_results,
                                                        traceEnabled);
            }
            m_dal = std::move(dal);
            m_state = kStateOpen;
        }
        if (!movedTo.empty()) {
            SendPluginStartFailed("the job database [" + path + "] was damaged and moved to [" +
                                  movedTo + "]; a new one was made, its jobs and results are lost");
        }
        // The request leaves with no store lock held.
        SendKeyRequest(false, m_jobs->KeyRequestBody());
        return true;
    } catch (const std::exception& e) {
        YW_LOG_ERROR << "Failed to open " << path << ": " << e.what();
        return false;
    }
}

void ScheduledJobStore::Close() {
    ScheduledJobDAL_ptr_t old;
    {
        std::lock_guard<std::recursive_mutex> lock(*m_lock);
        old.swap(m_dal);
        m_state = kStateClosed;
    }
    // The connection closes here unless an operation still holds the layer.
}

int ScheduledJobStore::GetState() const {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    return m_state;
}

void ScheduledJobStore::SetStartCallback(StartCallback_t callback) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    m_startCallback = std::move(callback);
}

ScheduledJobDAL_ptr_t ScheduledJobStore::OpenLayer() const {
    if (m_dal && m_state == kStateOpen) return m_dal;
    YW_LOG_ERROR << kNotOpenText;
    return nullptr;
}

template <class Value, class Failure, class Body, class Before>
Value ScheduledJobStore::Guarded(Value notOpen, Failure failure, Body body, Before before) {
    try {
        before();
        std::lock_guard<std::recursive_mutex> lock(*m_lock);
        const auto dal = OpenLayer();
        if (!dal) return notOpen;
        return body(*dal);
    } catch (const std::exception& e) {
        YW_LOG_ERROR << e.what();
        return failure(e.what());
    } catch (...) {
        YW_LOG_ERROR << "unknown error";
        return failure("unknown error");
    }
}

int ScheduledJobStore::StepByKey(ScheduledJobDAL& dal, const SchemaBase& schema,
                                 const std::string& sql, const zv::uuid::uuid_t& id,
                                 SqliteStatement_t& statement) {
    statement = dal.prepareStatement(sql);
    const std::string parameter = "@" + schema.KeyField().name;
    const std::string key = zv::uuid::to_string(id);
    const int index = sqlite3_bind_parameter_index(statement.get(), parameter.c_str());
    if (sqlite3_bind_text(statement.get(), index, key.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        dal.throw_sql_exception();
    }
    return dal.preparedExecute(statement.get());
}

bool ScheduledJobStore::AddJob(const zv::uuid::uuid_t& id, const ScheduledJob& job) {
    return Guarded(false, Returning(false), [&](ScheduledJobDAL& dal) {
        ScheduledJobInfo record;
        record.JobID = id;
        record.job = job;
        const SqliteStatement_t statement = dal.prepareStatement(m_jobs->InsertRecordSQL());
        m_jobs->BindRecord(statement.get(), record);
        if (dal.preparedExecute(statement.get()) == SQLITE_BUSY) return false;
        dal.Counters().Increment(m_jobs->CounterCategory(), "Added", 1);
        dal.Counters().Increment(m_jobs->CounterCategory(), "Count", 1);
        return true;
    });
}

DALStatus ScheduledJobStore::CheckJobExists(ScheduledJobDAL& dal, const zv::uuid::uuid_t& id) {
    if (dal.FindRecord(m_jobs, id)) return DALStatus{};
    return DALStatus{DALStatus::kNotFound, "Job id: " + zv::uuid::to_string(id) + " not found."};
}

DALStatus ScheduledJobStore::CheckJobExists(const zv::uuid::uuid_t& id) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    const auto dal = OpenLayer();
    if (!dal) throw SchedulerSQLException(kNotOpenText);
    return CheckJobExists(*dal, id);
}

DALStatus ScheduledJobStore::UpdateScheduledJob(const zv::uuid::uuid_t& id, const ScheduledJob& job,
                                                bool check) {
    return Guarded(FailureStatus(kNotOpenText), FailureStatus, [&](ScheduledJobDAL& dal) {
        if (check) {
            DALStatus status = CheckJobExists(dal, id);
            if (status.code != DALStatus::kSuccess) return status;
        }
        if (!dal.UpdateJob(id, job)) return FailureStatus();
        return DALStatus{};
    });
}

DALStatus ScheduledJobStore::UpdateScheduledJob(const ScheduledJobInfo& record) {
    return Guarded(FailureStatus(kNotOpenText), FailureStatus, [&](ScheduledJobDAL& dal) {
        const SqliteStatement_t statement = dal.prepareStatement(m_jobs->UpdateRecordSQL());
        m_jobs->BindRecord(statement.get(), record);
        if (dal.preparedExecute(statement.get()) == SQLITE_BUSY) return FailureStatus();
        dal.Counters().Increment(m_jobs->CounterCategory(), "Updated", 1);
        return DALStatus{};
    });
}

bool ScheduledJobStore::UpdateScheduledJobExecution(const ScheduledJobInfo& record) {
    return Guarded(false, Returning(false),
                   [&](ScheduledJobDAL& dal) { return dal.UpdateJobExecution(record); });
}

DALStatus ScheduledJobStore::RemoveJob(const zv::uuid::uuid_t& id, bool check) {
    return Guarded(FailureStatus(kNotOpenText), FailureStatus, [&](ScheduledJobDAL& dal) {
        if (check) {
            DALStatus status = CheckJobExists(dal, id);
            if (status.code != DALStatus::kSuccess) return status;
        }
        SqliteStatement_t statement;
        if (StepByKey(dal, *m_jobs, m_jobs->DeleteRecordSQL(), id, statement) == SQLITE_BUSY) {
            return FailureStatus();
        }
        dal.Counters().Increment(m_jobs->CounterCategory(), "Deleted", 1);
        dal.Counters().Increment(m_jobs->CounterCategory(), "Count", kMinusOne);
        return DALStatus{};
    });
}

DALStatus ScheduledJobStore::Clear(const std::string& jobNamespace) {
    return Guarded(FailureStatus(kNotOpenText), FailureStatus, [&](ScheduledJobDAL& dal) {
        const bool done = dal.DeleteNamespace(jobNamespace);
        dal.SetCount(m_jobs);
        return done ? DALStatus{} : FailureStatus();
    });
}

ScheduledJobInfo_ptr_t ScheduledJobStore::GetNextExecutionJob(const Datetime_t& when) {
    return Guarded(ScheduledJobInfo_ptr_t(), Returning(ScheduledJobInfo_ptr_t()),
                   [&](ScheduledJobDAL& dal) { return dal.GetNextExecution(when); });
}

ScheduledJobInfo_ptr_t ScheduledJobStore::FindJobByJobId(const zv::uuid::uuid_t& id) {
    return Guarded(ScheduledJobInfo_ptr_t(), Returning(ScheduledJobInfo_ptr_t()),
                   [&](ScheduledJobDAL& dal) { return dal.FindRecord(m_jobs, id); });
}

std::list<ScheduledJobInfo_ptr_t> ScheduledJobStore::EnumerateScheduledJobs() {
    using List = std::list<ScheduledJobInfo_ptr_t>;
    return Guarded(List(), Returning(List()), [&](ScheduledJobDAL& dal) {
        return dal.EnumerateRecords<JobSchema, ScheduledJobInfo_ptr_t>(m_jobs);
    });
}

bool ScheduledJobStore::AddJobResult(const JobResultInfo& result) {
    return Guarded(
        false, Returning(false),
        [&](ScheduledJobDAL& dal) {
            const SqliteStatement_t statement = dal.prepareStatement(m_results->InsertRecordSQL());
            m_results->BindRecord(statement.get(), result, true);
            if (dal.preparedExecute(statement.get()) == SQLITE_BUSY) return false;
            dal.Counters().Increment(m_results->CounterCategory(), "Added", 1);
            dal.Counters().Increment(m_results->CounterCategory(), "Count", 1);
            dal.CheckpointAfterWrite(result.Results.size());
            return true;
        },
        [&] { YW_LOG_INFO << "ExecID[" << zv::uuid::to_string(result.ExecId) << "]: db add"; });
}

DALStatus ScheduledJobStore::UpdateJobResult(const JobResultInfo& result) {
    return Guarded(
        FailureStatus(kNotOpenText), FailureStatus,
        [&](ScheduledJobDAL& dal) {
            const SqliteStatement_t statement = dal.prepareStatement(m_results->UpdateRecordSQL());
            m_results->BindRecord(statement.get(), result, true);
            if (dal.preparedExecute(statement.get()) == SQLITE_BUSY) return FailureStatus();
            dal.Counters().Increment(m_results->CounterCategory(), "Updated", 1);
            dal.CheckpointAfterWrite(result.Results.size());
            return DALStatus{};
        },
        [&] { YW_LOG_INFO << "ExecID[" << zv::uuid::to_string(result.ExecId) << "]: db update"; });
}

DALStatus ScheduledJobStore::RemoveJobResult(const zv::uuid::uuid_t& execId) {
    return Guarded(
        FailureStatus(kNotOpenText), FailureStatus,
        [&](ScheduledJobDAL& dal) {
            SqliteStatement_t statement;
            if (StepByKey(dal, *m_results, m_results->DeleteRecordSQL(), execId, statement) ==
                SQLITE_BUSY) {
                return FailureStatus();
            }
            dal.Counters().Increment(m_results->CounterCategory(), "Deleted", 1);
            dal.Counters().Increment(m_results->CounterCategory(), "Count", kMinusOne);
            return DALStatus{};
        },
        [&] { YW_LOG_INFO << "ExecID[" << zv::uuid::to_string(execId) << "]: db remove"; });
}

JobResultInfo_ptr ScheduledJobStore::FindJobResult(const zv::uuid::uuid_t& execId) {
    return Guarded(JobResultInfo_ptr(), Returning(JobResultInfo_ptr()), [&](ScheduledJobDAL& dal) {
        SqliteStatement_t statement;
        const int rc = StepByKey(dal, *m_results, m_results->SelectRecordSQL(), execId, statement);
        if (rc == SQLITE_BUSY) return JobResultInfo_ptr();
        dal.Counters().Increment(m_results->CounterCategory(), "Queried", 1);
        return rc == SQLITE_ROW ? m_results->ReadRecord(statement.get()) : JobResultInfo_ptr();
    });
}

std::list<JobResultInfo_ptr> ScheduledJobStore::EnumerateJobResults() {
    using List = std::list<JobResultInfo_ptr>;
    return Guarded(List(), Returning(List()), [&](ScheduledJobDAL& dal) {
        return dal.EnumerateRecords<ResultSchema, JobResultInfo_ptr>(m_results);
    });
}

std::unique_ptr<StoreTransaction> ScheduledJobStore::BeginTransaction() {
    // The transaction takes the lock itself and keeps it; the layer is read
    // under it here.
    std::unique_lock<std::recursive_mutex> lock(*m_lock);
    const auto dal = OpenLayer();
    if (!dal) throw SchedulerSQLException(kNotOpenText);
    return std::make_unique<StoreTransaction>(m_lock, dal);
}

bool ScheduledJobStore::SetSecret(const std::string& keyText) {
    return m_jobs->SetSecret(keyText, true);
}

void ScheduledJobStore::SendKeyRequest(bool store, const std::string& body) {
    const std::string id = zv::uuid::to_string(zv::uuid::Generate());
    {
        std::lock_guard<std::recursive_mutex> lock(*m_lock);
        m_pendingKeyRequest = id;
    }
    // Recorded first: the answer may come back before the send returns.
    if (store) {
        SendSetAgentConfigData(body, id);
    } else {
        SendGetAgentConfigData(body, id);
    }
}

bool ScheduledJobStore::TakeKeyAnswer(const std::string& responseTo) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    if (responseTo.empty() || responseTo != m_pendingKeyRequest) return false;
    m_pendingKeyRequest.clear();
    return true;
}

bool ScheduledJobStore::HandleGetAgentConfigDataResponse(const std::string& messageData) {
    try {
        const PluginData answer(zv::rjson::parse(messageData));
        if (!answer.GetData().empty()) {
            std::unique_ptr<ywCore::securestring> held = m_jobs->CopySecret();
            if (!answer.IsValidKey(held.get())) {
                YW_LOG_ERROR << "Invalid jobengine db key";
                TerminateEngine(true);
                return true;
            }
            std::size_t stored = 0;
            const KeyFit fit = CheckDatabaseKey(answer.GetData(), stored);
            if (fit == KeyFit::kFailsCheck) {
                YW_LOG_ERROR << "Wrong jobengine db key: the key the agent holds fails the job "
                                "database's key check, so it is not the key the database was "
                                "made with (["
                             << stored
                             << "] stored jobs); every job is kept and the scheduler is not "
                                "started";
                TerminateEngine(true);
                return true;
            }
            if (fit == KeyFit::kDeciphersNoJob) {
                YW_LOG_ERROR << "Wrong jobengine db key: none of the [" << stored
                             << "] stored jobs deciphers under the key the agent holds, which is "
                                "not the key they were stored with; every job is kept and the "
                                "scheduler is not started";
                TerminateEngine(true);
                return true;
            }
            std::string keyText = answer.GetData();
            SetSecret(keyText);
            ywCore::WipeString(keyText);
            StartCallback_t callback;
            {
                std::lock_guard<std::recursive_mutex> lock(*m_lock);
                callback = m_startCallback;
            }
            if (callback) callback(4);
        } else {
            m_jobs->GenerateSecret(false);
            std::string body = m_jobs->KeyStoreBody();
            SendKeyRequest(true, body);
            ywCore::WipeString(body);
        }
    } catch (const std::exception& e) {
        YW_LOG_ERROR << "Unexpected exception receiving db key: " << e.what();
        TerminateEngine(true);
    }
    return true;
}

ScheduledJobStore::KeyFit ScheduledJobStore::CheckDatabaseKey(const std::string& keyText,
                                                              std::size_t& stored) {
    std::lock_guard<std::recursive_mutex> lock(*m_lock);
    stored = 0;
    const auto dal = OpenLayer();
    if (!dal) return KeyFit::kFits;
    const std::string check = dal->ReadKeyCheck();
    if (!check.empty()) {
        // A job that does not decipher under a key that passes is a damaged
        // one, for the queue to remove; the jobs are counted for the log.
        const SqliteStatement_t count = dal->prepareStatement(m_jobs->CountRecordsSQL());
        const bool counted = dal->preparedExecute(count.get()) == SQLITE_ROW;
        if (counted) stored = static_cast<std::size_t>(sqlite3_column_int64(count.get(), 0));
        if (m_jobs->KeyCheckMatches(keyText, check)) return KeyFit::kFits;
        if (!counted) return KeyFit::kFailsCheck;
        if (stored != 0) {
            // A job that deciphers to a job under the key says the key is
            // right and the value damaged (a wrong key deciphers none).
            std::size_t tried = 0;
            if (!KeyFitsStoredJobs(*dal, keyText, tried) || tried == 0) {
                return KeyFit::kFailsCheck;
            }
            dal->WriteKeyCheck(m_jobs->KeyCheckValue(keyText));
            YW_LOG_WARN << "the job database's key check value is damaged: its jobs decipher "
                           "under the key the agent holds, and the value is written anew";
            return KeyFit::kFits;
        }
        // Only the jobs are kept under the key (results are not): with none
        // stored, nothing is lost by taking the key the agent holds now (its
        // entry was lost and a new key made), and refusing it would stop the
        // engine for good.
        dal->WriteKeyCheck(m_jobs->KeyCheckValue(keyText));
        YW_LOG_WARN << "the key the agent holds fails the job database's key check, but the "
                       "database holds no job: it takes that key and keeps its check value";
        return KeyFit::kFits;
    }
    // A new database, or one made before it kept a check value: the jobs
    // decide once, and the value is kept from now on.
    if (!KeyFitsStoredJobs(*dal, keyText, stored)) return KeyFit::kDeciphersNoJob;
    dal->WriteKeyCheck(m_jobs->KeyCheckValue(keyText));
    YW_LOG_INFO << "the job database keeps the check value of its key from now on";
    return KeyFit::kFits;
}

bool ScheduledJobStore::KeyFitsStoredJobs(ScheduledJobDAL& dal, const std::string& keyText,
                                          std::size_t& stored) {
    const SqliteStatement_t statement = dal.prepareStatement(m_jobs->SelectDescriptionsSQL());
    int rc = SQLITE_ROW;
    const bool fits = m_jobs->DeciphersAnyUnder(keyText, [&](std::string& value) {
        rc = sqlite3_step(statement.get());
        if (rc != SQLITE_ROW) return false;
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        value.assign(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        ++stored;
        return true;
    });
    if (!fits && rc != SQLITE_DONE) dal.throw_sql_exception();
    return fits || stored == 0;
}

bool ScheduledJobStore::HandleSetAgentConfigDataResponse() {
    try {
        SendKeyRequest(false, m_jobs->KeyRequestBody());
    } catch (const std::exception& e) {
        YW_LOG_ERROR << e.what();
    }
    return true;
}

}  // namespace JobEngine
