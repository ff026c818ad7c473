#pragma once
// One transaction on the job database, owned by the thread that began it.
// It holds the store's lock from its BEGIN to its end, so the statements
// that other threads run on the store wait for it instead of joining it.
// Released with the commit flag set it runs "END TRANSACTION;" (and, when
// that fails, logs it and rolls back); released without it, "ROLLBACK
// TRANSACTION;". Its destructor never throws.
#include <memory>
#include <mutex>

#include "jobengine/store/ScheduledJobDAL.h"

namespace JobEngine {

class StoreTransaction {
public:
    // Takes the lock (already held by the caller's thread or not) and runs
    // BEGIN; a BEGIN that fails throws SchedulerSQLException with the lock
    // released and nothing to end.
    StoreTransaction(std::shared_ptr<std::recursive_mutex> lock, ScheduledJobDAL_ptr_t dal);
    ~StoreTransaction();
    StoreTransaction(const StoreTransaction&) = delete;
    StoreTransaction& operator=(const StoreTransaction&) = delete;

    void SetCommit(bool commit) { m_commit = commit; }
    bool GetCommit() const { return m_commit; }
    // BEGIN's SQLite result; after the end, the ending statement's.
    int ResultCode() const { return m_resultCode; }

private:
    bool m_commit = false;
    int m_resultCode = 0;
    // Declared before the lock, so that the mutex outlives the lock's release.
    std::shared_ptr<std::recursive_mutex> m_mutex;
    std::unique_lock<std::recursive_mutex> m_lock;
    ScheduledJobDAL_ptr_t m_dal;
};

}  // namespace JobEngine
