#include "jobengine/store/SchemaBase.h"

#include <algorithm>
#include <boost/format.hpp>

#include "core/logging/logsite.h"

namespace JobEngine {
namespace {

bool ListHolds(const SchemaFields& list, const FieldSchema& field) {
    return std::any_of(list.begin(), list.end(),
                       [&field](const FieldSchema& entry) { return &entry == &field; });
}

}  // namespace

FieldSchema::FieldSchema(std::int32_t& tableCounter, const char* name, const char* type)
    : index(tableCounter++), name(name), type(type), parameter(std::string("@") + name) {}

SchemaBase::~SchemaBase() = default;

std::string SchemaBase::_mkCreateTableSQL() const {
    std::string sql = (boost::format("CREATE TABLE IF NOT EXISTS %1% ( ") % TableName()).str();
    std::string separator;
    for (const FieldSchema& field : Fields()) {
        sql += (boost::format("%3%%1% %2%") % field.name % field.type % separator).str();
        separator = ", ";
    }
    sql += ");";
    return sql;
}

std::string SchemaBase::_mkDropTableSQL() const {
    return (boost::format("DROP TABLE IF EXISTS %1%;") % TableName()).str();
}

std::string SchemaBase::_mkInsertRecordSQL() const {
    std::string sql = (boost::format("INSERT INTO %1% ( ") % TableName()).str();
    std::string separator;
    for (const FieldSchema& field : Fields()) {
        sql += (boost::format("%2%%1%") % field.name % separator).str();
        separator = ", ";
    }
    sql += " ) VALUES ( ";
    separator.clear();
    for (const FieldSchema& field : Fields()) {
        sql += (boost::format("%2%@%1%") % field.name % separator).str();
        separator = ", ";
    }
    sql += " );";
    return sql;
}

std::string SchemaBase::_mkUpdateRecordSQL(const SchemaFields& fields, const FieldSchema& key,
                                           const SchemaFields& exclude) const {
    std::string sql = (boost::format("UPDATE %1% SET ") % TableName()).str();
    std::string separator;
    for (const FieldSchema& field : fields) {
        if (ListHolds(exclude, field)) continue;
        sql += (boost::format("%3%%1% = @%2%") % field.name % field.name % separator).str();
        separator = ", ";
    }
    sql += (boost::format(" WHERE %1% = @%2%;") % key.name % key.name).str();
    YW_LOG_VERBOSE << sql;
    return sql;
}

std::string SchemaBase::_mkUpdateRecordSQL(const SchemaFields& fields) const {
    return _mkUpdateRecordSQL(fields, KeyField(), SchemaFields());
}

std::string SchemaBase::_mkUpdateRecordSQL() const {
    return _mkUpdateRecordSQL(Fields());
}

std::string SchemaBase::_mkDeleteRecordSQL(const FieldSchema& key) const {
    return (boost::format("DELETE FROM %3% WHERE %1% = @%2%;") % key.name % key.name % TableName())
        .str();
}

std::string SchemaBase::_mkDeleteRecordSQL() const {
    return _mkDeleteRecordSQL(KeyField());
}

std::string SchemaBase::_mkSelectRecordsSQL(const SchemaFields& fields) const {
    std::string sql = "SELECT ";
    std::string separator;
    for (const FieldSchema& field : fields) {
        sql += (boost::format("%2%%1%") % field.name % separator).str();
        separator = ", ";
    }
    sql += (boost::format(" FROM %1%;") % TableName()).str();
    return sql;
}

std::string SchemaBase::_mkSelectRecordsSQL() const {
    return _mkSelectRecordsSQL(Fields());
}

std::string SchemaBase::_mkSelectRecordSQL(const FieldSchema& key) const {
    return (boost::format("SELECT * FROM %2% WHERE %1% = @%1%;") % key.name % TableName()).str();
}

std::string SchemaBase::_mkSelectRecordSQL() const {
    return _mkSelectRecordSQL(KeyField());
}

std::string SchemaBase::_mkCountRecordsSQL() const {
    return (boost::format("SELECT count(*) FROM %1%;") % TableName()).str();
}

}  // namespace JobEngine
