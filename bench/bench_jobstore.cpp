// One job result's life in the job store (AddJobResult, FindJobResult,
// RemoveJobResult) against, in the same run, the same three statements
// prepared once on a bare sqlite3 handle with the store's pragmas (WAL,
// synchronous FULL, the busy time-out). Both databases lie in one fresh
// folder under the temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/errors/ErrorText.h"
#include "core/logging/logger.h"
#include "figures_reporter.h"
#include "jobengine/Limits.h"
#include "jobengine/agent/AgentRequests.h"
#include "jobengine/store/ResultSchema.h"
#include "jobengine/store/ScheduledJobStore.h"

namespace {

std::string g_folder;

JobEngine::JobResultInfo NewResult() {
    JobEngine::JobResultInfo result;
    result.ExecId = zv::uuid::Generate();
    result.JobId = zv::uuid::Generate();
    result.CreationTime = 1700000000;
    result.ResultTTL = 3600;
    result.Results = std::string(512, 'r');
    return result;
}

void BM_StoreResultLife(benchmark::State& state) {
    JobEngine::ScheduledJobStore store;
    if (!store.Open(g_folder + "/store.db", false, false)) {
        state.SkipWithError("open failed");
        return;
    }
    JobEngine::JobResultInfo result = NewResult();
    for (auto _ : state) {
        result.ExecId = zv::uuid::Generate();
        if (!store.AddJobResult(result) || !store.FindJobResult(result.ExecId) ||
            store.RemoveJobResult(result.ExecId).code != 0) {
            state.SkipWithError("store operation failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreResultLife)->UseRealTime();

struct Bare {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* remove = nullptr;
    ~Bare() {
        sqlite3_finalize(insert);
        sqlite3_finalize(select);
        sqlite3_finalize(remove);
        sqlite3_close_v2(db);
    }
    void Exec(const std::string& sql) {
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
    sqlite3_stmt* Prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
        return s;
    }
};

bool StepOnce(sqlite3_stmt* s, int expected) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == expected;
}

void BM_BareResultLife(benchmark::State& state) {
    Bare bare;
    JobEngine::ResultSchema schema;
    if (sqlite3_open_v2((g_folder + "/bare.db").c_str(), &bare.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        state.SkipWithError("open failed");
        return;
    }
    sqlite3_busy_timeout(bare.db, JobEngine::kSqliteBusyTimeoutMs);
    bare.Exec("PRAGMA journal_mode=WAL;");
    bare.Exec("PRAGMA synchronous=FULL;");
    bare.Exec(schema.CreateTableSQL());
    bare.insert = bare.Prepare(schema.InsertRecordSQL());
    bare.select = bare.Prepare(schema.SelectRecordSQL());
    bare.remove = bare.Prepare(schema.DeleteRecordSQL());
    const JobEngine::JobResultInfo result = NewResult();
    const std::string jobId = zv::uuid::to_string(result.JobId);
    for (auto _ : state) {
        const std::string execId = zv::uuid::to_string(zv::uuid::Generate());
        sqlite3_bind_text(bare.insert, 1, execId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(bare.insert, 2, jobId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(bare.insert, 3, result.CreationTime);
        sqlite3_bind_int64(bare.insert, 4, result.ResultTTL);
        sqlite3_bind_text(bare.insert, 5, result.Results.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(bare.select, 1, execId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(bare.remove, 1, execId.c_str(), -1, SQLITE_TRANSIENT);
        if (!StepOnce(bare.insert, SQLITE_DONE) || !StepOnce(bare.select, SQLITE_ROW) ||
            !StepOnce(bare.remove, SQLITE_DONE)) {
            state.SkipWithError(sqlite3_errmsg(bare.db));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareResultLife)->UseRealTime();

void PrintRatio(const FiguresReporter& figures) {
    const double store = figures.Figure("BM_StoreResultLife", "items_per_second");
    const double bare = figures.Figure("BM_BareResultLife", "items_per_second");
    if (store > 0 && bare > 0) {
        std::printf(
            "job store, one result's life (add, find, remove; WAL, synchronous FULL): %.0f/s; "
            "bare sqlite3 with the same three statements prepared once: %.0f/s; ratio %.3f\n",
            store, bare, store / bare);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string pattern =
        (boost::filesystem::temp_directory_path() / "zv-bench-jobstore-XXXXXX").string();
    if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    g_folder = pattern;
    ywCore::logger::instance()->set_enabled(false);
    // No agent: the store's key request goes nowhere.
    JobEngine::SetRequestSender([](ywAsyncRpcCommon::AgentMessage_t&) {});
    const int rc = RunWithFigures(argc, argv, PrintRatio);
    boost::filesystem::remove_all(g_folder);
    return rc;
}
