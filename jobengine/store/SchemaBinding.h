#pragma once
// The value conversions that both tables share: a value bound to its
// column's named parameter, a column of the current row read at the field's
// index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jobengine/store/SchemaBase.h"

struct sqlite3_stmt;

namespace JobEngine {
namespace schema_binding {

// A bind SQLite refuses (no such parameter, too big, out of memory) raises
// std::runtime_error naming the parameter.
void BindInt64(sqlite3_stmt* statement, const FieldSchema& field, std::int64_t value);
void BindFlag(sqlite3_stmt* statement, const FieldSchema& field, bool value);
// The whole text, zero bytes in it included, copied by SQLite; an empty text
// stays an empty text, never NULL.
void BindText(sqlite3_stmt* statement, const FieldSchema& field, const std::string& text);
// The same without SQLite's own copy of the text (SQLITE_STATIC): the caller
// keeps the text, unchanged, until the statement has run. For a large text
// (a result's record) that one copy fewer is what counts.
void BindTextInPlace(sqlite3_stmt* statement, const FieldSchema& field, const std::string& text);

// The column's whole text, pointing into the statement's current row;
// nothing for a NULL column.
std::optional<std::string_view> ColumnText(sqlite3_stmt* statement, const FieldSchema& field);
std::int64_t ColumnInt64(sqlite3_stmt* statement, const FieldSchema& field);
bool ColumnFlag(sqlite3_stmt* statement, const FieldSchema& field);

}  // namespace schema_binding
}  // namespace JobEngine
