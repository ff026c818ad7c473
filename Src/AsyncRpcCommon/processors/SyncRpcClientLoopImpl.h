#pragma once
// The polling loop of a process that talks to its peer through a
// synchronous exchange client (a plug-in and its agent). It makes a client
// and pings it once, then moves one exchange of the client queue
// processor's queues for the server ID per cycle, and pauses between
// cycles while nothing moves:
//
//  - while data moves either way, the next cycle starts at once;
//  - an idle pause lasts about as long as the time since data last moved
//    (never shorter than the short poll time, never longer than the long
//    one), so a quiet peer is asked less and less often;
//  - a pause ends as soon as outgoing data is queued (the send queue's
//    event) or the stop event is set;
//  - after a failure the loop waits the reconnect time on the stop event.
//
// A subclass fills the pure slots (identity, queue processor, stop, the
// client factory) and may change the defaults of the others.
#include <memory>

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/processors/SyncExchangeClient.h"
#include "core/base/types.h"
#include "core/errors/ExceptionGuard.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

class IRpcClientLoop : public std::enable_shared_from_this<IRpcClientLoop> {
public:
    virtual ~IRpcClientLoop() = default;

    // Returns once IsStopRequested is true (or a reschedule took over).
    virtual void Loop() = 0;
    // The long poll time; 0 means no pauses at all.
    virtual DWORD GetClientPoll_ms() = 0;
    // The wait after a failed ping or exchange.
    virtual DWORD GetReconnectTimeout_ms() = 0;
    // Set when outgoing data is queued for the server ID.
    virtual ywCore::event_handle_t GetSendQueueEvent() = 0;
    virtual ywCore::event_handle_t GetStopEvent() = 0;
    // After a failed "ping" or "sync_exchange", with the guard's newest code.
    virtual void OnFailure(const utf_char* operation, DWORD code,
                           se_exception_initializer& guard) = 0;
    // After every successful ping; caller is the loop's signature.
    virtual void OnPingSucceeded(const utf_char* caller, const utf_string& answer) = 0;
    virtual bool IsStopRequested() = 0;
    // The identity sent with every exchange.
    virtual utf_string GetClientId() = 0;
    // The queue processor's device ID of the peer.
    virtual utf_string GetServerId() = 0;
    // How the log lines name the connection ("client id [").
    virtual utf_string GetDisplayId() = 0;
    virtual QueueProcessor& GetQueueProcessor() = 0;
    // A new client, not yet bound; failures are exceptions.
    virtual ISyncExchangeClient_ptr_t ManufactureClient() = 0;
    // Hands the rest of the run to a reschedule (true: the loop returns) or
    // pauses up to timeoutMs, ended early by resume or the stop event.
    virtual bool RescheduleOrSleep(DWORD timeoutMs, ywCore::event_handle_t resume) = 0;
    // True when the loop's work was rescheduled instead of pausing.
    virtual bool Reschedule(DWORD timeoutMs, const ywCore::event_handle_t& resume) = 0;
    // The shortest idle pause.
    virtual DWORD GetClientShortPoll_ms() = 0;
    // The idle pause for the long poll time.
    virtual DWORD GetSleepTimeout_ms(DWORD longPollMs) = 0;
    // The pause for the time since data last moved, elapsedMs.
    virtual DWORD AdjustSleepTimeout_ms(DWORD longPollMs, DWORD shortPollMs, double elapsedMs) = 0;
    // A run of Loop older than this makes a zero-time wait in busy cycles.
    virtual double GetMaxThreadElapsed_s() = 0;
};

class SyncRpcClientLoopImpl : public IRpcClientLoop {
public:
    // The site of the loop's rate-limited reports and guard levels.
    static constexpr const utf_char* kLoopSite =
        "virtual void ywAsyncRpcCommon::SyncRpcClientLoopImpl::Loop()";
    static constexpr DWORD kDefaultClientPollMs = 5000;
    static constexpr DWORD kDefaultShortPollMs = 500;
    static constexpr DWORD kDefaultReconnectMs = 5000;

    SyncRpcClientLoopImpl();
    ~SyncRpcClientLoopImpl() override;

    SyncRpcClientLoopImpl(const SyncRpcClientLoopImpl&) = delete;
    SyncRpcClientLoopImpl& operator=(const SyncRpcClientLoopImpl&) = delete;

    void Loop() override;
    // 5000.
    DWORD GetClientPoll_ms() override { return kDefaultClientPollMs; }
    // 5000 randomised to 3750..6250.
    DWORD GetReconnectTimeout_ms() override;
    // The queue processor's send-queue event for the server ID.
    ywCore::event_handle_t GetSendQueueEvent() override;
    void OnFailure(const utf_char* /*operation*/, DWORD /*code*/,
                   se_exception_initializer& /*guard*/) override {}
    void OnPingSucceeded(const utf_char* /*caller*/, const utf_string& /*answer*/) override {}
    bool RescheduleOrSleep(DWORD timeoutMs, ywCore::event_handle_t resume) override;
    // Never reschedules.
    bool Reschedule(DWORD /*timeoutMs*/, const ywCore::event_handle_t& /*resume*/) override {
        return false;
    }
    // 500 up to a long poll time of 5009 ms, a tenth of it above.
    DWORD GetClientShortPoll_ms() override;
    // The long poll time when the short one is not shorter; the short one
    // when data moved at the clock's current reading; otherwise as
    // AdjustSleepTimeout_ms says for the time since data last moved.
    DWORD GetSleepTimeout_ms(DWORD longPollMs) override;
    // longPollMs for no elapsed time (0.0 or less) and for elapsed times of
    // at least longPollMs; otherwise the elapsed whole milliseconds, at least
    // shortPollMs.
    DWORD AdjustSleepTimeout_ms(DWORD longPollMs, DWORD shortPollMs, double elapsedMs) override;
    // 5.0.
    double GetMaxThreadElapsed_s() override { return 5.0; }

    // Waits up to timeoutMs for resume or the stop event (only the stop
    // event without resume, a plain sleep without either); always 258: the
    // loop learns of a stop from IsStopRequested.
    DWORD SleepImpl(DWORD timeoutMs, ywCore::event_handle_t resume);
    // The moment data last moved is now.
    void UpdateLastDataSentMoment();
    double GetSecondsSinceDataSent();

protected:
    // The process clock in seconds (the process stopwatch); tests put a
    // clock of their own in.
    virtual double GetProcessSeconds();

private:
    // Waits the rest of a pause whose wait on resume and stop failed at
    // once: on the stop event alone, or asleep when that wait fails too.
    void SleepRestOfPause(DWORD restMs, const ywCore::event_handle_t& stop);

    ISyncExchangeClient_ptr_t m_client;
    // Seconds on the process clock; 0 until data first moved.
    double _LastDataSentMoment = 0.0;
};

}  // namespace ywAsyncRpcCommon
