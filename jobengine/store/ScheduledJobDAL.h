#pragma once
// The job database's access layer: it owns the SQLite connection and the
// counters of the two tables, creates the tables, runs the statements the
// schemas supply and turns SQLite failures into SchedulerSQLException. It
// has no lock of its own: the store holds its lock around every statement
// (and a transaction from its BEGIN to its end), so that the connection's
// error text always belongs to the statement that failed and no other
// thread's statement falls into a transaction.
#include <sqlite3.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "core/logging/logsite.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/store/JobSchema.h"
#include "jobengine/store/ResultSchema.h"
#include "jobengine/store/SchemaBase.h"
#include "jobengine/store/SqliteHandles.h"

namespace JobEngine {

// Logs the text of each statement as it starts, with its "@" parameters and
// never their values.
int sqlite_trace_callback(unsigned type, void* context, void* statement, void* text);

class ScheduledJobDAL {
public:
    static constexpr const char* kBeginSQL = "BEGIN TRANSACTION;";
    static constexpr const char* kEndSQL = "END TRANSACTION;";
    static constexpr const char* kRollbackSQL = "ROLLBACK TRANSACTION;";

    // Opens (a missing file is made 0600 first), checks that the file is an
    // intact database (a quick integrity check), and sets the connection
    // up: busy time-out, WAL journal, synchronous FULL, the trace when
    // asked; creates both tables and the key-check table and sets each
    // table's "Count". Throws on failure, with the connection closed again:
    // ForeignFileException, before anything is changed, when the file at
    // the path is neither empty nor begins as an SQLite database;
    // DamagedDatabaseException when it does but is damaged.
    ScheduledJobDAL(const std::string& path, bool countersEnabled, JobSchema_ptr_t jobs,
                    ResultSchema_ptr_t results, bool traceEnabled);
    ~ScheduledJobDAL();
    ScheduledJobDAL(const ScheduledJobDAL&) = delete;
    ScheduledJobDAL& operator=(const ScheduledJobDAL&) = delete;

    // Logs the connection's error text and throws it.
    [[noreturn]] void throw_sql_exception() const;
    SqliteStatement_t prepareStatement(const std::string& sql) const;
    // Prepares, steps once and finalizes; the step's result, untested.
    int execute(const std::string& sql) const;
    // One step: OK, BUSY, ROW and DONE are returned, anything else throws.
    int preparedExecute(sqlite3_stmt* statement) const;

    int CreateTable(const SchemaPointer& schema);
    // The row count, -1 when the count gives no row.
    std::int64_t CountRecords(const SchemaPointer& schema);
    // Sets the table's "Count" to its row count, when the count gives one.
    void SetCount(const SchemaPointer& schema);
    ScheduledJobInfo_ptr_t FindRecord(const JobSchema_ptr_t& schema, const zv::uuid::uuid_t& id);
    ScheduledJobInfo_ptr_t GetNextExecution(Datetime_t when);
    bool UpdateJobExecution(const ScheduledJobInfo& record);
    bool UpdateJob(const zv::uuid::uuid_t& id, const ScheduledJob& job);
    bool DeleteNamespace(const std::string& jobNamespace);

    // Every readable row; an unreadable one is skipped with a warning, and
    // a step that is neither ROW nor DONE ends the list early with an error
    // line.
    template <class Schema, class Record>
    std::list<Record> EnumerateRecords(const std::shared_ptr<Schema>& schema) {
        std::list<Record> records;
        const SqliteStatement_t statement = prepareStatement(schema->SelectRecordsSQL());
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
            try {
                records.push_back(schema->ReadRecord(statement.get()));
            } catch (const std::exception& e) {
                YW_LOG_WARN << "Unreadable object=[" << schema->RecordIdText(statement.get())
                            << "]: " << e.what();
            }
        }
        if (rc != SQLITE_DONE) {
            YW_LOG_ERROR << "enumeration of [" << schema->TableName()
                         << "] ended early: " << sqlite3_errmsg(m_db.get());
        }
        Counters().Increment(schema->CounterCategory(), "Queried",
                             records.empty() ? 1 : records.size());
        return records;
    }

    // The key-check value stored with the database (the key it was made
    // with), empty when none is; writing one replaces it. SQLite's errors,
    // and a busy database on the write, throw.
    std::string ReadKeyCheck() const;
    void WriteKeyCheck(const std::string& value) const;

    int BeginTransaction() const;
    int EndTransaction() const;
    int RollbackTransaction() const;
    // After a write of that many bytes: past kCheckpointAfterBytes, and
    // outside a transaction, the journal is moved into the database and
    // truncated, so that one large result does not leave a journal of its
    // size behind. A checkpoint that cannot run now (a reader holds the
    // file) is left to SQLite's own.
    void CheckpointAfterWrite(std::size_t bytes) const;

    // SQLite's error text for the connection.
    std::string ErrorText() const;
    zvIPC::IPerformanceCounters& Counters() const { return *m_counters; }
    const std::string& Path() const { return m_path; }
    const std::string& JournalMode() const { return m_journalMode; }

    // Tests only: the busy time-out of connections opened from now on
    // (milliseconds; a negative value restores kSqliteBusyTimeoutMs).
    static void SetBusyTimeoutForTests(int milliseconds);

private:
    void CheckIntact();
    // Throws ForeignFileException for a database that holds tables, none
    // of them the engine's: another program's, not to be changed.
    void CheckHoldsOwnTables();
    void Configure(bool traceEnabled);
    std::string PragmaText(const std::string& sql);

    JobSchema_ptr_t m_jobs;
    ResultSchema_ptr_t m_results;
    std::unique_ptr<zvIPC::IPerformanceCounters> m_counters;
    SqliteConnection_t m_db;
    bool m_open = false;
    std::string m_path;
    std::string m_journalMode;
};

using ScheduledJobDAL_ptr_t = std::shared_ptr<ScheduledJobDAL>;

}  // namespace JobEngine
