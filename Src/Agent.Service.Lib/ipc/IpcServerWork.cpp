#include "Agent.Service.Lib/ipc/IpcServerWork.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <memory>

#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"
#include "core/threading/IThreadpool.h"

namespace {

const char kWorkSource[] = "Src/Agent.Service.Lib/IpcServerWork";

// A text from the wire ends at its first zero byte.
utf_string UpToZero(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

}  // namespace

IpcServerWork::IpcServerWork(const utf_string& endpoint, const utf_string& suffix,
                             Services_t services)
    : threadwork("IpcServerWork"),
      m_endpoint(endpoint),
      m_registration(endpoint, suffix, kQueueLength, kMaxMessageSize),
      m_services(std::move(services)) {
    m_registration.pingHandler = [this](const zvIPC::MqPing::Input& input) {
        return OnPing(input);
    };
    m_registration.exchangeHandler = [this](zvIPC::MqExchange::Input& input) {
        return OnExchange(input);
    };
}

IpcServerWork::~IpcServerWork() {
    m_registration.pingHandler = nullptr;
    m_registration.exchangeHandler = nullptr;
}

void IpcServerWork::Withdraw() {
    RequestStop();
    m_registration.RemoveOwnSocket();
}

bool IpcServerWork::IsStopRequested() {
    if (m_stopRequested.load()) return true;
    const ywCore::event_handle_t shutdown = GetThreadpoolRef().GetShutdownEvent();
    // No event, or the pool has let go of it: nobody could set it any more.
    if (!shutdown || shutdown.use_count() == 1) return true;
    return ywCore::WaitForSingleEvent(shutdown, 0) == 0;
}

void IpcServerWork::execute() {
    se_exception_initializer guard;
    try {
        const zvIPC::MqTimeouts timeouts(boost::posix_time::milliseconds(kShortTimeoutMs),
                                         boost::posix_time::milliseconds(kLongTimeoutMs),
                                         [this] { return IsStopRequested(); });
        m_registration.Serve(timeouts);
    } catch (...) {
        guard.HandleCurrentException(kWorkSource, __LINE__);
    }
    YW_LOG_INFO << "endpoint [" << m_endpoint << "] is no longer served";
}

zvIPC::MqPing::Results IpcServerWork::OnPing(const zvIPC::MqPing::Input& /*input*/) {
    return zvIPC::MqPing::Results{m_services.agentVersion()};
}

zvIPC::MqExchange::Results IpcServerWork::OnExchange(zvIPC::MqExchange::Input& input) {
    const utf_string deviceId = UpToZero(input.clientId);
    // The endpoint is the device ID the plug-in process was started with;
    // another ID would let one plug-in take another's messages or send in
    // its name. Tasks are stored under the exact spelling, so the call is
    // served under the endpoint's.
    if (!zv::string::EqualsIgnoringCase(deviceId, m_endpoint)) {
        const utf_string text = "exchange refused: device ID [" + deviceId +
                                "] does not match endpoint [" + m_endpoint + "]";
        YW_LOG_ERROR << text;
        throw zvIPC::MqRequestRefused(text);
    }
    ywAsyncRpcCommon::ExchangeBuffer_t output;
    zvIPC::MqExchange::Results results;
    {
        auto data = std::make_shared<ywAsyncRpcCommon::ServerExchangeData_t>(
            m_endpoint, UpToZero(input.command), &output.Get());
        if (!input.data.empty()) {
            // The chunk's bytes move into the exchange, as a write of them
            // would leave it.
            auto& received = data->GetInputData();
            const auto size = input.data.size();
            received.GetBuffer().swap(input.data);
            received.SetPosition(size);
        }
        m_services.processSyncCall(*data);
    }
    results.command = output.GetCommand();
    results.data = output.GetData();
    return results;
}
