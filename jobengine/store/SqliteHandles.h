#pragma once
// Owners of the SQLite handles: a connection is closed and a statement is
// finalized when its owner goes, on every path.
#include <sqlite3.h>

#include <memory>

namespace JobEngine {

struct SqliteConnectionCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

struct SqliteStatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

using SqliteConnection_t = std::unique_ptr<sqlite3, SqliteConnectionCloser>;
using SqliteStatement_t = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

}  // namespace JobEngine
