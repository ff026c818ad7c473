#include "jobengine/store/ScheduledJobDAL.h"

#include <atomic>
#include <stdexcept>
#include <string>

#include "jobengine/Limits.h"
#include "jobengine/store/DatabaseFile.h"
#include "jobengine/store/SchedulerSQLException.h"

namespace JobEngine {

namespace {

std::atomic<int> g_busyTimeoutMs{kSqliteBusyTimeoutMs};

// One row at most: the check value of the key the database was made with.
const char kCreateKeyCheckSQL[] =
    "CREATE TABLE IF NOT EXISTS KeyCheck ( Id INTEGER PRIMARY KEY NOT NULL CHECK ( Id = 1 ), "
    "Value TEXT NOT NULL );";
const char kSelectKeyCheckSQL[] = "SELECT Value FROM KeyCheck WHERE Id = 1;";
const char kWriteKeyCheckSQL[] =
    "INSERT OR REPLACE INTO KeyCheck ( Id, Value ) VALUES ( 1, @Value );";

std::unique_ptr<zvIPC::IPerformanceCounters> MakeCounters(bool enabled) {
    if (!enabled) return std::make_unique<zvIPC::PerformanceCountersNoop>();
    return std::make_unique<zvIPC::PerformanceCounters>(
        std::initializer_list<std::string>{"Added", "Deleted", "Updated", "Queried", "Count"});
}

}  // namespace

int sqlite_trace_callback(unsigned type, void* /*context*/, void* statement, void* /*text*/) {
    if (type != SQLITE_TRACE_STMT) return 0;
    // The statement's own text keeps its "@" parameters; the text SQLite
    // passes beside it would have the bound values filled in.
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    YW_LOG_VERBOSE << (sql ? sql : "");
    return 0;
}

void ScheduledJobDAL::SetBusyTimeoutForTests(int milliseconds) {
    g_busyTimeoutMs = milliseconds < 0 ? kSqliteBusyTimeoutMs : milliseconds;
}

ScheduledJobDAL::ScheduledJobDAL(const std::string& path, bool countersEnabled,
                                 JobSchema_ptr_t jobs, ResultSchema_ptr_t results,
                                 bool traceEnabled)
    : m_jobs(std::move(jobs)),
      m_results(std::move(results)),
      m_counters(MakeCounters(countersEnabled)),
      m_path(path) {
    PrepareDatabaseFile(path);
    sqlite3* db = nullptr;
    // A link at the path is refused here as in the step before: following it
    // would create or open a file whose mode that step never set.
    const int rc = sqlite3_open_v2(
        path.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    m_db.reset(db);
    if (rc != SQLITE_OK) {
        YW_LOG_ERROR << (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        m_db.reset();
        throw std::runtime_error(sqlite3_errstr(rc));
    }
    m_open = true;
    // A failure from here on leaves the constructor with the connection
    // closed by its owner.
    sqlite3_busy_timeout(m_db.get(), g_busyTimeoutMs.load());
    CheckIntact();
    CheckHoldsOwnTables();
    MakeDatabaseFilePrivate(path);
    Configure(traceEnabled);
    CreateTable(m_jobs);
    CreateTable(m_results);
    if (execute(kCreateKeyCheckSQL) != SQLITE_DONE) throw_sql_exception();
    SetCount(m_jobs);
    SetCount(m_results);
}

void ScheduledJobDAL::CheckIntact() {
    // The first problem found is enough; "ok" when there is none.
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(m_db.get(), "PRAGMA quick_check(1);", -1, &raw, nullptr);
    const SqliteStatement_t statement(raw);
    std::string verdict;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement.get());
        if (rc == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement.get(), 0);
            verdict = text ? reinterpret_cast<const char*>(text) : "";
            if (verdict == "ok") return;
        }
    }
    const int primary = rc & 0xff;
    if (rc == SQLITE_ROW || primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
        const std::string reason = rc == SQLITE_ROW ? verdict : ErrorText();
        YW_LOG_ERROR << "job database [" << m_path << "] is damaged: " << reason;
        throw DamagedDatabaseException(reason);
    }
    // Busy, or not readable: not the file's fault.
    throw_sql_exception();
}

void ScheduledJobDAL::CheckHoldsOwnTables() {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(
        m_db.get(),
        "SELECT count(*), count(CASE WHEN name IN (@Jobs, @Results, 'KeyCheck') THEN 1 END) "
        "FROM sqlite_master WHERE type = 'table';",
        -1, &raw, nullptr);
    const SqliteStatement_t statement(raw);
    if (rc != SQLITE_OK ||
        sqlite3_bind_text(raw, 1, m_jobs->TableName().c_str(), -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(raw, 2, m_results->TableName().c_str(), -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(raw) != SQLITE_ROW) {
        throw_sql_exception();
    }
    if (sqlite3_column_int64(raw, 0) > 0 && sqlite3_column_int64(raw, 1) == 0) {
        throw ForeignFileException(
            "the SQLite database there holds none of the job database's tables, so it is another "
            "program's; it is left as it is: correct \"db_filepath\" or move the file away");
    }
}

void ScheduledJobDAL::Configure(bool traceEnabled) {
    // WAL keeps readers and the writer apart and survives a killed process;
    // where SQLite cannot switch (another connection holds the file in the
    // rollback journal), that journal is crash-safe too.
    std::string mode = PragmaText("PRAGMA journal_mode=WAL;");
    if (mode != "wal") {
        mode = PragmaText("PRAGMA journal_mode;");
        YW_LOG_WARN << "journal mode WAL not available, using [" << mode << "]";
    }
    m_journalMode = mode;
    // A committed row survives a power loss as well, not only a killed
    // process.
    if (execute("PRAGMA synchronous=FULL;") != SQLITE_DONE) throw_sql_exception();
    // A large result is not also kept whole in the page cache.
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(kStorePageCacheKiB) + ";";
    if (execute(cache) != SQLITE_DONE) throw_sql_exception();
    YW_LOG_INFO << "job database opened: journal_mode [" << mode << "], synchronous ["
                << PragmaText("PRAGMA synchronous;") << "]";
    if (traceEnabled) {
        sqlite3_trace_v2(m_db.get(), SQLITE_TRACE_STMT, &sqlite_trace_callback, nullptr);
    }
}

std::string ScheduledJobDAL::PragmaText(const std::string& sql) {
    const SqliteStatement_t statement = prepareStatement(sql);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::string();
    const auto* text = sqlite3_column_text(statement.get(), 0);
    return text ? reinterpret_cast<const char*>(text) : "";
}

ScheduledJobDAL::~ScheduledJobDAL() {
    if (!m_open) return;
    try {
        YW_LOG_INFO << "ScheduledJobs table closed";
    } catch (...) {
        try {
            YW_LOG_ERROR << "Error closing scheduled jobs";
        } catch (...) {
        }
    }
    m_db.reset();
    m_open = false;
}

void ScheduledJobDAL::CheckpointAfterWrite(std::size_t bytes) const {
    if (bytes <= kCheckpointAfterBytes || m_journalMode != "wal" ||
        sqlite3_get_autocommit(m_db.get()) == 0) {
        return;
    }
    const int rc = sqlite3_wal_checkpoint_v2(m_db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                             nullptr, nullptr);
    if (rc != SQLITE_OK) {
        YW_LOG_VERBOSE << "checkpoint after a write of [" << bytes
                       << "] bytes not done: " << sqlite3_errstr(rc);
    }
}

std::string ScheduledJobDAL::ErrorText() const {
    return sqlite3_errmsg(m_db.get());
}

void ScheduledJobDAL::throw_sql_exception() const {
    const std::string text = ErrorText();
    YW_LOG_ERROR << text;
    throw SchedulerSQLException(text);
}

SqliteStatement_t ScheduledJobDAL::prepareStatement(const std::string& sql) const {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(m_db.get(), sql.c_str(), static_cast<int>(sql.size() + 1),
                                      &statement, nullptr);
    SqliteStatement_t owned(statement);
    if (rc != SQLITE_OK) throw_sql_exception();
    return owned;
}

int ScheduledJobDAL::execute(const std::string& sql) const {
    const SqliteStatement_t statement = prepareStatement(sql);
    return sqlite3_step(statement.get());
}

int ScheduledJobDAL::preparedExecute(sqlite3_stmt* statement) const {
    const int rc = sqlite3_step(statement);
    YW_LOG_VERBOSE << "sqlite3_step rtns: " << rc;
    switch (rc) {
        case SQLITE_OK:
        case SQLITE_BUSY:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return rc;
        default:
            throw_sql_exception();
    }
}

int ScheduledJobDAL::CreateTable(const SchemaPointer& schema) {
    const SqliteStatement_t statement = prepareStatement(schema->CreateTableSQL());
    if (preparedExecute(statement.get()) != SQLITE_DONE) throw_sql_exception();
    YW_LOG_INFO << schema->TableName() << " table opened";
    return 0;
}

std::int64_t ScheduledJobDAL::CountRecords(const SchemaPointer& schema) {
    const SqliteStatement_t statement = prepareStatement(schema->CountRecordsSQL());
    if (preparedExecute(statement.get()) != SQLITE_ROW) return -1;
    m_counters->Increment(schema->CounterCategory(), "Queried", 1);
    return sqlite3_column_int64(statement.get(), 0);
}

void ScheduledJobDAL::SetCount(const SchemaPointer& schema) {
    // No row (a busy file) leaves the counter as it stands.
    const std::int64_t count = CountRecords(schema);
    if (count < 0) return;
    m_counters->SetValue(schema->CounterCategory(), "Count", static_cast<unsigned long>(count));
}

ScheduledJobInfo_ptr_t ScheduledJobDAL::FindRecord(const JobSchema_ptr_t& schema,
                                                   const zv::uuid::uuid_t& id) {
    const SqliteStatement_t statement = prepareStatement(schema->SelectRecordSQL());
    schema->BindText(statement.get(), schema->KeyField(), zv::uuid::to_string(id));
    const int rc = preparedExecute(statement.get());
    if (rc == SQLITE_BUSY) return nullptr;
    m_counters->Increment(schema->CounterCategory(), "Queried", 1);
    return rc == SQLITE_ROW ? schema->ReadRecord(statement.get()) : nullptr;
}

ScheduledJobInfo_ptr_t ScheduledJobDAL::GetNextExecution(Datetime_t when) {
    const SqliteStatement_t statement = prepareStatement(m_jobs->NextExecutionSQL());
    const int index = sqlite3_bind_parameter_index(
        statement.get(), ("@" + JobSchema::Columns::NextExecution.name).c_str());
    if (sqlite3_bind_int64(statement.get(), index, when) != SQLITE_OK) throw_sql_exception();
    const int rc = preparedExecute(statement.get());
    if (rc == SQLITE_BUSY) return nullptr;
    m_counters->Increment(m_jobs->CounterCategory(), "Queried", 1);
    return rc == SQLITE_ROW ? m_jobs->ReadRecord(statement.get()) : nullptr;
}

bool ScheduledJobDAL::UpdateJobExecution(const ScheduledJobInfo& record) {
    const SqliteStatement_t statement = prepareStatement(m_jobs->UpdateExecutionSQL());
    m_jobs->BindExecution(statement.get(), record);
    if (preparedExecute(statement.get()) == SQLITE_BUSY) return false;
    m_counters->Increment(m_jobs->CounterCategory(), "Updated", 1);
    return true;
}

bool ScheduledJobDAL::UpdateJob(const zv::uuid::uuid_t& id, const ScheduledJob& job) {
    const SqliteStatement_t statement = prepareStatement(m_jobs->UpdateScheduleSQL());
    m_jobs->BindText(statement.get(), m_jobs->KeyField(), zv::uuid::to_string(id));
    m_jobs->BindSchedule(statement.get(), job);
    if (preparedExecute(statement.get()) == SQLITE_BUSY) return false;
    m_counters->Increment(m_jobs->CounterCategory(), "Updated", 1);
    return true;
}

bool ScheduledJobDAL::DeleteNamespace(const std::string& jobNamespace) {
    const SqliteStatement_t statement = prepareStatement(m_jobs->DeleteByNamespaceSQL());
    m_jobs->BindText(statement.get(), JobSchema::Columns::Namespace, jobNamespace);
    const int rc = preparedExecute(statement.get());
    if (rc == SQLITE_BUSY) return false;
    m_counters->Increment(m_jobs->CounterCategory(), "Deleted", 1);
    return rc == SQLITE_DONE;
}

std::string ScheduledJobDAL::ReadKeyCheck() const {
    const SqliteStatement_t statement = prepareStatement(kSelectKeyCheckSQL);
    const int rc = preparedExecute(statement.get());
    if (rc == SQLITE_BUSY) throw_sql_exception();
    if (rc != SQLITE_ROW) return std::string();
    const auto* text = sqlite3_column_text(statement.get(), 0);
    return text ? reinterpret_cast<const char*>(text) : "";
}

void ScheduledJobDAL::WriteKeyCheck(const std::string& value) const {
    const SqliteStatement_t statement = prepareStatement(kWriteKeyCheckSQL);
    if (sqlite3_bind_text(statement.get(), 1, value.c_str(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK ||
        preparedExecute(statement.get()) != SQLITE_DONE) {
        throw_sql_exception();
    }
}

int ScheduledJobDAL::BeginTransaction() const {
    return execute(kBeginSQL);
}
int ScheduledJobDAL::EndTransaction() const {
    return execute(kEndSQL);
}
int ScheduledJobDAL::RollbackTransaction() const {
    return execute(kRollbackSQL);
}

}  // namespace JobEngine
