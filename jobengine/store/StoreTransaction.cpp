#include "jobengine/store/StoreTransaction.h"

#include "core/logging/logsite.h"

namespace JobEngine {

StoreTransaction::StoreTransaction(std::shared_ptr<std::recursive_mutex> lock,
                                   ScheduledJobDAL_ptr_t dal)
    : m_mutex(std::move(lock)), m_lock(*m_mutex), m_dal(std::move(dal)) {
    m_resultCode = m_dal->BeginTransaction();
    if (m_resultCode != SQLITE_DONE) {
        // Nothing of ours to end: a ROLLBACK here would undo whatever
        // transaction the connection is in.
        m_dal->throw_sql_exception();
    }
}

StoreTransaction::~StoreTransaction() {
    try {
        if (m_commit) {
            m_resultCode = m_dal->EndTransaction();
            if (m_resultCode == SQLITE_DONE) return;
            YW_LOG_ERROR << "END TRANSACTION failed: " << m_dal->ErrorText();
        }
        m_resultCode = m_dal->RollbackTransaction();
    } catch (const std::exception& e) {
        try {
            YW_LOG_ERROR << e.what();
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace JobEngine
