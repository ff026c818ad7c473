#include "jobengine/store/SchemaBinding.h"

#include <sqlite3.h>

#include <new>
#include <stdexcept>

namespace JobEngine {
namespace schema_binding {
namespace {

int ParameterIndex(sqlite3_stmt* statement, const FieldSchema& field) {
    return sqlite3_bind_parameter_index(statement, field.parameter.c_str());
}

void CheckBind(int rc, const FieldSchema& field) {
    if (rc != SQLITE_OK) {
        throw std::runtime_error("binding " + field.parameter + " failed: " + sqlite3_errstr(rc));
    }
}

}  // namespace

void BindInt64(sqlite3_stmt* statement, const FieldSchema& field, std::int64_t value) {
    CheckBind(sqlite3_bind_int64(statement, ParameterIndex(statement, field),
                                 static_cast<sqlite3_int64>(value)),
              field);
}

void BindFlag(sqlite3_stmt* statement, const FieldSchema& field, bool value) {
    CheckBind(sqlite3_bind_int(statement, ParameterIndex(statement, field), value ? 1 : 0), field);
}

void BindText(sqlite3_stmt* statement, const FieldSchema& field, const std::string& text) {
    CheckBind(sqlite3_bind_text(statement, ParameterIndex(statement, field), text.c_str(), -1,
                                SQLITE_TRANSIENT),
              field);
}

const char* ColumnText(sqlite3_stmt* statement, const FieldSchema& field) {
    if (sqlite3_column_type(statement, field.index) == SQLITE_NULL) return nullptr;
    const unsigned char* text = sqlite3_column_text(statement, field.index);
    // A value that is not NULL comes back as null only when SQLite could
    // not allocate its text form.
    if (text == nullptr) throw std::bad_alloc();
    return reinterpret_cast<const char*>(text);
}

std::int64_t ColumnInt64(sqlite3_stmt* statement, const FieldSchema& field) {
    return sqlite3_column_int64(statement, field.index);
}

bool ColumnFlag(sqlite3_stmt* statement, const FieldSchema& field) {
    return sqlite3_column_int(statement, field.index) != 0;
}

}  // namespace schema_binding
}  // namespace JobEngine
