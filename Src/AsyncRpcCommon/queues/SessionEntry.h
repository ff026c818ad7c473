#pragma once
// A session is one data object on its way between two peers. In a session
// queue it is a SessionEntry_t; when it leaves the queue, for whatever
// reason, a SessionResult_t records how it ended.
#include <cstdint>
#include <list>
#include <memory>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/exchange/RpcCallContext.h"
#include "AsyncRpcCommon/message/TimeStamp.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

// Result statuses.
constexpr int kSessionSent = 0;
constexpr int kSessionReceived = 1;
constexpr int kSessionError = 2;
constexpr int kSessionTimeout = 3;
constexpr int kSessionCanceled = 4;

// Used under its queue's lock while it is in a queue.
class SessionEntry_t {
public:
    // An empty id is replaced by a new random UUID in lower case.
    SessionEntry_t(const IDataExchange_ptr_t& data, const utf_string& id);

    // A reader: changes nothing, so that copies of finished sessions may be
    // read from any thread.
    IDataExchange_ptr_t GetData() const { return m_data; }
    utf_string GetSessionId() const { return m_id; }
    const TimeStamp_t& GetCreated() const { return m_created; }
    // The last progress of the transfer (creation until then); a session
    // idles out counted from here.
    const TimeStamp_t& GetLastAccess() const { return m_lastAccess; }
    // The transfer steps, under the queue's lock: the session has got as far
    // as the position (the sender: the chunk it sends, which starts at the
    // position the peer confirmed; the receiver: the end of what it stored).
    // A position not noted before moves the last access to now and returns
    // true; the same position again (a chunk sent or stored once more)
    // changes nothing, so that a peer that never confirms cannot keep a
    // session alive.
    bool NoteProgress(IDataExchange::position_t position);
    // The session's turn has come after waiting behind others: its idle
    // time starts now.
    void RestartIdleTime() { m_lastAccess.SetNow(); }

private:
    TimeStamp_t m_created;
    TimeStamp_t m_lastAccess;
    bool m_progressNoted = false;
    IDataExchange::position_t m_progress = 0;
    utf_string m_id;
    IDataExchange_ptr_t m_data;
};
using SessionEntry_ptr_t = std::shared_ptr<SessionEntry_t>;

class SessionResult_t {
public:
    SessionResult_t(const SessionEntry_ptr_t& entry, int status, std::int64_t errorCode,
                    const utf_string& errorMessage);

    SessionEntry_ptr_t GetEntry() const { return m_entry; }
    int GetStatus() const { return m_status; }
    std::int64_t GetErrorCode() const { return m_errorCode; }
    utf_string GetErrorMessage() const { return m_errorMessage; }

    // No error code and an entry (with a data object, when required). The
    // status is not looked at.
    bool IsSuccess(bool requireData) const;

    void SetContext(const RpcCallContext_ptr_t& context) { m_context = context; }
    const RpcCallContext_ptr_t& GetContext() const { return m_context; }

    // One log line: status text, session, data name and size, elapsed time,
    // throughput and error.
    utf_string ToString() const;

private:
    SessionEntry_ptr_t m_entry;
    int m_status;
    std::int64_t m_errorCode;
    utf_string m_errorMessage;
    RpcCallContext_ptr_t m_context;
};

using SessionResults_t = std::list<SessionResult_t>;

// "Data sent", "Data received", "Data error", "Data timeout error", "Data
// canceled error", or "Unknown reason (n)".
utf_string SessionStatusToString(int status);

// The first record without an error whose data name equals the file name
// without regard to case; results.end() when there is none. The log lines
// begin with the caller's signature.
SessionResults_t::iterator FindResultFile(SessionResults_t& results, const utf_string& fileName,
                                          const utf_string& caller);

// Attaches the call's context to every record; an empty context changes
// nothing.
void SetResultsContext(const RpcCallContext_ptr_t& context, SessionResults_t& results);

namespace detail {

// Same length, and every character equal after conversion to upper case
// (in the "C" locale: only ASCII letters differ in case).
bool EqualsIgnoringCase(const utf_string& a, const utf_string& b);

}  // namespace detail

}  // namespace ywAsyncRpcCommon
