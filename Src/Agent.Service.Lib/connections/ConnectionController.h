#pragma once
// Everything the agent knows about its server connections when it dials the
// server itself: the configured targets, the server device ID, the usage
// statistics from which the next target is chosen, the messaging and files
// client loops, the status of both hubs and the gate that lets the files hub
// connect only while the messaging hub is connected.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <utility>

#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/websocket/AsyncRpcClientLoop.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

class IConnectionHost;

class ConnectionController_t {
public:
    struct Configuration {
        std::int64_t webSocketsPriority = 100;
        std::int64_t serverTimeoutMeanS = 60;
        double serverTimeoutSpread = 0.5;
        std::int64_t interhubWaitTimeoutS = 60;
        // Reads the four keys from the "executer" map, each logged like an
        // atomic setting; an absent key keeps its value.
        void Load(const ywAsyncRpcCommon::param_map_t& map);
    };

    enum HubType_t : int { Messaging = 0, Files = 1, Ping = 1000 };
    enum ConnectionType_t : int { WebSockets = 1 };
    enum HubStatus_t : int { NotConnected = 0, Connecting = 1, Connected = 2 };

    using clock_t = std::chrono::steady_clock;
    using time_point = std::chrono::time_point<clock_t, std::chrono::nanoseconds>;
    // A target or server never chosen.
    static constexpr time_point kNeverUsed = time_point::min();

    struct TargetStat_t {
        ProvisionClientLib::ConnectionTarget_t target;
        // Only meaningful while the statistics are reconciled.
        bool seen = false;
        time_point lastUsed = kNeverUsed;
    };
    struct GroupStat_t {
        // Highest priority first; equal priorities keep insertion order.
        std::multimap<std::int32_t, TargetStat_t, std::greater<std::int32_t>> targetStats;
        time_point lastUsed = kNeverUsed;
    };
    // By server ID, compared byte by byte.
    using GroupStats_t = std::map<utf_string, GroupStat_t>;

    using OnClientCreated_t =
        std::function<void(const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t&)>;
    using ClientFactory_t = std::function<ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t(
        const ProvisionClientLib::ConnectionTarget_t&, const utf_string& clientId)>;
    // Highest priority first.
    using ClientFactories_t =
        std::multimap<std::int64_t, std::pair<ConnectionType_t, ClientFactory_t>,
                      std::greater<std::int64_t>>;
    using ManufactureResult_t = ProvisionClientLib::AsyncRpcClientLoopImpl::ManufactureResult_t;
    // What a client loop calls whenever it has no bound client: poll
    // interval, shutdown event, client device ID.
    using Manufacture_fn = std::function<ManufactureResult_t(
        DWORD pollMs, ywCore::event_handle_t shutdown, const utf_string& clientId)>;
    using ClientLoop_ptr_t = std::shared_ptr<ProvisionClientLib::AsyncRpcClientLoopImpl>;
    // Builds one client loop for the client device ID around the manufacture
    // function.
    using LoopFactory_t = std::function<ClientLoop_ptr_t(
        IConnectionHost&, const utf_string& clientId, Manufacture_fn manufacture)>;
    // The client factories of one hub kind.
    using FactoriesSource_t =
        std::function<ClientFactories_t(HubType_t, DWORD pollMs, ywCore::event_handle_t shutdown)>;

    // Forwards every status event of one client to OnConnectionStatus.
    class ConnectionStatusReceiver
        : public ywAsyncRpcCommon::AsyncExchangeClient::StatusEventObserver {
    public:
        ConnectionStatusReceiver(ConnectionController_t& controller, HubType_t hub,
                                 ConnectionType_t type)
            : m_controller(controller), m_hub(hub), m_type(type) {}
        void OnStatusEvent(ywAsyncRpcCommon::IAsyncExchangeClient* client,
                           ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent event) override;

    private:
        ConnectionController_t& m_controller;
        const HubType_t m_hub;
        const ConnectionType_t m_type;
    };

    // The reconnect delay: an integer drawn uniformly from [lower, upper] ms
    // with the minimal standard generator.
    class UniformDelayPolicy {
    public:
        UniformDelayPolicy(std::int32_t lower, std::int32_t upper, std::uint32_t seed);
        // The bounds from the configuration: the mean with the relative
        // spread either side, the spread clamped to [0, 1], a negative mean
        // taken as 0 and both bounds kept within the 32-bit range.
        static UniformDelayPolicy FromConfiguration(const Configuration& configuration,
                                                    std::uint32_t seed);
        std::int32_t Draw();
        std::int32_t Lower() const { return m_lower; }
        std::int32_t Upper() const { return m_upper; }

    private:
        std::minstd_rand0 m_generator;
        std::int32_t m_lower;
        std::int32_t m_upper;
    };

    explicit ConnectionController_t(OnClientCreated_t onClientCreated);
    ConnectionController_t(const ConnectionController_t&) = delete;
    ConnectionController_t& operator=(const ConnectionController_t&) = delete;

    Configuration GetConfiguration();
    void LoadConfiguration(const ywAsyncRpcCommon::param_map_t& map);
    void SetConfiguration(const Configuration& configuration);

    void SetConnectionTargets(const ProvisionClientLib::ConnectionsList_t& targets);
    ProvisionClientLib::ConnectionsList_t GetConnectionTargets();
    GroupStats_t GetGroupStats();
    void ClearConnections();
    // The first (best) configured target into `info`; false, logged, when
    // there is none.
    bool TryGetBestConnectionInfo(ProvisionClientLib::ConnectionInfo_t& info);
    void SetAmsDeviceId(const utf_string& id);
    utf_string GetAmsDeviceId();
    // The distinct device IDs of the targets, sorted and joined by ",".
    utf_string GetTargetAddressList();

    // Builds both loops (messaging first); the caller runs them.
    std::list<ClientLoop_ptr_t> StartClientLoops(IConnectionHost& host, const utf_string& deviceId);
    void StopClientLoops();
    bool CheckFailedClientLoops(double maxIdleSeconds);
    static bool CheckFailedClientLoop(const ClientLoop_ptr_t& loop, double maxIdleSeconds);

    void OnConnectionStatus(HubType_t hub, ywAsyncRpcCommon::IAsyncExchangeClient* client,
                            ConnectionType_t type,
                            ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent event);
    HubStatus_t GetMessagingStatus();
    HubStatus_t GetFilesStatus();

    template <HubType_t Hub, class Client>
    ClientFactories_t GetClientFactories(DWORD pollMs, ywCore::event_handle_t shutdown);
    static ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t ManufactureClient(
        const ProvisionClientLib::ConnectionTarget_t& target, const ClientFactories_t& factories,
        bool secondPass, const utf_string& clientId, const utf_string& serverId);
    template <class DelayPolicy>
    ManufactureResult_t ManufactureMessagingClient(DWORD pollMs, ywCore::event_handle_t shutdown,
                                                   const utf_string& clientId, DelayPolicy& policy);
    ManufactureResult_t ManufactureFilesClient(DWORD pollMs, ywCore::event_handle_t shutdown,
                                               const utf_string& clientId);
    ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t ManufactureTestClient(
        const ProvisionClientLib::ConnectionTarget_t& target, DWORD pollMs,
        ywCore::event_handle_t shutdown);

    // Replace how loops and clients are built (tests build fakes).
    void SetLoopFactory(LoopFactory_t factory);
    void SetFactoriesSource(FactoriesSource_t source);

    // How often StartClientLoops ran.
    int ClientLoopStarts();

private:
    void UpdateGroupStats();
    ClientFactories_t FactoriesFor(HubType_t hub, DWORD pollMs, ywCore::event_handle_t shutdown);
    // The messaging choice without the template: draws through `draw`.
    ManufactureResult_t ManufactureMessagingClientWith(DWORD pollMs,
                                                       ywCore::event_handle_t shutdown,
                                                       const utf_string& clientId,
                                                       const std::function<std::int32_t()>& draw);

    Configuration m_configuration;
    const OnClientCreated_t m_onClientCreated;
    std::recursive_mutex m_lock;
    ProvisionClientLib::ConnectionsList_t m_targets;
    GroupStats_t m_groupStats;
    bool m_clientLoopsStarted = false;
    ClientLoop_ptr_t m_messagingLoop;
    ClientLoop_ptr_t m_filesLoop;
    HubStatus_t m_messagingStatus = NotConnected;
    ProvisionClientLib::ConnectionTarget_t m_filesHubTarget;
    ywCore::manualresetevent m_filesHubAllowed;
    HubStatus_t m_filesStatus = NotConnected;
    utf_string m_amsDeviceId;
    LoopFactory_t m_loopFactory;
    FactoriesSource_t m_factoriesSource;
    int m_loopStarts = 0;
};

std::ostream& operator<<(std::ostream& out, ConnectionController_t::HubType_t hub);
std::ostream& operator<<(std::ostream& out, ConnectionController_t::ConnectionType_t type);
std::ostream& operator<<(std::ostream& out, ConnectionController_t::HubStatus_t status);
// The statistics as the choice log writes them, group after group.
std::ostream& operator<<(std::ostream& out, const ConnectionController_t::GroupStats_t& stats);
// Nanoseconds since the clock's epoch; the smallest value for "never".
std::int64_t Nanoseconds(ConnectionController_t::time_point point);

namespace ywAsyncRpcCommon {
namespace AsyncExchangeClient {
std::ostream& operator<<(std::ostream& out, StatusEvent event);
}  // namespace AsyncExchangeClient
}  // namespace ywAsyncRpcCommon

template <ConnectionController_t::HubType_t Hub, class Client>
ConnectionController_t::ClientFactories_t ConnectionController_t::GetClientFactories(
    DWORD pollMs, ywCore::event_handle_t shutdown) {
    ClientFactories_t factories;
    const std::int64_t priority = GetConfiguration().webSocketsPriority;
    if (priority <= 0) return factories;
    factories.emplace(
        priority,
        std::make_pair(WebSockets,
                       ClientFactory_t([this, pollMs, shutdown](
                                           const ProvisionClientLib::ConnectionTarget_t& target,
                                           const utf_string& clientId) {
                           auto client = std::make_shared<Client>(target, clientId);
                           client->AddStatusObserver(
                               std::make_shared<ConnectionStatusReceiver>(*this, Hub, WebSockets));
                           m_onClientCreated(client);
                           try {
                               client->Start(pollMs, shutdown);
                           } catch (...) {
                               // The deferred clients keep the client a
                               // while: it gives up its connection, its
                               // thread and its descriptors now.
                               client->Unbind();
                               throw;
                           }
                           return ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t(client);
                       })));
    return factories;
}

template <class DelayPolicy>
ConnectionController_t::ManufactureResult_t ConnectionController_t::ManufactureMessagingClient(
    DWORD pollMs, ywCore::event_handle_t shutdown, const utf_string& clientId,
    DelayPolicy& policy) {
    return ManufactureMessagingClientWith(pollMs, shutdown, clientId,
                                          [&policy]() { return policy.Draw(); });
}
