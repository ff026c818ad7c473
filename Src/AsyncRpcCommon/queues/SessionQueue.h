#pragma once
// The data objects in transit between this process and one peer device in
// one direction, each a session under its id. A queue processor keeps per
// device a send queue (sessions go out one after the other, in the order
// they were added) and a receive queue (sessions being reassembled), and on
// every exchange runs the chunk transfer on them:
//
//   outgoing manifest: receive queue GetConfirmation, then send queue
//                      ProcessInput;
//   incoming manifest: send queue SetConfirmation, then receive queue
//                      ProcessOutput.
//
// The transfer is stop-and-wait per direction: the sender always sends the
// chunk at the position the receiver confirmed last, so a lost exchange
// makes it send the same chunk again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "AsyncRpcCommon/data/DataCreator.h"
#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/message/TimeStamp.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class SessionQueue_t {
public:
    using sessions_t = std::map<utf_string, SessionEntry_ptr_t, zv::string::lessiPred>;

    struct RemoveSession_rc_t {
        bool removed = false;
        SessionEntry_ptr_t entry;
    };

    // The largest chunk at construction, and the bounds of any read size.
    static constexpr std::size_t kDefaultReadSize = 0x40000;
    static constexpr std::size_t kMinReadSize = 4096;
    static constexpr std::size_t kMaxReadSize = 0xC0000;
    // The longest throttle sleep of one exchange step.
    static constexpr DWORD kMaxThrottleDelayMs = 5000;

    // An empty creator gives the queue a DefaultDataCreator of its own.
    explicit SessionQueue_t(const IDataCreator_ptr_t& creator);

    SessionQueue_t(const SessionQueue_t&) = delete;
    SessionQueue_t& operator=(const SessionQueue_t&) = delete;

    // Adds a session under a new id, signals the resume event and returns
    // the id. A dead queue (see MarkDead) takes nothing and returns an empty
    // id.
    utf_string Add(const IDataExchange_ptr_t& data);
    // Lock held. An id already present (in any letter case) throws
    // w32_exception 6 and changes nothing; a dead queue takes nothing and
    // returns the end of the sessions map.
    sessions_t::iterator AddImpl(const IDataExchange_ptr_t& data, const utf_string& id);
    // Lock held. The session to send next; empty when there is none. The
    // reference stays valid until the order list changes.
    const utf_string& GetSessionImpl();
    // Lock held. Takes the entry out of the sessions map only.
    RemoveSession_rc_t RemoveKeySession(const utf_string& id);
    // Lock held. Takes the first matching id out of the order list only.
    bool RemoveOrderSession(const utf_string& id);
    // Lock held. Removes the session and appends its record when the map
    // held it; always moves the last activity to now.
    bool RemoveSessionImpl(const utf_string& id, SessionResults_t& results, int status,
                           std::int64_t errorCode, const utf_string& errorMessage);
    bool RemoveSession(const utf_string& id, SessionResults_t& results, int status,
                       std::int64_t errorCode, const utf_string& errorMessage);
    std::size_t RemoveAllSessions(SessionResults_t& results, int status, std::int64_t errorCode,
                                  const utf_string& errorMessage);
    // Removes the sessions without progress since the threshold (process
    // seconds) with status 3, code 110, "Data session timeout". While the
    // peer is being sent to (ProcessInput since the threshold) only the
    // session being sent is looked at, so that one the peer never confirms
    // ends and the sessions behind it get their turn.
    std::size_t RemoveExpiredSessions(SessionResults_t& results, double threshold);

    std::size_t GetSize();
    bool HasData();
    const TimeStamp_t& GetCreated() const { return m_created; }
    TimeStamp_t GetUpdated();
    // Lock held.
    void Touch();
    // No session, and no add or removal since the threshold.
    bool IsExpired(double threshold);

    // The owner's expiry pass over one queue, with the queue's lock taken by a
    // try-lock: a queue whose lock is held elsewhere is in use (a throttle
    // wait keeps it for seconds) and is left for the next pass, so that the
    // owner, which holds its lock over all its queues meanwhile, never waits
    // for one. Otherwise removes the sessions last touched before the
    // threshold into the results and, when the queue is then expired, marks
    // it dead before the owner drops it.
    struct ExpiryPass_t {
        bool inUse = false;    // the lock was held elsewhere: nothing was done
        bool expired = false;  // the queue is dead now
    };
    ExpiryPass_t ExpireIdle(double threshold, SessionResults_t& results);
    // A dead queue has been dropped by its owner: it takes no new session
    // and no new chunk any more, so that nothing can be stored in a queue
    // that nobody will ever serve or report. Final.
    void MarkDead();
    bool IsDead();

    ywCore::event_handle_t GetResumeEvent() const { return m_resumeEvent.GetHandle(); }
    // Throttle sleeps wait on this event, so that setting it ends them. The
    // queue does not keep the event alive: once its owner is gone a sleep
    // returns at once, since nobody could end it any more.
    void SetDataEvent(const ywCore::event_handle_t& event);
    // A copy of the data event; empty when none was set or its owner is gone.
    ywCore::event_handle_t GetDataEvent();
    // Whether a data event was set.
    bool HasDataEvent();

    // Returns the previous read size.
    std::size_t SetReadSize(std::size_t size);
    static std::size_t ClampReadSize(std::size_t size);
    // kbps in KB (1024 bytes) per second, 0 for no limit. With resetReadSize
    // a chunk is also limited to one second's worth. Returns the previous
    // bandwidth.
    std::size_t SetBandwidth(std::size_t kbps, bool resetReadSize);
    std::size_t GetBandwidth() const { return m_bandwidth.load(); }
    bool IsBandwidthLimited() const { return m_bandwidth.load() != 0; }
    std::size_t GetEffectiveReadSize() const;
    // Lock held. Sleeps for what the bytes cost at the bandwidth since the
    // last throttle wait, at most 5000 ms.
    void PerformThrottleWait(std::size_t bytes);
    void PerformSleep(DWORD milliseconds);

    // Send queue: keeps the peer's confirmation ("o_" entries) for the next
    // ProcessInput. True when it held an entry.
    bool SetConfirmation(const param_map_t& section);
    // Receive queue: adds the pending confirmation to an outgoing manifest;
    // keys the section holds keep their values. True when one was pending.
    bool GetConfirmation(param_map_t& section);
    // Send queue: applies the peer's confirmation, ends the sessions it
    // completes or fails, and writes the next chunk into the manifest and
    // the bytes. True when the manifest carries a chunk or a read failure.
    bool ProcessInput(QueueManifest_t& manifest, byte_vector_t& bytes, SessionResults_t& results);
    // Receive queue: stores the chunk, ends its session at the last chunk
    // and prepares the confirmation. True when a new confirmation is pending.
    // A dead queue changes nothing, returns false and sets *dead (when
    // given), so that the caller can repeat the step on the queue that has
    // taken its place.
    bool ProcessOutput(const QueueManifest_t& manifest, const BYTE* data, std::size_t size,
                       SessionResults_t& results, bool* dead = nullptr);

private:
    // ProcessOutput, ending the session as failed on both sides.
    void EndSessionWithError(const utf_string& sid, std::int64_t code, const utf_string& message,
                             SessionResults_t& results);

    const TimeStamp_t m_created;
    ywCore::autoresetevent m_resumeEvent{false};
    std::atomic<std::size_t> m_readSize{kDefaultReadSize};
    std::atomic<std::size_t> m_bandwidth{0};
    std::atomic<bool> m_useBandwidthReadSize{false};

    std::recursive_mutex m_lock;
    // The ids in the order they were added. A deque: a session added and
    // removed per exchange costs no node of its own.
    std::deque<utf_string> m_order;
    sessions_t m_sessions;
    param_map_t m_received;
    param_map_t m_pending;
    IDataCreator_ptr_t m_creator;
    TimeStamp_t m_updated;
    double m_lastThrottleTime;
    // Process seconds of the last ProcessInput.
    double m_lastSent;
    bool m_hasDataEvent = false;
    bool m_dead = false;
    std::weak_ptr<ywCore::event_handle_t::element_type> m_dataEvent;
};
using SessionQueue_ptr_t = std::shared_ptr<SessionQueue_t>;

}  // namespace ywAsyncRpcCommon
