#include "Agent.Service.Lib/connections/ConnectionController.h"

#include <algorithm>
#include <atomic>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "Agent.Service.Lib/connections/AgentClientWork.h"
#include "Agent.Service.Lib/connections/AgentWebSocketClient.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/threading/WaitProvider.h"

using ProvisionClientLib::ConnectionsList_t;
using ProvisionClientLib::ConnectionTarget_t;
using ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t;
using ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent;

// ---- text forms ------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, ConnectionController_t::HubType_t hub) {
    switch (hub) {
        case ConnectionController_t::Messaging:
            return out << "Messaging";
        case ConnectionController_t::Files:
            return out << "Files";
        case ConnectionController_t::Ping:
            return out << "Ping";
    }
    return out << "??? " << static_cast<int>(hub);
}

std::ostream& operator<<(std::ostream& out, ConnectionController_t::ConnectionType_t type) {
    if (type == ConnectionController_t::WebSockets) return out << "WebSockets=" << 1;
    return out << "?=" << static_cast<int>(type);
}

std::ostream& operator<<(std::ostream& out, ConnectionController_t::HubStatus_t status) {
    switch (status) {
        case ConnectionController_t::NotConnected:
            return out << "NotConnected";
        case ConnectionController_t::Connecting:
            return out << "Connecting";
        case ConnectionController_t::Connected:
            return out << "Connected";
    }
    return out << "??? " << static_cast<int>(status);
}

std::int64_t Nanoseconds(ConnectionController_t::time_point point) {
    return point.time_since_epoch().count();
}

std::ostream& operator<<(std::ostream& out, const ConnectionController_t::GroupStats_t& stats) {
    for (const auto& group : stats) {
        out << "\n{ \"" << group.first << "\" : " << Nanoseconds(group.second.lastUsed) << "\n";
        for (const auto& entry : group.second.targetStats) {
            out << "- " << entry.second.target << " : " << Nanoseconds(entry.second.lastUsed)
                << "\n";
        }
        out << "}";
    }
    return out;
}

namespace ywAsyncRpcCommon {
namespace AsyncExchangeClient {
std::ostream& operator<<(std::ostream& out, StatusEvent event) {
    switch (event) {
        case StatusEvent::Start:
            return out << "Start";
        case StatusEvent::Connected:
            return out << "Connected";
        case StatusEvent::Disconnected:
            return out << "Disconnected";
        case StatusEvent::Destroyed:
            return out << "Destroyed";
    }
    return out << "??? " << static_cast<int>(event);
}
}  // namespace AsyncExchangeClient
}  // namespace ywAsyncRpcCommon

// ---- configuration ---------------------------------------------------------

void ConnectionController_t::Configuration::Load(const ywAsyncRpcCommon::param_map_t& map) {
    const utf_string signature = __PRETTY_FUNCTION__;
    using ywAsyncRpcCommon::param_map_utility_T;
    std::atomic<std::int64_t> priority{webSocketsPriority}, mean{serverTimeoutMeanS},
        interhub{interhubWaitTimeoutS};
    std::atomic<double> spread{serverTimeoutSpread};
    param_map_utility_T::ProcessAtomic(map, "webSocketsPriority", priority, signature);
    param_map_utility_T::ProcessAtomic(map, "serverTimeoutMeanS", mean, signature);
    param_map_utility_T::ProcessAtomic(map, "serverTimeoutSpread", spread, signature);
    param_map_utility_T::ProcessAtomic(map, "interhubWaitTimeoutS", interhub, signature);
    webSocketsPriority = priority.load();
    serverTimeoutMeanS = mean.load();
    serverTimeoutSpread = spread.load();
    interhubWaitTimeoutS = interhub.load();
}

// ---- delay policy ----------------------------------------------------------

namespace {

// A double bound within what a signed 32-bit count holds; the conversion of
// anything larger is undefined.
std::int32_t ClampedBound(double value) {
    if (!(value > 0)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

}  // namespace

ConnectionController_t::UniformDelayPolicy::UniformDelayPolicy(std::int32_t lower,
                                                               std::int32_t upper,
                                                               std::uint32_t seed)
    : m_generator(seed % 2147483647u == 0 ? 1u : seed % 2147483647u),
      m_lower(std::min(lower, upper)),
      m_upper(std::max(lower, upper)) {}

ConnectionController_t::UniformDelayPolicy
ConnectionController_t::UniformDelayPolicy::FromConfiguration(const Configuration& configuration,
                                                              std::uint32_t seed) {
    const double interval =
        static_cast<double>(std::max<std::int64_t>(configuration.serverTimeoutMeanS, 0)) * 1000.0;
    double spread = configuration.serverTimeoutSpread;
    if (!(spread >= 0)) spread = 0;  // also a NaN
    if (spread > 1) spread = 1;
    return UniformDelayPolicy(ClampedBound(interval - interval * spread),
                              ClampedBound(interval + interval * spread), seed);
}

std::int32_t ConnectionController_t::UniformDelayPolicy::Draw() {
    std::uniform_int_distribution<std::int32_t> distribution(m_lower, m_upper);
    return distribution(m_generator);
}

// ---- status receiver -------------------------------------------------------

void ConnectionController_t::ConnectionStatusReceiver::OnStatusEvent(
    ywAsyncRpcCommon::IAsyncExchangeClient* client, StatusEvent event) {
    m_controller.OnConnectionStatus(m_hub, client, m_type, event);
}

// ---- controller ------------------------------------------------------------

ConnectionController_t::ConnectionController_t(OnClientCreated_t onClientCreated)
    : m_onClientCreated(std::move(onClientCreated)),
      m_filesHubAllowed(false),
      m_loopFactory([](IConnectionHost& host, const utf_string& clientId,
                       Manufacture_fn manufacture) -> ClientLoop_ptr_t {
          return std::make_shared<AgentClientWork>(host, clientId, std::move(manufacture));
      }),
      m_factoriesSource([this](HubType_t hub, DWORD pollMs, ywCore::event_handle_t shutdown) {
          switch (hub) {
              case Messaging:
                  return GetClientFactories<Messaging, MessageWebSocketClient>(pollMs, shutdown);
              case Files:
                  return GetClientFactories<Files, FilesWebSocketClient>(pollMs, shutdown);
              case Ping:
                  break;
          }
          // A connection test talks to the messaging hub.
          return GetClientFactories<Ping, MessageWebSocketClient>(pollMs, shutdown);
      }) {}

ConnectionController_t::Configuration ConnectionController_t::GetConfiguration() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_configuration;
}

void ConnectionController_t::LoadConfiguration(const ywAsyncRpcCommon::param_map_t& map) {
    Configuration configuration = GetConfiguration();
    configuration.Load(map);
    SetConfiguration(configuration);
}

void ConnectionController_t::SetConfiguration(const Configuration& configuration) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_configuration = configuration;
}

void ConnectionController_t::SetConnectionTargets(const ConnectionsList_t& targets) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_targets = targets;
    UpdateGroupStats();
}

ConnectionsList_t ConnectionController_t::GetConnectionTargets() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_targets;
}

ConnectionController_t::GroupStats_t ConnectionController_t::GetGroupStats() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_groupStats;
}

void ConnectionController_t::UpdateGroupStats() {
    for (auto& group : m_groupStats) {
        for (auto& entry : group.second.targetStats) entry.second.seen = false;
    }
    for (const auto& info : m_targets) {
        GroupStat_t& group = m_groupStats[info.ServerID];
        // The host name first, then the IP address, both when both are given.
        std::vector<ConnectionTarget_t> candidates;
        if (!info.host.empty()) candidates.emplace_back(info, false);
        if (!info.IPAddress.empty()) candidates.emplace_back(info, true);
        for (const auto& candidate : candidates) {
            auto found = std::find_if(group.targetStats.begin(), group.targetStats.end(),
                                      [&candidate](const auto& entry) {
                                          return entry.second.target.IsSameEndpoint(candidate);
                                      });
            TargetStat_t stat;
            stat.target = candidate;
            stat.seen = true;
            if (found != group.targetStats.end()) {
                if (found->second.seen) continue;
                stat.lastUsed = found->second.lastUsed;
                group.targetStats.erase(found);
            }
            group.targetStats.emplace(candidate.priority, stat);
        }
    }
    for (auto group = m_groupStats.begin(); group != m_groupStats.end();) {
        auto& stats = group->second.targetStats;
        for (auto entry = stats.begin(); entry != stats.end();) {
            entry = entry->second.seen ? std::next(entry) : stats.erase(entry);
        }
        group = stats.empty() ? m_groupStats.erase(group) : std::next(group);
    }
}

void ConnectionController_t::ClearConnections() {
    YW_LOG_INFO << "was called";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_targets.clear();
    m_amsDeviceId.clear();
}

bool ConnectionController_t::TryGetBestConnectionInfo(ProvisionClientLib::ConnectionInfo_t& info) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_targets.empty()) {
        YW_LOG_INFO << "No connection targets available.";
        return false;
    }
    info = m_targets.front();
    return true;
}

void ConnectionController_t::SetAmsDeviceId(const utf_string& id) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_amsDeviceId = id;
}

utf_string ConnectionController_t::GetAmsDeviceId() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_amsDeviceId.empty()) return m_amsDeviceId;
    if (m_messagingLoop) return m_messagingLoop->GetServerId();
    for (const auto& info : m_targets) {
        if (!info.deviceID.empty()) return ywAsyncRpcCommon::GetAmsDeviceID(info.deviceID);
    }
    return utf_string();
}

utf_string ConnectionController_t::GetTargetAddressList() {
    std::vector<utf_string> ids;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        for (const auto& info : m_targets) {
            if (info.deviceID.empty()) continue;
            const bool known = std::any_of(ids.begin(), ids.end(), [&info](const utf_string& id) {
                return boost::algorithm::iequals(id, info.deviceID);
            });
            if (!known) ids.push_back(info.deviceID);
        }
    }
    std::stable_sort(ids.begin(), ids.end(), [](const utf_string& a, const utf_string& b) {
        return boost::algorithm::ilexicographical_compare(a, b);
    });
    return boost::algorithm::join(ids, ",");
}

// ---- client loops ----------------------------------------------------------

void ConnectionController_t::SetLoopFactory(LoopFactory_t factory) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_loopFactory = std::move(factory);
}

void ConnectionController_t::SetFactoriesSource(FactoriesSource_t source) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_factoriesSource = std::move(source);
}

int ConnectionController_t::ClientLoopStarts() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_loopStarts;
}

std::list<ConnectionController_t::ClientLoop_ptr_t> ConnectionController_t::StartClientLoops(
    IConnectionHost& host, const utf_string& deviceId) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    LoopFactory_t loopFactory;
    Configuration configuration;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        ++m_loopStarts;
        loopFactory = m_loopFactory;
        configuration = m_configuration;
    }
    if (!loopFactory) return {};
    const auto wallClock = std::chrono::system_clock::now().time_since_epoch();
    const auto seed = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(wallClock).count());
    auto policy = std::make_shared<UniformDelayPolicy>(
        UniformDelayPolicy::FromConfiguration(configuration, seed));
    ClientLoop_ptr_t messaging = loopFactory(
        host, ywAsyncRpcCommon::GetAgentDeviceID(deviceId),
        [this, policy](DWORD pollMs, ywCore::event_handle_t shutdown, const utf_string& clientId) {
            return ManufactureMessagingClient(pollMs, shutdown, clientId, *policy);
        });
    ClientLoop_ptr_t files = loopFactory(
        host, ywAsyncRpcCommon::GetAgentFilesDeviceID(deviceId),
        [this](DWORD pollMs, ywCore::event_handle_t shutdown, const utf_string& clientId) {
            return ManufactureFilesClient(pollMs, shutdown, clientId);
        });
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_messagingLoop = messaging;
        m_filesLoop = files;
        m_clientLoopsStarted = true;
    }
    return {messaging, files};
}

void ConnectionController_t::StopClientLoops() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    ClientLoop_ptr_t messaging, files;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        messaging.swap(m_messagingLoop);
        files.swap(m_filesLoop);
        m_clientLoopsStarted = false;
        YW_LOG_INFO << "Files Hub creation disabled.";
        m_filesHubAllowed.reset();
    }
    if (messaging) messaging->RequestStop(true);
    if (files) files->RequestStop(true);
}

bool ConnectionController_t::CheckFailedClientLoops(double maxIdleSeconds) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_clientLoopsStarted) {
        YW_LOG_VERBOSE << "Client loops are not started.";
        return false;
    }
    return CheckFailedClientLoop(m_messagingLoop, maxIdleSeconds) ||
           CheckFailedClientLoop(m_filesLoop, maxIdleSeconds);
}

bool ConnectionController_t::CheckFailedClientLoop(const ClientLoop_ptr_t& loop,
                                                   double maxIdleSeconds) {
    if (!loop) return true;
    const double idle = loop->GetIdleTime();
    if (idle > maxIdleSeconds) {
        YW_LOG_ERROR << "AsyncLoop stalled - elapsed since last activity [" << idle
                     << "] sec(s), maximum allowed [" << maxIdleSeconds << "] for clientId ["
                     << loop->GetDeviceID() << "], ServerId [" << loop->GetServerId() << "]";
        return true;
    }
    YW_LOG_VERBOSE << "elapsed since last activity [" << idle << "] sec(s), maximum allowed ["
                   << maxIdleSeconds << "] for clientId [" << loop->GetDeviceID() << "], ServerId ["
                   << loop->GetServerId() << "]";
    return false;
}

// ---- status reports --------------------------------------------------------

void ConnectionController_t::OnConnectionStatus(HubType_t hub,
                                                ywAsyncRpcCommon::IAsyncExchangeClient* client,
                                                ConnectionType_t type, StatusEvent event) {
    YW_LOG_INFO << "Client [" << static_cast<const void*>(client) << "] of type [" << hub << ","
                << type << "] now reports status [" << event << "].";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const bool messaging = hub == Messaging;
    const ClientLoop_ptr_t& loop = messaging ? m_messagingLoop : m_filesLoop;
    if (!loop || !loop->IsCurrentClient(client)) return;
    HubStatus_t& status = messaging ? m_messagingStatus : m_filesStatus;
    const HubStatus_t before = status;
    switch (event) {
        case StatusEvent::Connected:
            status = Connected;
            break;
        case StatusEvent::Start:
            status = Connecting;
            break;
        case StatusEvent::Disconnected:
        case StatusEvent::Destroyed:
            status = NotConnected;
            break;
    }
    if (messaging) {
        if (m_messagingStatus == Connected) {
            m_filesHubTarget = loop->GetConnectionTarget();
            YW_LOG_INFO << "Files Hub creation allowed.";
            m_filesHubAllowed.set();
        } else {
            YW_LOG_INFO << "Files Hub creation disabled.";
            m_filesHubAllowed.reset();
        }
    }
    if (status != before) {
        YW_LOG_INFO << "Status changed to: Messaging [" << m_messagingStatus << "], Files ["
                    << m_filesStatus << "].";
    }
}

ConnectionController_t::HubStatus_t ConnectionController_t::GetMessagingStatus() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_messagingStatus;
}

ConnectionController_t::HubStatus_t ConnectionController_t::GetFilesStatus() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_filesStatus;
}

// ---- client manufacture ----------------------------------------------------

ConnectionController_t::ClientFactories_t ConnectionController_t::FactoriesFor(
    HubType_t hub, DWORD pollMs, ywCore::event_handle_t shutdown) {
    FactoriesSource_t source;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        source = m_factoriesSource;
    }
    if (!source) return ClientFactories_t();
    return source(hub, pollMs, std::move(shutdown));
}

namespace {

utf_string AttemptText(ConnectionController_t::ConnectionType_t type, const utf_string& clientId,
                       const utf_string& serverId, std::int64_t priority, int pass) {
    std::ostringstream text;
    text << "Connection type [" << type << "], client device ID [" << clientId
         << "], server device ID [" << serverId << "], connection priority [" << priority
         << "], iteration [" << pass << "]";
    return text.str();
}

}  // namespace

IAsyncExchangeClient_ptr_t ConnectionController_t::ManufactureClient(
    const ConnectionTarget_t& target, const ClientFactories_t& factories, bool secondPass,
    const utf_string& clientId, const utf_string& serverId) {
    YW_LOG_VERBOSE << "Client device ID [" << clientId << "], server device ID [" << serverId
                   << "], client factories [" << factories.size()
                   << "], connectionTarget: " << target;
    const int passes = secondPass ? 2 : 1;
    se_exception_initializer guard;
    for (int pass = 1; pass <= passes; ++pass) {
        bool mark = false;
        bool first = true;
        for (const auto& factory : factories) {
            guard.clear();
            const utf_string attempt =
                AttemptText(factory.second.first, clientId, serverId, factory.first, pass);
            YW_LOG_VERBOSE << attempt;
            IAsyncExchangeClient_ptr_t client;
            try {
                client = factory.second.second(target, clientId);
            }
            YW_GUARD_CATCH(guard)
            const bool wasFirst = first;
            first = false;
            if (guard.size() != 0) {
                mark = true;
                continue;
            }
            if (!client) continue;
            if (wasFirst || pass == passes) {
                YW_LOG_INFO << "Connected: " << attempt;
                return client;
            }
            YW_LOG_INFO << "Reconnecting to higher priority from: " << attempt;
            client->Unbind();
            mark = true;
        }
        if (!mark) break;
    }
    const utf_string text = "failed to create message client, client device ID [" + clientId +
                            "], server device ID [" + serverId + "]";
    YW_LOG_WARN << text;
    throw w32_exception(text, 6);
}

ConnectionController_t::ManufactureResult_t ConnectionController_t::ManufactureMessagingClientWith(
    DWORD pollMs, ywCore::event_handle_t shutdown, const utf_string& clientId,
    const std::function<std::int32_t()>& draw) {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    if (m_groupStats.empty()) {
        YW_LOG_WARN << "No connection targets available.";
        throw std::runtime_error("No connection targets available.");
    }
    const std::int32_t delay = draw();
    const time_point now = clock_t::now();
    const std::chrono::nanoseconds delayNs = std::chrono::milliseconds(delay);
    time_point best = now + delayNs;
    YW_LOG_VERBOSE << "now=[" << Nanoseconds(now) << "], policy calculation yields delay=[" << delay
                   << "]ms; nexttime=[" << Nanoseconds(best) << "].";
    GroupStat_t* chosenGroup = nullptr;
    TargetStat_t* chosen = nullptr;
    // A never-used entry (the smallest time point) is due at once; adding the
    // delay to it would overflow.
    const auto after = [](time_point used, std::chrono::nanoseconds span) {
        return used == kNeverUsed ? kNeverUsed : used + span;
    };
    for (auto& group : m_groupStats) {
        auto& stats = group.second.targetStats;
        if (stats.empty()) continue;
        const time_point gnext = after(group.second.lastUsed, delayNs);
        if (gnext > best) {
            YW_LOG_VERBOSE << "Group not used, was used recently; gstat=["
                           << Nanoseconds(group.second.lastUsed) << "], gnext=["
                           << Nanoseconds(gnext) << "].";
            continue;
        }
        const auto count = static_cast<std::int64_t>(stats.size());
        for (auto& entry : stats) {
            const time_point tnext = after(entry.second.lastUsed, delayNs * count);
            const time_point candidate = std::max(gnext, tnext);
            const bool better = candidate < best;
            YW_LOG_VERBOSE << (better ? "Better; " : "Target not used; ") << entry.second.target
                           << ", tstat=[" << Nanoseconds(entry.second.lastUsed) << "], tnext=["
                           << Nanoseconds(tnext) << "].";
            if (better) {
                chosenGroup = &group.second;
                chosen = &entry.second;
                best = candidate;
            }
        }
    }
    if (chosen != nullptr && now >= best) {
        chosen->lastUsed = now;
        chosenGroup->lastUsed = now;
        const ConnectionTarget_t target = chosen->target;
        const utf_string serverId = ywAsyncRpcCommon::GetAmsDeviceID(target.deviceID);
        std::ostringstream stats;
        stats << m_groupStats;
        lock.unlock();
        YW_LOG_INFO << "Chosen [" << target << "], clientID [" << clientId << "], serverID ["
                    << serverId << "]; targets: " << stats.str();
        ManufactureResult_t result;
        result.client = ManufactureClient(target, FactoriesFor(Messaging, pollMs, shutdown), true,
                                          clientId, serverId);
        result.serverId = serverId;
        result.target = target;
        return result;
    }
    // Rounded up: a wait that ended a fraction of a millisecond early would
    // find nothing usable yet and have the loop ask again at once.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(best - now).count();
    const auto waitMs = static_cast<DWORD>(std::max<std::int64_t>(wait, 0));
    YW_LOG_VERBOSE << "Nothing chosen, waiting for " << waitMs << "ms.";
    // Status reports from the clients' I/O threads take the same lock, and
    // a stop joins those threads: the wait must not hold it.
    lock.unlock();
    ywCore::WaitProvider provider;
    provider.callerName = __PRETTY_FUNCTION__;
    if (shutdown) {
        provider.throwPolicy = ywCore::WaitProvider::throw_on_failure_and_shutdown;
        provider.Wait(1, &shutdown, waitMs, true);
    } else {
        provider.SleepImpl(waitMs);
    }
    return ManufactureResult_t();
}

ConnectionController_t::ManufactureResult_t ConnectionController_t::ManufactureFilesClient(
    DWORD pollMs, ywCore::event_handle_t shutdown, const utf_string& clientId) {
    std::int64_t timeoutS;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        timeoutS = m_configuration.interhubWaitTimeoutS;
    }
    const auto timeoutMs = static_cast<DWORD>(
        std::min<std::int64_t>(std::max<std::int64_t>(timeoutS, 0) * 1000, 0xFFFFFFFEll));
    ywCore::WaitProvider provider;
    provider.callerName = __PRETTY_FUNCTION__;
    provider.throwPolicy = ywCore::WaitProvider::throw_on_failure_and_shutdown;
    std::vector<ywCore::event_handle_t> handles{m_filesHubAllowed.GetHandle()};
    if (shutdown) handles.push_back(shutdown);
    const auto waited = provider.Wait(static_cast<DWORD>(handles.size()), handles.data(), timeoutMs,
                                      static_cast<bool>(shutdown));
    if (waited == ywCore::WaitProvider::timeout) {
        YW_LOG_VERBOSE << "Messaging hub did not connect within timeout.";
        return ManufactureResult_t();
    }
    ConnectionTarget_t target;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        target = m_filesHubTarget;
    }
    const utf_string serverId = ywAsyncRpcCommon::GetAmsFilesDeviceID(target.deviceID);
    YW_LOG_INFO << "target [" << target.address << "], port [" << target.port << "], clientID ["
                << clientId << "], serverID [" << serverId << "]";
    ManufactureResult_t result;
    result.client =
        ManufactureClient(target, FactoriesFor(Files, pollMs, shutdown), true, clientId, serverId);
    result.serverId = serverId;
    result.target = target;
    return result;
}

IAsyncExchangeClient_ptr_t ConnectionController_t::ManufactureTestClient(
    const ConnectionTarget_t& target, DWORD pollMs, ywCore::event_handle_t shutdown) {
    return ManufactureClient(target, FactoriesFor(Ping, pollMs, std::move(shutdown)), false,
                             utf_string(), target.deviceID);
}
