#pragma once
// The table of job results that the server has not acknowledged yet: its
// columns and statements, the binding of a result and the reading of a row.
#include <memory>
#include <string>

#include "jobengine/records/JobResultInfo.h"
#include "jobengine/records/JobResultRow.h"
#include "jobengine/store/SchemaBase.h"

struct sqlite3_stmt;

namespace JobEngine {

class ResultSchema : public SchemaBase {
public:
    // The columns in declaration order; their indices are 0 to 4.
    struct Columns {
        static const FieldSchema ExecId;
        static const FieldSchema JobId;
        static const FieldSchema CreationTime;
        static const FieldSchema ResultTTL;
        static const FieldSchema Results;
    };

    const std::string& TableName() const override;
    const SchemaFields& Fields() const override;
    const FieldSchema& KeyField() const override;
    const char* CounterCategory() const override;
    const std::string& CreateTableSQL() const override;
    const std::string& DropTableSQL() const override;
    const std::string& InsertRecordSQL() const override;
    const std::string& DeleteRecordSQL() const override;
    const std::string& UpdateRecordSQL() const override;
    const std::string& SelectRecordsSQL() const override;
    const std::string& SelectRecordSQL() const override;
    const std::string& CountRecordsSQL() const override;

    // @ExecId, @JobId, @CreationTime, @ResultTTL, and @Results when asked;
    // a bind SQLite refuses raises std::runtime_error. @Results is bound in
    // place: the record outlives the statement's run.
    void BindRecord(sqlite3_stmt* statement, const JobResultInfo& record, bool bindResults) const;
    void ReadRow(sqlite3_stmt* statement, JobResultRow& row) const;
    JobResultInfo_ptr ReadRecord(sqlite3_stmt* statement) const;
    std::string RecordIdText(sqlite3_stmt* statement) const;
};

using ResultSchema_ptr_t = std::shared_ptr<ResultSchema>;

}  // namespace JobEngine
