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
    // Bound with its size: a text stops at its end, not at a zero byte in it.
    CheckBind(sqlite3_bind_text64(statement, ParameterIndex(statement, field), text.data(),
                                  static_cast<sqlite3_uint64>(text.size()), SQLITE_TRANSIENT,
                                  SQLITE_UTF8),
              field);
}

void BindTextInPlace(sqlite3_stmt* statement, const FieldSchema& field, const std::string& text) {
    CheckBind(
        sqlite3_bind_text64(statement, ParameterIndex(statement, field), text.data(),
                            static_cast<sqlite3_uint64>(text.size()), SQLITE_STATIC, SQLITE_UTF8),
        field);
}

std::optional<std::string_view> ColumnText(sqlite3_stmt* statement, const FieldSchema& field) {
    if (sqlite3_column_type(statement, field.index) == SQLITE_NULL) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(statement, field.index);
    // A value that is not NULL comes back as null only when SQLite could
    // not allocate its text form.
    if (text == nullptr) throw std::bad_alloc();
    // The size is asked after the text, so that it is the size of the text
    // form just made.
    const int bytes = sqlite3_column_bytes(statement, field.index);
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

std::int64_t ColumnInt64(sqlite3_stmt* statement, const FieldSchema& field) {
    return sqlite3_column_int64(statement, field.index);
}

bool ColumnFlag(sqlite3_stmt* statement, const FieldSchema& field) {
    return sqlite3_column_int(statement, field.index) != 0;
}

}  // namespace schema_binding
}  // namespace JobEngine
