#include "AsyncRpcCommon/queues/SessionEntry.h"

#include <sstream>

#include "core/errors/ErrorText.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"

namespace ywAsyncRpcCommon {

SessionEntry_t::SessionEntry_t(const IDataExchange_ptr_t& data, const utf_string& id)
    : m_created(TimeStamp_t::Now()),
      m_lastAccess(m_created),
      m_id(id.empty() ? zv::uuid::ToText(zv::uuid::Generate()) : id),
      m_data(data) {}

bool SessionEntry_t::NoteProgress(IDataExchange::position_t position) {
    if (m_progressNoted && position == m_progress) return false;
    m_progressNoted = true;
    m_progress = position;
    m_lastAccess.SetNow();
    return true;
}

SessionResult_t::SessionResult_t(const SessionEntry_ptr_t& entry, int status,
                                 std::int64_t errorCode, const utf_string& errorMessage)
    : m_entry(entry), m_status(status), m_errorCode(errorCode), m_errorMessage(errorMessage) {}

bool SessionResult_t::IsSuccess(bool requireData) const {
    if (m_errorCode != 0) return false;
    if (!m_entry) return false;
    if (!requireData) return true;
    return m_entry->GetData() != nullptr;
}

utf_string SessionResult_t::ToString() const {
    std::ostringstream text;
    text << SessionStatusToString(m_status) << " - session ["
         << (m_entry ? m_entry->GetSessionId() : utf_string()) << "]";
    IDataExchange_ptr_t data;
    if (m_entry) data = m_entry->GetData();
    IDataExchange::position_t length = 0;
    if (data) {
        length = data->Length();
        text << ", data [" << data->GetName() << "], Size [" << length << "]";
        if (!data->GetProperties().empty()) {
            text << ", properties [" << data->GetProperties().size() << "]";
        }
    } else {
        text << ", no data is available";
    }
    const double created = m_entry ? m_entry->GetCreated().GetProcessSeconds() : 0.0;
    const double seconds = ProcessTimeNow() - created;
    text << ", elapsed [" << seconds << "] sec";
    if (data && seconds > 0.000001) {
        const double rate = static_cast<double>(length) / seconds;
        if (rate <= 1024.0) {
            text << ", throughput [" << rate << "] bytes/sec";
        } else if (rate <= 1048576.0) {
            text << ", throughput [" << rate / 1024.0 << "] KiB/sec";
        } else {
            text << ", throughput [" << rate / 1048576.0 << "] MiB/sec";
        }
    }
    if (m_errorCode != 0 || !m_errorMessage.empty()) {
        text << ", error code [" << m_errorCode << "]";
        if (!m_errorMessage.empty()) text << " : " << m_errorMessage;
    }
    return text.str();
}

utf_string SessionStatusToString(int status) {
    switch (status) {
        case kSessionSent:
            return "Data sent";
        case kSessionReceived:
            return "Data received";
        case kSessionError:
            return "Data error";
        case kSessionTimeout:
            return "Data timeout error";
        case kSessionCanceled:
            return "Data canceled error";
        default:
            return "Unknown reason (" + std::to_string(status) + ")";
    }
}

SessionResults_t::iterator FindResultFile(SessionResults_t& results, const utf_string& fileName,
                                          const utf_string& caller) {
    if (ywCore::logger::instance()->is_level_enabled(ywCore::logger::verbose)) {
        ywCore::detail::log_site site(ywCore::logger::verbose, false);
        site.stream() << caller << " - looking for result file [" << fileName << "]";
        site.done();
    }
    for (auto it = results.begin(); it != results.end(); ++it) {
        if (it->GetErrorCode() != 0) continue;
        const SessionEntry_ptr_t entry = it->GetEntry();
        const IDataExchange_ptr_t data = entry ? entry->GetData() : IDataExchange_ptr_t();
        if (!data) continue;
        const utf_string name = data->GetName();
        if (!detail::EqualsIgnoringCase(name, fileName)) continue;
        if (ywCore::logger::instance()->is_level_enabled(ywCore::logger::verbose)) {
            ywCore::detail::log_site site(ywCore::logger::verbose, false);
            site.stream() << caller << " - found result file [" << name << "]";
            site.done();
        }
        return it;
    }
    return results.end();
}

void SetResultsContext(const RpcCallContext_ptr_t& context, SessionResults_t& results) {
    if (!context) return;
    for (auto& result : results) result.SetContext(context);
}

namespace detail {

bool EqualsIgnoringCase(const utf_string& a, const utf_string& b) {
    return zv::string::EqualsIgnoringCase(a, b);
}

}  // namespace detail

}  // namespace ywAsyncRpcCommon
