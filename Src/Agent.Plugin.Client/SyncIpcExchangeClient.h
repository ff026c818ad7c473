#pragma once
// The plug-in's exchange client over the local channel of its endpoint: a
// client end of the endpoint's socket and one request proxy per request
// kind. A ping binds it; an exchange carries the client queue processor's
// outgoing manifest and data and brings back the agent's.
//
// A call that gives up (time-out, stop, ended connection) leaves the client
// end's connection closed, and the next call connects anew, so a reply that
// arrives late never answers a later request. A failed exchange leaves the
// client bound; a failed ping is the loop's cue to Unbind and make a new
// client.
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcMessages.h"
#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/MqIo.h"
#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/SyncExchangeClient.h"
#include "core/base/types.h"
#include "core/logging/logsite.h"
#include "core/security/credential.h"
#include "core/threading/ResetEvents.h"

namespace ywAsyncRpcCommon {

namespace detail {
// The request kind a proxy carries.
template <class Proxy>
struct ProxyMessage;
template <class Message>
struct ProxyMessage<zvIPC::MqClientProxy<Message>> {
    using type = Message;
};
}  // namespace detail

template <class Context, class PingProxy, class ExchangeProxy, class Buffer>
class SyncIpcExchangeClient : public ISyncExchangeClient {
    using PingMessage_t = typename detail::ProxyMessage<PingProxy>::type;
    using ExchangeMessage_t = typename detail::ProxyMessage<ExchangeProxy>::type;

public:
    // The server end's listen backlog; the client end does not use it.
    static constexpr std::uint64_t kQueueLength = 10;
    // The largest request or reply either end handles.
    static constexpr std::uint64_t kMaxMessageSize = 0x80000;

    // Connects to the socket of the endpoint named clientId; the error of
    // the connect passes to the caller. The credential is not read.
    SyncIpcExchangeClient(const utf_string& clientId,
                          const std::unique_ptr<ywCore::credential>& /*credential*/,
                          const zvIPC::MqTimeouts& timeouts)
        : m_short(timeouts.ShortTimeout()),
          m_long(timeouts.LongTimeout()),
          m_stopRequested(timeouts.StopRequested()),
          m_context(clientId, "", kQueueLength, kMaxMessageSize),
          m_ping(m_context),
          m_exchange(m_context) {
        m_bound.exchange(0);
    }

    bool IsBound() override { return m_bound.load() != 0; }

    // pollMs is not used: the client's own time-outs apply.
    utf_string call_ping(long /*pollMs*/, ywCore::event_handle_t stopEvent) override {
        const typename PingMessage_t::Results answer =
            m_ping.Execute(typename PingMessage_t::Input{}, CallTimeouts(stopEvent));
        m_bound.exchange(1);
        YW_LOG_VERBOSE << "ping returned [" << answer.text << "]";
        return answer.text;
    }

    void sync_exchange(const utf_string& clientId, const std::string& command,
                       const std::vector<unsigned char>& data,
                       ClientManifestExchangeData_ptr_t& reply,
                       ywCore::event_handle_t stopEvent) override {
        const typename ExchangeMessage_t::Input input{clientId, command, data};
        const typename ExchangeMessage_t::Results results =
            m_exchange.Execute(input, CallTimeouts(stopEvent));
        auto answer = std::make_shared<TClientExchangeData<Buffer>>();
        if (!results.command.empty()) {
            try {
                answer->SetCommand(results.command);
            } catch (...) {
                throw std::runtime_error("TRpcBufferTraits::SetCommand() failed");
            }
        }
        if (!results.data.empty()) {
            try {
                answer->SetData(results.data.data(), results.data.size());
            } catch (...) {
                throw std::runtime_error("TRpcBufferTraits::SetData() failed");
            }
        }
        reply = answer;
        YW_LOG_VERBOSE << "data size [" << results.data.size()
                       << "], manifest: " << results.command;
    }

    void Unbind() override {
        m_bound.exchange(0);
        YW_LOG_VERBOSE << "called";
    }

private:
    // With a stop event, the client's time-outs and a stop that holds once
    // the event is set; without one, the client's own stop.
    zvIPC::MqTimeouts CallTimeouts(const ywCore::event_handle_t& stopEvent) const {
        if (!stopEvent) return zvIPC::MqTimeouts(m_short, m_long, m_stopRequested);
        return zvIPC::MqTimeouts(m_short, m_long, [stopEvent] {
            const DWORD result = ywCore::WaitForSingleEvent(stopEvent, 0);
            return result != WAIT_TIMEOUT && result != 110;
        });
    }

    std::atomic<std::uint64_t> m_bound{0};
    const boost::posix_time::time_duration m_short;
    const boost::posix_time::time_duration m_long;
    const zvIPC::StopRequestedFunc_t m_stopRequested;
    Context m_context;
    PingProxy m_ping;
    ExchangeProxy m_exchange;
};

// The one instance the plug-ins use.
using IpcExchangeClient_t =
    SyncIpcExchangeClient<zvIPC::MqClientBase, zvIPC::MqClientProxy<zvIPC::MqPing>,
                          zvIPC::MqClientProxy<zvIPC::MqExchange>, _EXCHANGE_BUFFER_V1>;

// Compiled once, in the library.
extern template class SyncIpcExchangeClient<
    zvIPC::MqClientBase, zvIPC::MqClientProxy<zvIPC::MqPing>,
    zvIPC::MqClientProxy<zvIPC::MqExchange>, _EXCHANGE_BUFFER_V1>;

}  // namespace ywAsyncRpcCommon
