// Reading of the agent configuration file into the agent state.
#include <boost/filesystem.hpp>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/logging/logsite.h"
#include "core/process/ResourceLimits.h"
#include "core/settings/globals.h"
#include "core/text/BoolText.h"
#include "core/text/serial.h"

using ywAsyncRpcCommon::param_map_t;
using ywAsyncRpcCommon::param_map_utility_T;

namespace {

// The keys of one section under the root; false when it holds none.
bool ReadSection(const ywAsyncRpcCommon::CMapXml& document, const utf_string& name,
                 param_map_t& map) {
    return ywAsyncRpcCommon::ConfigUtility::ReadSection(document, name, map) && !map.empty();
}

utf_string Text(const param_map_t& map, const utf_string& key) {
    const auto it = map.find(key);
    return it == map.end() ? utf_string() : it->second;
}

utf_string TextOr(const param_map_t& map, const utf_string& key, const utf_string& def) {
    const utf_string text = Text(map, key);
    return text.empty() ? def : text;
}

bool Flag(const param_map_t& map, const utf_string& key, bool def) {
    return ywCore::ParseBoolText(Text(map, key), def);
}

utf_string NoBlanks(utf_string text) {
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](unsigned char c) { return std::isspace(c) != 0; }),
               text.end());
    return text;
}

utf_string GlobalOrEmpty(const utf_string& name) {
    return ywCore::globals::instance()->GetPropertyValue(name).second;
}

}  // namespace

void TaskExecuter::ProcessConfigXml(ywAsyncRpcCommon::CMapXml& document) {
    const auto* version = document.FindChild("configuration.version");
    YW_LOG_INFO << "version [" << (version ? version->data() : utf_string()) << "], rc ["
                << (version ? 1 : 0) << "]";
    param_map_t map;
    if (ReadSection(document, "logging", map)) ywAsyncRpcCommon::ConfigUtility::ConfigLogging(map);
    if (ReadSection(document, "executer", map)) ProcessExecuterSection(map);

    if (ReadSection(document, "update_timer", map)) {
        std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
        m_updateFirstRetryTime = param_map_utility_T::GetValue<double>(map, "firstRetryTime", 60);
        m_updateMaxTimeout = param_map_utility_T::GetValue<double>(map, "maxTimeout", 1800);
        m_updateMultiplier = param_map_utility_T::GetValue<double>(map, "multiplier", 2);
    }
    if (ReadSection(document, "locations", map)) {
        std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
        // A folder that cannot be made is dropped: the default takes its place.
        const std::pair<const char*, boost::filesystem::path*> keys[] = {
            {"appdataDir", &m_appDataDirectory},
            {"pluginsDir", &m_pluginsDirectory},
            {"stagingDir", &m_stagingDirectory}};
        for (const auto& key : keys) {
            *key.second = EnsureDirectoryExists(Text(map, key.first));
            m_locations[key.first] = key.second->string();
        }
    }
    {
        Policies_t policies = ywAsyncRpcCommon::ConfigUtility::ConfigPolicies(document);
        std::lock_guard<std::recursive_mutex> lock(m_policyLock);
        m_policies.swap(policies);
    }
    if (ReadSection(document, "certificate", map)) ProcessCertificateSection(map);

    ywCertMgmt::clientcertificatecache::instance()->reinitialize();
    CheckCertificate(false);

    {
        // The targets' missing device IDs take the agent's own, which must
        // exist before they are read.
        DeviceID();
        bool found = false;
        // Only an agent that serves a server needs one to connect to.
        const bool provisioning = ExecutionMode() != ProvisionClientLib::kExecutionModeAgent;
        auto targets = ProvisionClientLib::ConnectionsList_t::ConfigTargets(
            document, "configuration", found, provisioning);
        if (found) {
            if (IsPostUpgradeAddressFilter()) targets.RemoveTeredoTargets();
            m_connectionController->SetConnectionTargets(targets);
        }
    }

    using ywAsyncRpcCommon::ConfigUtility;
    if (ReadSection(document, "scheduler", map))
        ConfigUtility::ConfigScheduler(map, m_scheduler, true);
    if (ReadSection(document, "ams_client_taskmanager", map)) {
        ConfigUtility::ConfigScheduler(map, m_schedulerAsync, true);
        ConfigUtility::ConfigCleanupInterval(map, m_asyncTaskManager);
    }
    if (ReadSection(document, "ams_client_queue", map)) {
        ConfigUtility::ConfigQueueProcessor(map, m_asyncProcessor, false);
    }
    if (ReadSection(document, "wp_server_taskmanager", map)) {
        ConfigUtility::ConfigScheduler(map, m_schedulerSync, true);
        ConfigUtility::ConfigCleanupInterval(map, m_syncTaskManager);
    }
    if (ReadSection(document, "wp_server_queue", map)) {
        ConfigUtility::ConfigQueueProcessor(map, m_syncProcessor, true);
    }
    ProcessWorkerProcessSections(document);
    if (ReadSection(document, "httpproxy", map)) {
        ywAsyncRpcCommon::ProxyInfo_t proxy =
            ywAsyncRpcCommon::ProxyInfo_t::LoadFromXmlParameters(map);
        std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
        m_proxyInfo = proxy;
    }
}

void TaskExecuter::ProcessExecuterSection(const param_map_t& map) {
    const utf_string signature = __PRETTY_FUNCTION__;
    const auto atomicLong = [&](const char* key, std::atomic<std::int64_t>& value) {
        param_map_utility_T::ProcessAtomic(map, key, value, signature);
    };
    const utf_string fileDeviceId = Text(map, "deviceID");
    YW_LOG_INFO << "deviceID [" << fileDeviceId << "]";
    {
        // A device ID given on the command line stays in force over the file.
        utf_string deviceId;
        {
            std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
            deviceId = m_deviceIdOverride.empty() ? fileDeviceId : m_deviceIdOverride;
        }
        SetDeviceID(deviceId);
    }
    atomicLong("ReconnectTimeout_ms", m_reconnectTimeout_ms);
    atomicLong("clientPoll_ms", m_clientPoll_ms);
    atomicLong("BandwidthIn_KBpS", m_bandwidthIn);
    atomicLong("BandwidthOut_KBpS", m_bandwidthOut);
    atomicLong("concurrentInstallerDelay_ms", m_concurrentInstallerDelay_ms);
    m_executionMode.store(ProvisionClientLib::ExecutionModeFromString(Text(map, "ExecutionMode")));
    const bool upgradeDefault = !IsInteractive();
    m_autoUpgrade.store(Flag(map, "AutoUpgrade", upgradeDefault) ? 1 : 0);
    m_supportsInstall.store(Flag(map, "SupportsInstall", upgradeDefault) ? 1 : 0);
    m_deferredErrors.SetScheduledTaskDelay_ms(param_map_utility_T::GetValue<std::int64_t>(
        map, "DeferCleanupTimeout_ms", m_deferredErrors.GetScheduledTaskDelay_ms()));
    m_connectionController->LoadConfiguration(map);
    m_enablePerformanceCounters.store(
        Flag(map, "enablePerformanceCounters", m_enablePerformanceCounters.load() != 0) ? 1 : 0);
    m_httpServer.store(Flag(map, "HttpServer", false) ? 1 : 0);
    atomicLong("HttpServerPort", m_configuredHttpServerPort);
    {
        std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
        const std::int64_t configured = m_configuredHttpServerPort.load();
        if (m_httpServerPort.load() == kDefaultHttpServerPort && configured != 0) {
            m_httpServerPort.store(configured);
        }
    }
    m_https.store(Text(map, "HttpServerProtocol") == "http" ? 0 : 1);
    atomicLong("ProvisionTimeout_ms", m_provisionTimeout_ms);
    {
        std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
        m_installerPath = Text(map, "InstallerPath");
        m_installPath = Text(map, "InstallPath");
        m_deferConnectionTimeout_s = param_map_utility_T::GetValue<double>(
            map, "DeferConnectionTimeout_s", m_deferConnectionTimeout_s);
        m_deferStartTimeout_s = param_map_utility_T::GetValue<double>(map, "DeferStartTimeout_s",
                                                                      m_deferStartTimeout_s);
        m_maintenancePeriod_s = param_map_utility_T::GetValue<double>(map, "MaintenancePeriod_s",
                                                                      m_maintenancePeriod_s);
        m_provisionId = Text(map, "ProvisionId");
    }
    atomicLong("MaxSendQueueLength", m_maxSendQueueLength);
    atomicLong("RestartMemoryUsage_mb", m_restartMemoryUsage_mb);

    ProvisionClientLib::OpenSSLSettings openssl;
    openssl.protocol = TextOr(map, "securityProtocolType", "tls12");
    openssl.cipherList = TextOr(map, "openSSLCipherList", "TLSv1.2+FIPS:kRSA+FIPS:!eNULL:!aNULL");
    YW_LOG_INFO << "SecureProtocolMethod [" << openssl.protocol << "], CipherList ["
                << openssl.cipherList << "]";
    auto* provisioning = ProvisionClientLib::ProvisionTaskExecuter::instance();
    {
        std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
        m_openSSLSettings = openssl;
    }
    provisioning->SetOpenSSLSettings(openssl);

    std::map<utf_string, utf_string> packaging;
    const std::pair<const char*, const char*> packagingKeys[] = {
        {"pkg_distro", "OSDISTRO"}, {"pkg_osversion", "OSVERSION"}, {"pkg_cpuarch", "AGENTCPU"}};
    for (const auto& entry : packagingKeys) {
        const utf_string value = TextOr(map, entry.first, GlobalOrEmpty(entry.second));
        YW_LOG_INFO << "packaging override [" << entry.first << "] = [" << value << "]";
        packaging[entry.first] = value;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
        m_packagingInfo = packaging;
    }
    provisioning->SetAgentDistroInfo(
        ywAsyncRpcCommon::param_map_t(packaging.begin(), packaging.end()));

    auto& provider = provisioning->GetProvider();
    provider.fips = Flag(map, "FipsMode", provider.fips);
    provider.settings_file = GetConfigName();
    provider.initialize();

    param_map_utility_T::ProcessAtomic(map, "processFilesMax", m_processFilesMax, signature);
    param_map_utility_T::ProcessAtomic(map, "processVMemLimit", m_processVMemLimit, signature);
    ywCore::ResourceLimits::SetFilesLimit(m_processFilesMax.load());
    ywCore::ResourceLimits::SetVMemLimit(m_processVMemLimit.load());
}

void TaskExecuter::ProcessCertificateSection(const param_map_t& map) {
    auto* certificates = ywCertMgmt::CertificateAgentConfig::instance();
    certificates->SetCertStore(Text(map, "CertStore"));
    certificates->SetCertStoreType(Text(map, "CertStoreType"));
    certificates->SetCertSubject(Text(map, "CertSubject"));
    certificates->SetCertSerial(NoBlanks(ywCore::ConvertNegativeSerial(Text(map, "CertSerial"))));
    certificates->SetCertThumbprint(NoBlanks(Text(map, "CertThumbprint")));
    certificates->SetCaCertStore(Text(map, "CACertStore"));
    certificates->SetCaCertStoreType(Text(map, "CACertStoreType"));
    certificates->SetCaCertSubject(Text(map, "CACertSubject"));
    certificates->SetSecureStringCertSubject(Text(map, "SecureStringCertSubject"));
    // No subject: no key has been set up yet (the first protected value
    // makes one), and the provider in use stays.
    if (certificates->GetSecureStringCertSubject().empty()) {
        YW_LOG_INFO << "no secure-string key is configured yet";
    } else {
        ywAsyncRpcCommon::ConfigUtility::InitSecureString(
            certificates->GetSecureStringCertSubject(), certificates->GetCertStore(), utf_string());
    }
    certificates->SetCertPassword(utf_string());
    const utf_string secret = Text(map, "SharedSecret");
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_sharedSecret =
        secret.empty() ? ywCore::securestring() : ywCore::securestring::FromBase64(secret);
}

void TaskExecuter::ProcessWorkerProcessSections(const ywAsyncRpcCommon::CMapXml& document) {
    param_map_t map;
    if (ReadSection(document, "worker_process_manager", map)) {
        const utf_string signature = __PRETTY_FUNCTION__;
        std::atomic<std::uint64_t> registerTimeout{
            m_workerProcessManager->GetWaitRegisterTimeout()};
        if (param_map_utility_T::ProcessAtomic(map, "agent_register_timeout", registerTimeout,
                                               signature)) {
            m_workerProcessManager->SetWaitRegisterTimeout(registerTimeout.load());
        }
        std::atomic<std::uint64_t> wakeup{30000};
        if (param_map_utility_T::ProcessAtomic(map, "loop_wakeup_timeout", wakeup, signature)) {
            const DWORD previous = m_workerProcessManager->SetDefaultWaitTimeout(wakeup.load());
            YW_LOG_VERBOSE << "timeout [" << wakeup.load()
                           << "], WorkerProcessManager::SetDefaultWaitTimeout() returns ["
                           << previous << "]";
        }
        const double idle =
            param_map_utility_T::GetValue<double>(map, "agent_idle_shutdown_timeout", -1);
        if (idle > 0) m_workerProcessManager->SetIdleShutdownTimeout(idle);
        m_workerProcessManager->SetDisabledPlugins(Text(map, "remotely_disabled_plugins"),
                                                   Text(map, "manually_disabled_plugins"));
    }
    if (ReadSection(document, "plugin_restart_timer", map)) {
        // No lock of ours while the manager takes its own: a controller the
        // manager makes under its lock asks for the plug-ins directory.
        PluginRestartTimer_t timer;
        timer.maxTimeout = param_map_utility_T::GetValue<double>(map, "maxTimeout", 1800);
        timer.multiplier = param_map_utility_T::GetValue<double>(map, "multiplier", 2);
        timer.firstRetryTime = param_map_utility_T::GetValue<double>(map, "firstRetryTime", 60);
        m_workerProcessManager->SetPluginRestartTimer(timer);
    }
}
