#pragma once
// The SQL texts of the job database, built from a declarative description of
// each table: its name, its ordered columns and its key. The concrete tables
// (JobSchema, ResultSchema) hand each statement out from a cache that is
// built once per class and lives until the process exits.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace JobEngine {

// One column: its position in the table (and in every result row), its
// name (written bare in SQL, "@" + name is its parameter) and its type and
// constraint clause. Field records are process-lifetime constants; lists
// refer to them, and membership in a list is decided by identity.
class FieldSchema {
public:
    // Takes the next index of the table's counter, which starts at 0.
    FieldSchema(std::int32_t& tableCounter, const char* name, const char* type);
    FieldSchema(const FieldSchema&) = delete;
    FieldSchema& operator=(const FieldSchema&) = delete;

    const std::int32_t index;
    const std::string name;
    const std::string type;
    // "@" + name.
    const std::string parameter;
};

// An ordered, read-only list of references to field records.
using SchemaFields = std::vector<std::reference_wrapper<const FieldSchema>>;

class SchemaBase {
public:
    virtual ~SchemaBase();

    virtual const std::string& TableName() const = 0;
    virtual const SchemaFields& Fields() const = 0;
    virtual const FieldSchema& KeyField() const = 0;
    virtual const char* CounterCategory() const = 0;

    // Built on first use, the same text for every object of the class.
    virtual const std::string& CreateTableSQL() const = 0;
    virtual const std::string& DropTableSQL() const = 0;
    virtual const std::string& InsertRecordSQL() const = 0;
    virtual const std::string& DeleteRecordSQL() const = 0;
    virtual const std::string& UpdateRecordSQL() const = 0;
    virtual const std::string& SelectRecordsSQL() const = 0;
    virtual const std::string& SelectRecordSQL() const = 0;
    virtual const std::string& CountRecordsSQL() const = 0;

    // The builders; each returns a new text. The short forms take the
    // schema's own field list and key field.
    std::string _mkCreateTableSQL() const;
    std::string _mkDropTableSQL() const;
    std::string _mkInsertRecordSQL() const;
    // Fields of `exclude` (by identity) are left out of the SET list; the
    // key is not left out by itself. Logs the statement at verbose level.
    std::string _mkUpdateRecordSQL(const SchemaFields& fields, const FieldSchema& key,
                                   const SchemaFields& exclude) const;
    std::string _mkUpdateRecordSQL(const SchemaFields& fields) const;
    std::string _mkUpdateRecordSQL() const;
    std::string _mkDeleteRecordSQL(const FieldSchema& key) const;
    std::string _mkDeleteRecordSQL() const;
    std::string _mkSelectRecordsSQL(const SchemaFields& fields) const;
    std::string _mkSelectRecordsSQL() const;
    std::string _mkSelectRecordSQL(const FieldSchema& key) const;
    std::string _mkSelectRecordSQL() const;
    std::string _mkCountRecordsSQL() const;
};

using SchemaPointer = std::shared_ptr<SchemaBase>;

}  // namespace JobEngine
