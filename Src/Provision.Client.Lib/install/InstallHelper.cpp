#include "Provision.Client.Lib/install/InstallHelper.h"

#include <algorithm>
#include <atomic>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <memory>
#include <vector>

#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/base/ConfigParser.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "Provision.Client.Lib/https/RestRequests.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessServices.h"
#include "core/security/securestring.h"
#include "core/settings/XmlParameters.h"
#include "core/text/BoolText.h"
#include "core/text/serial.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"
#include "core/threading/ThreadpoolDynamic.h"

namespace ProvisionClientLib {

namespace {

namespace fs = boost::filesystem;
using ywAsyncRpcCommon::param_map_t;

constexpr const char* kConfigName = "zviagent.cfg";

// The entries of one section under "configuration"; `found` tells whether
// the section exists.
param_map_t ReadSection(const ywAsyncRpcCommon::CMapXml& document, const utf_string& section,
                        bool& found) {
    param_map_t map;
    const auto* node = document.FindChild("configuration." + section);
    found = node != nullptr;
    if (node != nullptr) {
        for (const auto& child : *node) {
            if (ywCore::xml::IsElementName(child.first)) map[child.first] = child.second.data();
        }
    }
    return map;
}

utf_string ValueOf(const param_map_t& map, const utf_string& key) {
    const auto found = map.find(key);
    return found == map.end() ? utf_string() : found->second;
}

// Counts the notification works that have not ended and sets the idle
// event when the last one ends.
class WorkTracker {
public:
    WorkTracker() : m_idle(false) {}
    void Started() {
        if (m_pending.fetch_add(1) == 0) m_idle.reset();
    }
    void Ended() {
        if (m_pending.fetch_sub(1) == 1) m_idle.set();
    }
    std::size_t Pending() const { return m_pending.load(); }
    ywCore::event_handle_t IdleEvent() const { return m_idle.GetHandle(); }

private:
    std::atomic<std::size_t> m_pending{0};
    ywCore::manualresetevent m_idle;
};

void NotifyOne(const utf_string& deviceId, const utf_string& serverAddress,
               const ConnectionInfo_t& target, const utf_string& proxyUsername,
               const utf_string& proxyPassword) {
    const utf_string& portNumber = target.port;
    YW_LOG_INFO << "trying connection to [" << serverAddress << ":" << portNumber << "]";
    utf_string outMessage;
    const DWORD rc = SendAgentUninstalledRequest(deviceId, serverAddress, portNumber, proxyUsername,
                                                 proxyPassword, outMessage);
    YW_LOG_INFO << "called : for deviceId [" << deviceId << "], serverAddress [" << serverAddress
                << "], portNumber [" << portNumber << "], proxyUsername [" << proxyUsername
                << "], outMessage [" << outMessage << "], rc [0x" << std::hex << rc << std::dec
                << "]";
    if (rc == 0) {
        YW_LOG_INFO << "agent [" << deviceId << " is notified on server [" << serverAddress
                    << "], port [" << portNumber << "]";
    }
}

}  // namespace

HRESULT InstallHelper::NotifyAMSOnAgentUninstalled(const utf_string& agentDirectory) {
    se_exception_initializer guard;
    HRESULT result = 0;
    try {
        utf_string configPath = InstallWork::GetAgentConfigName();
        boost::system::error_code ec;
        if (!fs::exists(configPath, ec)) {
            const utf_string other = (fs::path(agentDirectory) / kConfigName).string();
            YW_LOG_WARN << "config file is missing or not found [" << configPath
                        << "], changing to [" << other << "]";
            configPath = other;
        }
        ConfigParser parser(configPath);
        if (!parser.LoadConfig()) {
            YW_LOG_WARN
                << "no uninstall notification will be send due to missing/wrong configuration ["
                << configPath << "]";
            return -1;
        }
        const auto& document = parser.Document();

        bool found = false;
        utf_string agentDeviceID;
        const param_map_t executer = ReadSection(document, "executer", found);
        if (found) {
            agentDeviceID = ValueOf(executer, "deviceID");
            const utf_string mode = ValueOf(executer, "ExecutionMode");
            if (mode == ExecutionModeToString(1)) {
                YW_LOG_VERBOSE << "execution mode is [" << mode
                               << "].Rejecting uninstall notification.";
                return 0;
            }
        }

        std::vector<utf_string> hosts;
        std::vector<utf_string> ports;
        const param_map_t targetSection = ReadSection(document, "target", found);
        if (found) {
            if (ywAsyncRpcCommon::param_map_utility::GetValueList(targetSection, "host", hosts) ==
                0) {
                YW_LOG_ERROR << "empty server array";
                return -1;
            }
            if (ywAsyncRpcCommon::param_map_utility::GetValueList(targetSection, "port", ports) ==
                0) {
                YW_LOG_ERROR << "empty port array";
                return -1;
            }
        }
        if (agentDeviceID.empty() || hosts.empty() || ports.empty() ||
            hosts.size() != ports.size()) {
            YW_LOG_ERROR << "wrong configuration or missing parameter : agentDeviceID ["
                         << agentDeviceID << "], serverAddress ["
                         << boost::algorithm::join(hosts, " ") << "], portNumber ["
                         << boost::algorithm::join(ports, " ") << "].";
            return -1;
        }

        utf_string proxyUsername;
        utf_string proxyPassword;
        const param_map_t proxySection = ReadSection(document, "httpproxy", found);
        if (found && ywCore::ParseBoolText(ValueOf(proxySection, "useproxy"), false)) {
            proxyUsername = ValueOf(proxySection, "username");
            ywCore::securestring secret =
                ywCore::securestring::FromBase64(ValueOf(proxySection, "password"));
            proxyPassword = secret.decrypted().str();
            secret.wipe();
        }

        bool targetsFound = false;
        const ConnectionsList_t targets =
            ConnectionsList_t::ConfigTargets(document, "configuration", targetsFound);
        // Without a work the idle event would never be set and the wait
        // would last the whole countdown for nothing.
        if (targets.empty()) {
            YW_LOG_ERROR << "no connection targets in configuration [" << configPath << "]";
            return -1;
        }

        const param_map_t certificate = ReadSection(document, "certificate", found);
        if (found) {
            auto* config = ywCertMgmt::CertificateAgentConfig::instance();
            config->SetDeviceID(agentDeviceID);
            config->SetCertStore(ValueOf(certificate, "CertStore"));
            config->SetCertStoreType(ValueOf(certificate, "CertStoreType"));
            config->SetCertSubject(ValueOf(certificate, "CertSubject"));
            config->SetCertSerial(
                ywCore::ConvertNegativeSerial(ValueOf(certificate, "CertSerial")));
            config->SetCertThumbprint(ValueOf(certificate, "CertThumbprint"));
            config->SetCaCertStore(ValueOf(certificate, "CACertStore"));
            config->SetCaCertStoreType(ValueOf(certificate, "CACertStoreType"));
            config->SetCaCertSubject(ValueOf(certificate, "CACertSubject"));
            config->SetSecureStringCertSubject(ValueOf(certificate, "SecureStringCertSubject"));
            ywAsyncRpcCommon::ConfigUtility::InitSecureString(config->GetSecureStringCertSubject(),
                                                              config->GetCertStore(), "");
        }

        ywCore::CountdownTimer_t countdown(kNotifyWaitMs);
        // Declared before the pool, so that it outlives the pool's works.
        WorkTracker tracker;
        auto pool = std::make_unique<ywCore::ThreadpoolDynamic>(
            "NotifyAMSOnAgentUninstalled", 1, 32, ywCore::ProcessServices::kDefaultQueueSize,
            nullptr);
        pool->start();
        for (const ConnectionInfo_t& target : targets) {
            for (const utf_string& address : {target.host, target.IPAddress}) {
                tracker.Started();
                pool->submitwork(std::make_shared<ywCore::ThreadWorkFunc_t>(
                    address, [&tracker, agentDeviceID, address, target, proxyUsername,
                              proxyPassword](ywCore::event_handle_t) {
                        struct EndGuard {
                            WorkTracker& tracker;
                            ~EndGuard() { tracker.Ended(); }
                        } end{tracker};
                        NotifyOne(agentDeviceID, address, target, proxyUsername, proxyPassword);
                    }));
            }
        }

        DWORD waitCode = 0;
        for (;;) {
            const DWORD remaining = countdown.GetRemainingMs(100);
            waitCode = ywCore::WaitForSingleEvent(tracker.IdleEvent(), remaining);
            const DWORD sleep = std::min<DWORD>(countdown.GetRemainingMs(0) / 10, 100);
            const std::size_t waiting = pool->GetQueueSize();
            const std::size_t pending = tracker.Pending();
            const std::size_t running = pending > waiting ? pending - waiting : 0;
            YW_LOG_INFO << "NotifyAMSOnAgentUninstall, wait code [" << waitCode
                        << "], WaitingWorkCount [" << waiting << "], RunningWorksCount [" << running
                        << "], sleep [" << sleep << "]";
            if (pending == 0) break;
            if (sleep > 0) ywCore::WaitForSingleEvent(tracker.IdleEvent(), sleep);
        }

        const bool shutdown = pool->shutdown(countdown.GetRemainingMs(100));
        result = static_cast<HRESULT>(waitCode != 0 ? waitCode : (shutdown ? 0 : DWORD_ALL_BITS));
        YW_LOG_INFO << "wait code [" << result << "], elapsed [" << countdown.GetElapsedSeconds()
                    << "] sec(s)";
        pool.reset();
    } catch (...) {
        guard.HandleCurrentException("Provision.Client.Lib/NotifyAMSOnAgentUninstalled", 171);
        result = static_cast<HRESULT>(guard.GetErrorCode());
    }
    YW_LOG_INFO << "returns [" << result << "]";
    return result;
}

}  // namespace ProvisionClientLib
