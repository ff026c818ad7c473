#include "AsyncRpcCommon/processors/SyncRpcClientLoopImpl.h"

#include <chrono>
#include <cstdint>
#include <sstream>
#include <thread>
#include <utility>

#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/SmartLogging.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessServices.h"
#include "core/security/random.h"
#include "core/threading/Stopwatch.h"

namespace ywAsyncRpcCommon {

namespace {

utf_string HexCode(DWORD code) {
    std::ostringstream text;
    text << std::hex << code;
    return text.str();
}

std::uintptr_t HandleValue(const ywCore::event_handle_t& handle) {
    return reinterpret_cast<std::uintptr_t>(handle.get());
}

void SleepMs(DWORD ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

SyncRpcClientLoopImpl::SyncRpcClientLoopImpl() = default;

SyncRpcClientLoopImpl::~SyncRpcClientLoopImpl() = default;

DWORD SyncRpcClientLoopImpl::GetReconnectTimeout_ms() {
    return ywCore::RandomizeValue(kDefaultReconnectMs);
}

ywCore::event_handle_t SyncRpcClientLoopImpl::GetSendQueueEvent() {
    return GetQueueProcessor().GetSendQueueEvent(GetServerId());
}

double SyncRpcClientLoopImpl::GetProcessSeconds() {
    return ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
}

void SyncRpcClientLoopImpl::UpdateLastDataSentMoment() {
    _LastDataSentMoment = GetProcessSeconds();
}

double SyncRpcClientLoopImpl::GetSecondsSinceDataSent() {
    return GetProcessSeconds() - _LastDataSentMoment;
}

DWORD SyncRpcClientLoopImpl::GetClientShortPoll_ms() {
    const DWORD longPollMs = GetClientPoll_ms();
    return longPollMs <= 5009 ? kDefaultShortPollMs : longPollMs / 10;
}

DWORD SyncRpcClientLoopImpl::GetSleepTimeout_ms(DWORD longPollMs) {
    const DWORD shortPollMs = GetClientShortPoll_ms();
    if (shortPollMs >= longPollMs) return longPollMs;
    const double elapsedMs = GetSecondsSinceDataSent() * 1000.0;
    // Data that moved within the clock's current tick moved just now: the
    // short pause. Handed on, the zero would read as no elapsed time and
    // give the long poll, so that a busy client paused 5 s or 0.5 s by
    // whether the clock ticked between two adjacent readings.
    if (elapsedMs == 0.0) return shortPollMs;
    return AdjustSleepTimeout_ms(longPollMs, shortPollMs, elapsedMs);
}

DWORD SyncRpcClientLoopImpl::AdjustSleepTimeout_ms(DWORD longPollMs, DWORD shortPollMs,
                                                   double elapsedMs) {
    // Written as "not above 0" so that a reading that is not a number takes
    // the long poll time too instead of an undefined conversion.
    if (!(elapsedMs > 0.0)) return longPollMs;
    const auto longMs = static_cast<double>(longPollMs);
    if (longMs <= elapsedMs) return longPollMs;
    const double ratio = elapsedMs / longMs;
    auto pause = static_cast<std::uint64_t>(longMs * ratio);
    if (pause < shortPollMs) pause = shortPollMs;
    YW_LOG_VERBOSE << "[" << GetDisplayId() << "], elapsedSinceDataSent [" << elapsedMs
                   << "] ms, Sleep [" << pause << "] ms";
    return static_cast<DWORD>(pause);
}

bool SyncRpcClientLoopImpl::RescheduleOrSleep(DWORD timeoutMs, ywCore::event_handle_t resume) {
    const bool rescheduled = Reschedule(timeoutMs, resume);
    YW_LOG_VERBOSE << "resume event [0x" << std::hex << HandleValue(resume) << std::dec
                   << "], timeout [" << timeoutMs << "] ms, "
                   << (rescheduled ? "rescheduled" : "sleeping");
    // Handed on, not copied: a wait must see when this is the last share of
    // an event whose owner has gone.
    if (!rescheduled) SleepImpl(timeoutMs, std::move(resume));
    return rescheduled;
}

void SyncRpcClientLoopImpl::SleepRestOfPause(DWORD restMs, const ywCore::event_handle_t& stop) {
    if (stop && ywCore::WaitForSingleEvent(stop, restMs) != WAIT_FAILED) return;
    SleepMs(restMs);
}

DWORD SyncRpcClientLoopImpl::SleepImpl(DWORD timeoutMs, ywCore::event_handle_t resume) {
    ywCore::event_handle_t stop = GetStopEvent();
    if (resume) {
        const ywCore::BestResStopwatch waited(true);
        DWORD result = 0;
        if (stop) {
            const ywCore::event_handle_t handles[2] = {std::move(resume), stop};
            result = ywCore::WaitForMultipleEvents(2, handles, false, timeoutMs);
        } else {
            result = ywCore::WaitForMultipleEvents(1, &resume, false, timeoutMs);
        }
        if (result == WAIT_FAILED) {
            // The wait failed before it began (an event whose owner has gone
            // can never be set): that is no stop, and returning at once
            // would make the loop spin. The rest of the pause is kept on the
            // stop event alone.
            DWORD restMs = timeoutMs;
            if (timeoutMs != INFINITE) {
                const auto spentMs = static_cast<DWORD>(waited.GetElapsedSeconds() * 1000.0);
                restMs = spentMs < timeoutMs ? timeoutMs - spentMs : 0;
            }
            YW_LOG_WARN << "resume event wait failed, code [" << result << "], sleeping [" << restMs
                        << "] ms";
            SleepRestOfPause(restMs, stop);
        } else if (result != 0 && result != WAIT_TIMEOUT) {
            YW_LOG_INFO << "resumable timeout [" << timeoutMs << "], wait code [" << result
                        << "] - shutdown was indicated";
        } else {
            YW_LOG_VERBOSE << "resumable timeout [" << timeoutMs << "], wait code [" << result
                           << "]";
        }
    } else if (stop) {
        const DWORD result = ywCore::WaitForSingleEvent(stop, timeoutMs);
        if (result != WAIT_TIMEOUT) {
            YW_LOG_INFO << "full timeout [" << timeoutMs << "], wait code [" << result
                        << "] - shutdown was indicated";
        } else {
            YW_LOG_VERBOSE << "full timeout [" << timeoutMs << "], wait code [" << WAIT_TIMEOUT
                           << "]";
        }
    } else {
        SleepMs(timeoutMs);
        YW_LOG_VERBOSE << "sleep timeout [" << timeoutMs << "], wait code [" << WAIT_TIMEOUT << "]";
    }
    return WAIT_TIMEOUT;
}

void SyncRpcClientLoopImpl::Loop() {
    se_exception_initializer guard;
    SmartLogging::instance()->adjustLogLevel(kLoopSite, guard);
    const ywCore::BestResStopwatch run(true);
    YW_LOG_VERBOSE << "called";
    for (;;) {
        if (IsStopRequested()) {
            YW_LOG_INFO << "finished: client id [" << GetDisplayId() << "]";
            return;
        }

        // Ping stage: only a new client is pinged; a bound one goes straight
        // to its exchange.
        bool pingFailed = false;
        try {
            if (!m_client || !m_client->IsBound()) {
                // The new client exists before the old one is released.
                m_client = ManufactureClient();
                const utf_string answer =
                    m_client->call_ping(static_cast<long>(GetClientPoll_ms()), GetStopEvent());
                UpdateLastDataSentMoment();
                YW_LOG(ywCore::logger::instance()->get_effective_level(ywCore::logger::info))
                    << "client id [" << GetDisplayId() << "] - ping returned: " << answer;
                OnPingSucceeded(kLoopSite, answer);
            }
        } catch (...) {
            guard.HandleCurrentException(__FILE__, __LINE__);
            pingFailed = true;
        }

        if (!pingFailed) {
            guard.Clear();
            bool exchangeFailed = false;
            try {
                QueueProcessor& processor = GetQueueProcessor();
                const utf_string serverId = GetServerId();
                processor.AddCache(serverId);

                QueueManifest_t manifest;
                byte_vector_t data;
                SessionResults_t inResults;
                const bool moreData =
                    processor.ProcessClientInput(serverId, manifest, data, inResults);
                const std::size_t inResultsNum = inResults.size();
                processor.OnSendComplete(serverId, inResults);

                ClientManifestExchangeData_ptr_t reply;
                m_client->sync_exchange(GetClientId(), manifest.ToXml(), data, reply,
                                        GetStopEvent());

                // Read before the processor takes the reply's data.
                const bool serverHasData =
                    !reply->GetInputManifest().empty() && reply->GetDataSize() != 0;
                SessionResults_t outResults;
                const bool moreData2 = processor.ProcessClientOutput(serverId, *reply, outResults);
                const std::size_t outResultsNum = outResults.size();
                processor.OnReceiveComplete(serverId, outResults);

                if (moreData || moreData2 || serverHasData || inResultsNum != 0 ||
                    outResultsNum != 0) {
                    UpdateLastDataSentMoment();
                    YW_LOG_VERBOSE
                        << "[" << GetDisplayId() << "], updated _LastDataSentMoment, moreData ["
                        << (moreData ? 1 : 0) << "], moreData2 [" << (moreData2 ? 1 : 0)
                        << "], serverHasData [" << (serverHasData ? 1 : 0) << "], inResultsNum ["
                        << inResultsNum << "], outResultsNum [" << outResultsNum << "]";
                }

                // Completed results alone do not skip the pause.
                if (!(moreData || moreData2 || serverHasData) && GetClientPoll_ms() != 0) {
                    const DWORD sleepMs = GetSleepTimeout_ms(GetClientPoll_ms());
                    const ywCore::BestResStopwatch slept(true);
                    if (RescheduleOrSleep(sleepMs, GetSendQueueEvent())) {
                        YW_LOG_VERBOSE << "[" << GetDisplayId() << "], call completed. Sleep ["
                                       << sleepMs << "] ms (rescheduled)";
                        return;
                    }
                    YW_LOG_VERBOSE << "[" << GetDisplayId() << "], call completed. Sleep ["
                                   << sleepMs << "] ms, awake after [" << slept.GetElapsedSeconds()
                                   << "] s";
                } else {
                    const double elapsed = run.GetElapsedSeconds();
                    if (elapsed > GetMaxThreadElapsed_s() &&
                        RescheduleOrSleep(0, GetSendQueueEvent())) {
                        YW_LOG_VERBOSE << "[" << GetDisplayId() << "], call completed. Sleep [" << 0
                                       << "] ms (ZERO rescheduled), thread elapsed [" << elapsed
                                       << "] sec(s)";
                        return;
                    }
                    YW_LOG_VERBOSE << "[" << GetDisplayId() << "], call completed. Sleep [" << 0
                                   << "] ms, thread elapsed [" << elapsed << "] sec(s)";
                }
            } catch (...) {
                guard.HandleCurrentException(__FILE__, __LINE__);
                exchangeFailed = true;
            }

            if (exchangeFailed) {
                // The client stays bound: the next cycle exchanges again
                // without a ping, and the guard keeps this failure's text.
                try {
                    const DWORD code = guard.GetErrorCode(0);
                    YW_LOG_ERROR << "sync_exchange() failed: client id [" << GetDisplayId()
                                 << "], error code [0x" << HexCode(code) << "], message ["
                                 << guard.GetErrorText() << "]";
                    OnFailure("sync_exchange", code, guard);
                    if (RescheduleOrSleep(GetReconnectTimeout_ms(), nullptr)) return;
                } catch (...) {
                    guard.HandleCurrentException(__FILE__, __LINE__);
                }
                continue;
            }
        } else {
            try {
                if (m_client) m_client->Unbind();
                const DWORD code = guard.GetErrorCode(0);
                std::ostringstream text;
                text << "ping() failed: client id [" << GetDisplayId() << "], error code [0x"
                     << HexCode(code) << "], message [" << guard.GetErrorText() << "]";
                SmartLogging::instance()->log(kLoopSite, text.str());
                OnFailure("ping", code, guard);
                if (RescheduleOrSleep(GetReconnectTimeout_ms(), nullptr)) return;
            } catch (...) {
                guard.HandleCurrentException(__FILE__, __LINE__);
            }
        }
        guard.Clear();
    }
}

}  // namespace ywAsyncRpcCommon
