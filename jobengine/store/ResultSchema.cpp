#include "jobengine/store/ResultSchema.h"

#include <exception>

#include "core/errors/ErrorText.h"
#include "jobengine/store/SchemaBinding.h"

namespace JobEngine {
namespace {

// The result table's own index counter; zero before any field is made.
std::int32_t gResultFieldIndex = 0;

}  // namespace

const FieldSchema ResultSchema::Columns::ExecId(gResultFieldIndex, "ExecId",
                                                "TEXT PRIMARY KEY NOT NULL");
const FieldSchema ResultSchema::Columns::JobId(gResultFieldIndex, "JobId", "TEXT NOT NULL");
const FieldSchema ResultSchema::Columns::CreationTime(gResultFieldIndex, "CreationTime",
                                                      "DATETIME NOT NULL");
const FieldSchema ResultSchema::Columns::ResultTTL(gResultFieldIndex, "ResultTTL",
                                                   "TEXT DEFAULT NULL");
const FieldSchema ResultSchema::Columns::Results(gResultFieldIndex, "Results", "TEXT DEFAULT NULL");

const std::string& ResultSchema::TableName() const {
    static const std::string name("JobResults");
    return name;
}

const SchemaFields& ResultSchema::Fields() const {
    static const SchemaFields fields{Columns::ExecId, Columns::JobId, Columns::CreationTime,
                                     Columns::ResultTTL, Columns::Results};
    return fields;
}

const FieldSchema& ResultSchema::KeyField() const {
    return Columns::ExecId;
}

const char* ResultSchema::CounterCategory() const {
    return "Zorvik: Job Results";
}

const std::string& ResultSchema::CreateTableSQL() const {
    static const std::string sql = _mkCreateTableSQL();
    return sql;
}

const std::string& ResultSchema::DropTableSQL() const {
    static const std::string sql = _mkDropTableSQL();
    return sql;
}

const std::string& ResultSchema::InsertRecordSQL() const {
    static const std::string sql = _mkInsertRecordSQL();
    return sql;
}

const std::string& ResultSchema::DeleteRecordSQL() const {
    static const std::string sql = _mkDeleteRecordSQL();
    return sql;
}

const std::string& ResultSchema::UpdateRecordSQL() const {
    static const std::string sql = _mkUpdateRecordSQL();
    return sql;
}

const std::string& ResultSchema::SelectRecordsSQL() const {
    static const std::string sql = _mkSelectRecordsSQL();
    return sql;
}

const std::string& ResultSchema::SelectRecordSQL() const {
    static const std::string sql = _mkSelectRecordSQL();
    return sql;
}

const std::string& ResultSchema::CountRecordsSQL() const {
    static const std::string sql = _mkCountRecordsSQL();
    return sql;
}

void ResultSchema::BindRecord(sqlite3_stmt* statement, const JobResultInfo& record,
                              bool bindResults) const {
    using namespace schema_binding;
    BindText(statement, Columns::ExecId, zv::uuid::to_string(record.ExecId));
    BindText(statement, Columns::JobId, zv::uuid::to_string(record.JobId));
    BindInt64(statement, Columns::CreationTime, record.CreationTime);
    BindInt64(statement, Columns::ResultTTL, record.ResultTTL);
    if (bindResults) BindTextInPlace(statement, Columns::Results, record.Results);
}

void ResultSchema::ReadRow(sqlite3_stmt* statement, JobResultRow& row) const {
    using namespace schema_binding;
    row.ExecId = ColumnText(statement, Columns::ExecId);
    row.JobId = ColumnText(statement, Columns::JobId);
    row.CreationTime = ColumnInt64(statement, Columns::CreationTime);
    row.ResultTTL = ColumnInt64(statement, Columns::ResultTTL);
    row.Results = ColumnText(statement, Columns::Results);
}

JobResultInfo_ptr ResultSchema::ReadRecord(sqlite3_stmt* statement) const {
    JobResultRow row;
    ReadRow(statement, row);
    return std::make_shared<JobResultInfo>(row);
}

std::string ResultSchema::RecordIdText(sqlite3_stmt* statement) const {
    try {
        const auto execId = schema_binding::ColumnText(statement, Columns::ExecId);
        const auto jobId = schema_binding::ColumnText(statement, Columns::JobId);
        return "ExecId:" + (execId ? std::string(*execId) : std::string("???")) +
               ",JobId:" + (jobId ? std::string(*jobId) : std::string("???"));
    } catch (...) {
        return "ExecId:???";
    }
}

}  // namespace JobEngine
