#pragma once
// Serves one plug-in endpoint: answers each ping with the agent's version
// and passes each exchange to the agent's synchronous server queue
// processor, on its own pool thread until it is told to stop, its pool shuts
// down, or an error ends it. The endpoint is the plug-in process's device
// ID: an exchange is served only for that device, under that spelling.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Agent.Interprocess.Comm/IpcMessages.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

class IpcServerWork : public ywCore::threadwork {
public:
    // What the work asks of the agent. Agent() serves through the agent
    // state: its synchronous server queue processor and its version.
    struct Services_t {
        std::function<void(ywAsyncRpcCommon::ServerManifestExchangeData_t&)> processSyncCall;
        std::function<utf_string()> agentVersion;

        static Services_t Agent();
    };

    static constexpr std::uint64_t kQueueLength = 10;
    static constexpr std::uint64_t kMaxMessageSize = 524288;
    static constexpr long kShortTimeoutMs = 1000;
    static constexpr long kLongTimeoutMs = 300000;

    // Makes the endpoint's socket, removing what an earlier run left under
    // its name; throws when it cannot.
    IpcServerWork(const utf_string& endpoint, const utf_string& suffix,
                  Services_t services = Services_t::Agent());
    ~IpcServerWork() override;

    // The message loop; never throws.
    void execute() override;
    // Set by the server when the endpoint is removed.
    void RequestStop() { m_stopRequested.exchange(true); }
    // Stops the loop and takes the endpoint's socket out of the folder at
    // once, so that nothing answers under the endpoint's name any more while
    // the loop ends within its short time-out.
    void Withdraw();
    bool IsStopRequested();

    zvIPC::MqPing::Results OnPing(const zvIPC::MqPing::Input& input);
    // Refuses (no reply) a device ID other than the endpoint's. Takes the
    // input's bytes.
    zvIPC::MqExchange::Results OnExchange(zvIPC::MqExchange::Input& input);

    const utf_string& GetEndpoint() const { return m_endpoint; }
    const std::string& SocketPath() const { return m_registration.SocketPath(); }

private:
    std::atomic<bool> m_stopRequested{false};
    const utf_string m_endpoint;
    zvIPC::MqServerRegistration m_registration;
    Services_t m_services;
};
