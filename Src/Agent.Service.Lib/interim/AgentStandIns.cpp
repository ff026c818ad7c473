#include "Agent.Service.Lib/interim/AgentStandIns.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <cerrno>
#include <cstring>

#include "Agent.Service.Lib/TaskExecuter.h"
#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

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

ConnectionController_t::Configuration ConnectionController_t::GetConfiguration() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_configuration;
}

void ConnectionController_t::LoadConfiguration(const ywAsyncRpcCommon::param_map_t& map) {
    Configuration configuration = GetConfiguration();
    configuration.Load(map);
    std::lock_guard<std::mutex> lock(m_lock);
    m_configuration = configuration;
}

void ConnectionController_t::SetConnectionTargets(
    const ProvisionClientLib::ConnectionsList_t& targets) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_targets = targets;
}

ProvisionClientLib::ConnectionsList_t ConnectionController_t::GetConnectionTargets() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_targets;
}

void ConnectionController_t::ClearConnections() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_targets.clear();
}

std::list<ywCore::threadwork_ptr_t> ConnectionController_t::StartClientLoops(
    TaskExecuter& /*executer*/, const utf_string& /*deviceId*/) {
    ++m_starts;
    return {};
}

void ConnectionController_t::StopClientLoops() {}

bool ConnectionController_t::CheckFailedClientLoops(double /*seconds*/) {
    return false;
}

utf_string ConnectionController_t::GetAmsDeviceId() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_amsDeviceId.empty() || m_targets.empty()) return m_amsDeviceId;
    return m_targets.front().deviceID;
}

utf_string ConnectionController_t::GetTargetAddressList() {
    std::vector<utf_string> ids;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& target : m_targets) {
            if (target.deviceID.empty()) continue;
            const bool seen = std::any_of(ids.begin(), ids.end(), [&target](const utf_string& id) {
                return boost::iequals(id, target.deviceID);
            });
            if (!seen) ids.push_back(target.deviceID);
        }
    }
    std::sort(ids.begin(), ids.end(), [](const utf_string& a, const utf_string& b) {
        return boost::ilexicographical_compare(a, b);
    });
    return boost::algorithm::join(ids, ",");
}

bool ConnectionController_t::TryGetBestConnectionInfo(ProvisionClientLib::ConnectionInfo_t& info) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_targets.empty()) {
        YW_LOG_INFO << "No connection targets available.";
        return false;
    }
    info = m_targets.front();
    return true;
}

void ConnectionController_t::SetAmsDeviceId(const utf_string& id) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_amsDeviceId = id;
}

namespace http {
namespace server3 {

server::server(const utf_string& /*address*/, std::uint16_t port, const utf_string& /*docRoot*/,
               std::size_t /*threads*/, bool /*secure*/)
    : m_port(port) {
    m_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw w32_exception(std::strerror(errno), static_cast<DWORD>(errno));
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_fd, 16) != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        throw w32_exception(std::strerror(error), static_cast<DWORD>(error));
    }
    socklen_t length = sizeof(address);
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        m_port = ntohs(address.sin6_port);
    }
}

server::~server() {
    handle_stop();
}

void server::run(bool /*wait*/) {}

void server::handle_stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        YW_LOG_INFO << "acceptor closed";
    }
}

}  // namespace server3
}  // namespace http

void StandInWork::execute() {
    YW_LOG_INFO << "work [" << GetName() << "] is not built yet";
    SetCompleted();
}
