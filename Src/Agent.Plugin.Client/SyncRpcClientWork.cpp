#include "Agent.Plugin.Client/SyncRpcClientWork.h"

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <utility>

#include "Agent.Plugin.Client/SyncClientQueueProcessor.h"
#include "Agent.Plugin.Client/SyncIpcExchangeClient.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"

namespace ZorvikAgentPluginClientImpl {

namespace {

DWORD Magnitude(std::int64_t value) {
    return static_cast<DWORD>(value < 0 ? -value : value);
}

// 0 unless a test program lowered the long time-out.
std::atomic<long> g_longTimeoutForTestsMs{0};

}  // namespace

SyncRpcClientWork::SyncRpcClientWork(const utf_string& endpoint,
                                     std::unique_ptr<ywCore::credential> credential)
    : threadwork("SyncRpcClientWork"), m_endpoint(endpoint), m_credential(std::move(credential)) {}

SyncRpcClientWork::~SyncRpcClientWork() = default;

void SyncRpcClientWork::Setup(const utf_string& clientId, const utf_string& serverId,
                              const utf_string& ipcProtocol) {
    m_clientId = clientId;
    m_serverId = serverId;
    m_ipcProtocol = ipcProtocol.empty() ? utf_string(kDefaultIpcProtocol) : ipcProtocol;
    YW_LOG_VERBOSE << "ep [" << m_endpoint << "], client ID [" << m_clientId << "], server ID ["
                   << m_serverId << "], Ipc protocol [" << m_ipcProtocol << "]";
}

void SyncRpcClientWork::execute() {
    Loop();
}

bool SyncRpcClientWork::IsStopRequested() {
    return !GetThreadpoolRef().IsStarted();
}

ywCore::event_handle_t SyncRpcClientWork::GetStopEvent() {
    return GetThreadpoolRef().GetShutdownEvent();
}

utf_string SyncRpcClientWork::GetClientId() {
    return m_clientId;
}

utf_string SyncRpcClientWork::GetServerId() {
    return m_serverId;
}

utf_string SyncRpcClientWork::GetLogId() {
    return "ncalrpc:" + m_endpoint;
}

ywAsyncRpcCommon::QueueProcessor& SyncRpcClientWork::GetQueueProcessor() {
    return *SyncClientQueueProcessor::instance();
}

DWORD SyncRpcClientWork::GetClientPoll_ms() {
    return Magnitude(TaskExecuter::instance()->GetClientPoll_ms());
}

DWORD SyncRpcClientWork::GetClientShortPoll_ms() {
    return Magnitude(TaskExecuter::instance()->GetClientShortPoll_ms());
}

void SyncRpcClientWork::SetLongTimeoutForTests(long ms) {
    g_longTimeoutForTestsMs.store(ms);
}

ywAsyncRpcCommon::ISyncExchangeClient_ptr_t SyncRpcClientWork::ManufactureIpcClient() {
    // Throws bad_weak_ptr while the work is being destroyed.
    const std::shared_ptr<IRpcClientLoop> self(weak_from_this());
    const std::weak_ptr<IRpcClientLoop> weak = self;
    // A wait of the exchange gives up once the work is gone or its pool's
    // shutdown event is set or has no other owner left.
    const zvIPC::StopRequestedFunc_t stopRequested = [weak] {
        const std::shared_ptr<IRpcClientLoop> work = weak.lock();
        if (!work) return true;
        const ywCore::event_handle_t stop = work->GetStopEvent();
        if (!stop || stop.use_count() == 1) return true;
        const DWORD result = ywCore::WaitForSingleEvent(stop, 0);
        return result != WAIT_TIMEOUT && result != 110;
    };
    const long lowered = g_longTimeoutForTestsMs.load();
    const long longMs = lowered > 0 ? lowered : kLongTimeoutMs;
    const zvIPC::MqTimeouts timeouts(boost::posix_time::milliseconds(kShortTimeoutMs),
                                     boost::posix_time::milliseconds(longMs), stopRequested);
    if (m_ipcProtocol.size() == 9 &&
        boost::algorithm::iequals(m_ipcProtocol, kDefaultIpcProtocol)) {
        return std::make_shared<ywAsyncRpcCommon::IpcExchangeClient_t>(m_clientId, m_credential,
                                                                       timeouts);
    }
    const utf_string text = "Ipc protocol [" + m_ipcProtocol + "] is not supported!";
    YW_LOG_ERROR << text;
    throw w32_exception(text, 6);
}

}  // namespace ZorvikAgentPluginClientImpl
