#pragma once
// A bare SQLite database for the schema tests: a file in a fresh folder with
// both tables, opened through an owner that closes it, and statements that
// are finalised when they go.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "jobengine/store/JobSchema.h"
#include "jobengine/store/ResultSchema.h"
#include "tests/support/temp_folder.h"

namespace jobengine_test {

struct SqliteClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

class SchemaDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.str("jobs.db");
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        db.reset(raw);
        ASSERT_EQ(rc, SQLITE_OK);
        Exec(jobs.CreateTableSQL());
        Exec(results.CreateTableSQL());
    }

    void Exec(const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
        const std::string text = error ? error : "";
        sqlite3_free(error);
        ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
    }

    SqliteStatement Prepare(const std::string& sql) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr);
        SqliteStatement statement(raw);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db.get());
        return statement;
    }

    // Steps a bound statement that returns no rows.
    void Run(const SqliteStatement& statement) {
        ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_DONE) << sqlite3_errmsg(db.get());
    }

    zvtest::TempFolder folder{"zv-jschema"};
    std::string path;
    SqliteDb db;
    JobEngine::JobSchema jobs;
    JobEngine::ResultSchema results;
};

}  // namespace jobengine_test
