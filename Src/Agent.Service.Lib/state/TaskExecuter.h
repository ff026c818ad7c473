#pragma once
// The agent's central state: its settings from the configuration file, its
// identity, and the engines that move work and messages (schedulers, queue
// processors, task managers, connection controller, worker-process
// manager), which it brings up and down.
#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Agent.Service.Lib/connections/AgentTaskManagers.h"
#include "Agent.Service.Lib/connections/AsyncClientQueueProcessor.h"
#include "Agent.Service.Lib/connections/ConnectionController.h"
#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "Agent.Service.Lib/connections/SyncServerQueueProcessor.h"
#include "Agent.Service.Lib/plugins/IPluginHost.h"
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/routing/AgentState.h"
#include "Agent.Service.Lib/routing/AgentTaskHandlerTable.h"
#include "Agent.Service.Lib/routing/MessageRouter.h"
#include "Agent.Service.Lib/state/PendingCAUpdate.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/sessions/EasySessionMgr.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "CertMgtX509/SignAlg.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/install/UpdaterSession.h"
#include "Provision.Client.Lib/tls/OpenSSLSettings.h"
#include "Provision.Client.Lib/websocket/DeferredErrorClients.h"
#include "certmgmt/CertContext.h"
#include "certmgmt/CertificateContext.h"
#include "certmgmt/CertificateInfo.h"
#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/security/securestring.h"
#include "core/text/rjson.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/ResetEvents.h"

class ProvisionWork;

class TaskExecuter : public ywCore::singleton<TaskExecuter>,
                     public ywAsyncRpcCommon::ProcessConfigBase,
                     public IAgentState,
                     public IPluginHost,
                     public IConnectionHost {
public:
    using FilterSessionFunc_t = ywAsyncRpcCommon::TaskManager::FilterSessionFunc_t;
    using Policies_t = std::vector<utf_string>;

    static constexpr std::int64_t kDefaultHttpServerPort = 17790;

    ~TaskExecuter() override;

    // Lifecycle.
    void Start();
    DWORD Stop(DWORD timeoutMs);
    bool SetInteractive(bool interactive, DWORD startWaitMs);
    bool IsInteractive() const { return m_interactive.load() != 0; }
    void DisablePluginKilling() { m_doNotKillPlugins.store(1); }
    bool ProcessConfig() override;
    void ProcessConfigXml(ywAsyncRpcCommon::CMapXml& document) override;
    bool ReadConfigFile(ywAsyncRpcCommon::CMapXml& document);
    void SetAgentRunningMode(const FilterSessionFunc_t& filter);
    bool CreateWork(bool fullInit);
    virtual void CheckAsyncClient();
    void CreateAsyncClient();
    void StopAsyncClient();
    // The works of the layers above the state; defined with the service's
    // wiring (AgentWiring.cpp).
    void CreateHttpServerWork();
    void CreateUpgradeWork();
    void CreatePostRegistrationWork();
    // The periodic maintenance work on the agent's scheduler.
    void CreateMaintenanceWork();
    // Submits a provisioning work; while one is still running, that work is
    // returned instead, so that one provisioning at a time changes the
    // certificate store and the configuration file.
    std::shared_ptr<ProvisionWork> CreateProvisionWork(const FilterSessionFunc_t& filter,
                                                       bool recreateCertificate);
    // Tests only: the switch to the normal running mode that the works
    // CreateProvisionWork makes call after a success (empty: this state's).
    void SetProvisionRunningModeForTests(std::function<void(const FilterSessionFunc_t&)> mode);
    // Queues the deletion of working files an earlier run left in the
    // temporary folder; TempFilesCleanup deletes those of one folder.
    void InitialCleanup();
    void TempFilesCleanup(const utf_string& folder);
    // The UTC time taken when the agent state was made: working files last
    // written before its second belong to an earlier run.
    boost::posix_time::ptime GetProcessStartTime() const;
    void SetProcessStartTimeForTests(const boost::posix_time::ptime& start);
    // Finishes a pending upgrade of the agent before a configuration reading
    // and arms the connection-target address filter for that reading;
    // returns the status text, empty when no upgrade was pending.
    utf_string DoPostUpgrade();
    void KillPluginProcesses();
    void ResetConfig();
    void SetHttpServerPort(std::int64_t port);
    // Always 34: this platform has no policy store.
    DWORD ProcessPolicyRegistryImpl(bool fullReset);

    // Services to the rest of the agent.
    void SubmitWork(const ywCore::threadwork_ptr_t& work) override;
    void ScheduleCommand(const ywCore::threadwork_ptr_t& work, double delaySeconds) override;
    ywCore::event_handle_t GetShutdownEvent() override;
    ywCore::event_handle_t GetSchedulerShutdownEvent() { return GetShutdownEvent(); }
    // One exchange of the server at the local HTTP endpoint: to the
    // provisioning queue processor in provisioning mode, else to the
    // synchronous server queue processor.
    void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t& data,
                         const ywAsyncRpcCommon::RpcCallContext_ptr_t& context);
    static utf_string GetAgentVersion();
    utf_string AgentVersion() const override { return GetAgentVersion(); }
    static utf_string ExecutionModeDisplayName(std::int64_t mode);
    utf_string GetExecutionModeName() const { return ExecutionModeDisplayName(ExecutionMode()); }
    // The log form of the mode: the number, " = " and its text.
    static utf_string ExecutionModeText(std::int64_t mode);
    void ReportStarted();
    void ReportStopped();
    static void ForceFileLogging(bool force);

    // System event log entries under the source "Zorvik Agent". Static, so
    // that reporting constructs nothing (no thread exists before a fork).
    static void ReportInfoEvent(const utf_string& text);
    static void ReportWarningEvent(const utf_string& text);
    static void ReportErrorEvent(const utf_string& text);

    // Server connections, plug-in failure counts, the local ping answer and
    // the restart request.
    void OnAmsConnected(const utf_string& deviceId) override;
    void OnAmsDisconnected(const utf_string& deviceId) override;
    void LogAmsConnected(const utf_string& deviceId) const;
    void LogAmsDisconnected(const utf_string& deviceId) const;
    // Asks a newly connected ".ZUR" server to register the agent; other
    // peers are ignored.
    void CreateDgsTask(const utf_string& deviceId);
    void SendProcessFailureCount(const utf_string& pluginId, std::int64_t failureCount) override;
    void SendProcessFailureCounts() override;
    zv::rjson GetPingResponse() const;
    // The "ping" answer for these values, members in their fixed order.
    static zv::rjson BuildPingResponse(const utf_string& version, std::int64_t mode,
                                       const utf_string& deviceId);
    // Asks the discovery plug-in to restart the agent and waits for its
    // answer: 0, the plug-in's error code, or 0xFFFFFFFF when no valid
    // answer came. An empty event means the worker pool's shut-down event.
    DWORD RestartService(const utf_string& reason,
                         const ywCore::event_handle_t& shutdownEvent = ywCore::event_handle_t());

    // The agent certificate and the server certificates the agent trusts.
    // A trust-list entry; its value is always 0.
    class CertThumbprintData_t : public ywAsyncRpcCommon::TEasySessionData<long> {
    public:
        CertThumbprintData_t() : TEasySessionData<long>(0) {}
        const long& GetData() const override { return TEasySessionData<long>::GetData(); }
        long& GetData() override { return TEasySessionData<long>::GetData(); }
    };
    // Loads and validates the agent certificate; with `required` a
    // certificate that cannot be loaded throws (w32_exception 9), and the
    // agent then holds no certificate.
    bool CheckCertificate(bool required);
    ywCertMgmt::AutoCertContext_t GetAgentCertificate() const;
    bool ValidateAgentCertificate(const ywCertMgmt::AutoCertContext_t& certificate) const;
    // Without blanks; empty while no certificate is loaded.
    utf_string AgentCertificateThumbprint() const;
    ywCertMgmt::certificateinfo GetAgentCertificateInfo() const;
    // The exact pin that server certificates are compared with: the top of
    // the agent certificate's chain, without blanks; empty without a chain.
    utf_string CACertificateThumbprint() const override;
    // matchOnly false remembers the state and thumbprint; matchOnly true
    // stores the state only when the thumbprint equals the remembered one
    // without regard to case.
    bool MatchAmsCertificateThumbprint(std::int32_t state, const utf_string& thumbprint,
                                       bool matchOnly);
    std::pair<std::int32_t, utf_string> GetAmsCertificateThumbprint() const;
    // Thumbprints compare without blanks and without regard to case; a
    // lookup that finds an entry keeps it alive for another trust lifetime.
    bool IsThumbprintTrusted(const utf_string& thumbprint) const;
    void SetThumbprintTrusted(const utf_string& thumbprint);
    // Drops the entries not looked up for longer than the receive-queue
    // time-out of the synchronous server queue processor.
    void CleanupThumbprintTrusted();

    // Identity.
    static void SetDeviceID(utf_string deviceId);
    utf_string DeviceID() const override;
    // The command line's device ID; while set, every reading of the
    // configuration passes it instead of the file's "deviceID".
    void SetDeviceIdOverride(const utf_string& deviceId);
    utf_string ProvisionId() const;
    bool IsAmsSuffixDeviceId(const utf_string& deviceId) const override;
    bool IsAmsSuffix(const utf_string& suffix) const;
    bool IsAmsFilesSuffix(const utf_string& suffix) const;
    bool IsAnyAmsSuffix(const utf_string& suffix) const;

    // The secure-string certificate's place, for the alive block.
    ywAsyncRpcCommon::param_map_t GetSecureStringProperties() const;

    // Settings.
    std::int64_t ExecutionMode() const override { return m_executionMode.load(); }
    long ClientPoll_ms() const override { return static_cast<long>(m_clientPoll_ms.load()); }
    long ReconnectTimeout_ms() const override;
    long BandwidthIn_KBpS() const override { return static_cast<long>(m_bandwidthIn.load()); }
    long BandwidthOut_KBpS() const override { return static_cast<long>(m_bandwidthOut.load()); }
    long MaxSendQueueLength() const override;
    double DeferConnectionTimeout_s() const override;
    double DeferStartTimeout_s() const;
    double MaintenancePeriod_s() const;
    long ConcurrentInstallerDelay_ms() const;
    std::pair<bool, double> IsAgentUpdaterAllowed() const;
    ywCore::securestring GetSharedSecret() const;
    bool HasSharedSecret() const;
    ProvisionClientLib::OpenSSLSettings GetOpenSSLSettings() const;
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() const override;
    Policies_t GetPolicies() const;
    std::size_t PolicyCount() const;
    bool IsHttpServer() const override { return m_httpServer.load() != 0; }
    std::int64_t GetHttpServerPort() const { return m_httpServerPort.load(); }
    bool IsHttpsServer() const override { return m_https.load() != 0; }
    bool IsAutoUpgrade() const { return m_autoUpgrade.load() != 0; }
    bool SupportsInstall() const { return m_supportsInstall.load() != 0; }
    bool EnablePerformanceCounters() const { return m_enablePerformanceCounters.load() != 0; }
    std::int64_t ProvisionTimeout_ms() const { return m_provisionTimeout_ms.load(); }
    std::int64_t RestartMemoryUsage_mb() const { return m_restartMemoryUsage_mb.load(); }
    std::uint64_t ProcessFilesMax() const { return m_processFilesMax.load(); }
    utf_string InstallerPath() const;
    utf_string InstallPath() const;
    std::map<utf_string, utf_string> GetPackagingInfo() const;
    utf_string GetLocation(const utf_string& key) const;
    std::vector<double> GetUpdateTimer() const;
    bool IsStarted() const { return m_started.load() != 0; }
    bool IsPostUpgradeAddressFilter() const { return m_postUpgradeAddressFilter.load() != 0; }
    // Directories: configured in section "locations", else the defaults,
    // which are made on first use. Each getter returns a copy.
    // The path, or an empty path when the directory cannot be made.
    static boost::filesystem::path EnsureDirectoryExists(const boost::filesystem::path& path);
    boost::filesystem::path GetApplicationDataDirectory() const;
    boost::filesystem::path GetStagingDirectory() const;
    boost::filesystem::path GetPluginsDirectory() const override;
    // The packaging keys ("pkg_distro", "pkg_osversion", "pkg_cpuarch").
    std::map<utf_string, utf_string> GetAgentDistroInfo() const;
    // What describes the agent to the server: the host's provision facts
    // for the device ID with the packaging values over them.
    ywAsyncRpcCommon::CPropertyMap GetAgentProvisionInfo(
        ywAsyncRpcCommon::QueryIP_t queryIp) const override;
    // Adds the directories, the program path and the packaging values to a
    // plug-in's start properties; other keys stay.
    void AddPluginStartProperties(ywAsyncRpcCommon::CPropertyMap& properties) const override;
    // The pending CA update store: made by Start, dropped by Stop.
    PendingCAUpdate_ptr_t GetPendingCAUpdate();

    // Policies: merges into the agent configuration (read again at once)
    // and into a plug-in's configuration, and the policy-template list.
    // Every merge runs under the configuration-file lock.
    ywAsyncRpcCommon::PolicyReturn_t ProcessPolicy(
        const utf_string& policyFile, const ywAsyncRpcCommon::IConfigProtection& protection);
    ywAsyncRpcCommon::PolicyReturn_t ProcessPolicy(
        const ywAsyncRpcCommon::CMapXml& policy,
        const ywAsyncRpcCommon::IConfigProtection& protection) override;
    // A plug-in the supervision does not hold throws its w32_exception 22.
    ywAsyncRpcCommon::PolicyReturn_t ProcessWorkProcPolicy(const utf_string& policyFile,
                                                           const utf_string& pluginId);
    utf_string PluginConfigFilename(const utf_string& pluginId) const;
    // Writes the template list into section "AdminTemplate".
    ywAsyncRpcCommon::PolicyReturn_t SavePoliciesConfig(bool processConfig);
    void SetPolicyCount(std::size_t count);
    // Empty past the end.
    utf_string GetPolicy(std::size_t index) const;
    // Grows the list with empty names to reach the index.
    void SetPolicy(const utf_string& name, std::size_t index);

    // The secure-string key: a new key and certificate, every secret setting
    // re-encrypted under it. 0, or the code that stopped it with the
    // configuration file and the installed key as they were.
    DWORD InitSecureString(int keySize, ywCertMgmt::SignAlg_t signAlg);
    // Exports the new certificate and installs its key; fills the document
    // with the clear secrets read under the old key. 0 or the code that
    // stopped it (then nothing is exported and the old key stays installed).
    DWORD ApplySecureStringChanges(const ywCertMgmt::CertificateContext& context,
                                   const utf_string& password, ywAsyncRpcCommon::CMapXml& document);
    // Installs the key that the configuration names, after making one (with
    // every secret already stored enciphered under it) when none is named:
    // what must hold before a secret is enciphered for the configuration.
    // 0, or the code with `why` naming the cause; the secret must not be
    // stored then.
    DWORD PrepareSecureStringKey(utf_string& why);
    // A configuration that holds secrets but names no secure-string key
    // (they were stored before any key existed, so in clear) gets a key and
    // its secrets enciphered under it. A failure is logged; the agent goes on.
    void EncipherClearSecrets();
    // Beside the program: the upgrade marker and the template of version 1.6.
    static utf_string GetUpgradeFileName();
    static utf_string GetTemplate16PolicyName();
    // The folder the post-upgrade step cleans.
    static utf_string GetTempFolder();
    // Tests only: replaces the merge of the re-keyed secrets into an existing
    // configuration file (empty: the policy engine's).
    using SecureStringMerge_t = std::function<ywAsyncRpcCommon::PolicyReturn_t(
        const utf_string& configFile, const ywAsyncRpcCommon::CMapXml& policy)>;
    void SetSecureStringMergeForTests(SecureStringMerge_t merge);
    SyncServerQueueProcessor& GetSyncServerQueueProcessor() { return m_syncProcessor; }

    // Maintenance and self-upgrade.
    // One maintenance pass: trusted thumbprints, policy registry, memory
    // limit, client loops; an exception ends the pass.
    void MaintenanceImpl(const ywCore::event_handle_t& shutdownEvent);
    // Tests only: called with each maintenance step's name before the step
    // runs; what it throws ends the pass as a failing step would.
    void SetMaintenanceStepHookForTests(std::function<void(const utf_string&)> hook);
    // Pending CA updates: submits the work that applies the update; false
    // for an empty ID or without a store.
    bool StartCAUpdateWork(const utf_string& caDeviceId);
    // Starts the update whose CA certificate matches the failing server
    // certificate, if there is one; only searches and submits.
    void OnCertificateVerificationFailure(const ywCertMgmt::certificateinfo& certificate) override;
    // Tests only: replaces the store that Start made.
    void SetPendingCAUpdateForTests(PendingCAUpdate_ptr_t store);

    // Owned engines.
    WorkerProcessManager& GetWorkerProcessManager() { return *m_workerProcessManager; }
    ConnectionController_t& GetConnectionController() { return *m_connectionController; }
    ProvisionClientLib::DeferredErrorClients& GetDeferredErrorClients() override {
        return m_deferredErrors;
    }
    ywCore::CommandSchedulerDyn& GetScheduler() { return m_scheduler; }
    AsyncClientQueueProcessor& GetAsyncClientQueueProcessor() override { return m_asyncProcessor; }

    // Message routing's view of the agent.
    ywAsyncRpcCommon::TaskManager& GetSyncTaskManager() override { return m_syncTaskManager; }
    ywAsyncRpcCommon::TaskManager& GetAsyncTaskManager() override { return m_asyncTaskManager; }
    utf_string GetAmsDeviceId() override { return m_connectionController->GetAmsDeviceId(); }
    IPluginRegistry& GetPluginRegistry() override {
        return m_workerProcessManager->GetPluginRegistry();
    }
    ywCore::threadwork_ptr_t CreatePluginSendWork(const ywAsyncRpcCommon::AgentMessage_t& message,
                                                  const MessageRoutingInfo_t& route,
                                                  bool sendFailureResponse, bool ignoreNotConnected,
                                                  const WorkerProcessProxy_t& proxy) override;
    ywAsyncRpcCommon::IMessageResponseQueue& GetResponseQueue() override {
        return *m_responseQueue;
    }
    // Shared, for waiters that keep an entry registered as long as they live.
    ywAsyncRpcCommon::IMessageResponseQueue_ptr_t GetResponseQueuePtr() { return m_responseQueue; }
    // The table of the agent's own message handlers; the service hands it
    // over before Start, and the state has none before.
    void SetTaskHandlers(AgentTaskHandlerTable_t handlers);
    IAgentTaskHandler_ptr_t FindTaskHandler(const utf_string& messageType) override;
    CMessageRouter& GetMessageRouter() override { return m_router; }
    ywCore::threadwork_ptr_t RouteMessage(ywAsyncRpcCommon::AgentMessage_t& message,
                                          bool sendFailureResponse, bool notifyWpc) override {
        return m_router.SubmitWork(message, sendFailureResponse, notifyWpc);
    }

    // Plug-in supervision's view of the agent beyond the members above: the
    // server addresses of the connection pool, and the plug-in endpoints of
    // the agent's RPC service (the service object serves them).
    utf_string GetServerAddressPool() override;
    void AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override;
    bool RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override;
    utf_string GetLrpcEndpoint() override;
    // The server connections' view: this state as message routing sees it.
    IAgentState& GetAgentState() override;

protected:
    TaskExecuter();
    friend class ywCore::singleton<TaskExecuter>;

private:
    void ProcessExecuterSection(const ywAsyncRpcCommon::param_map_t& map);
    void ProcessCertificateSection(const ywAsyncRpcCommon::param_map_t& map);
    void ProcessWorkerProcessSections(const ywAsyncRpcCommon::CMapXml& document);

    // Engines, in the order they are made.
    ywCore::CommandSchedulerDyn m_scheduler;
    ywCore::CommandSchedulerDyn m_schedulerSync;
    ywCore::CommandSchedulerDyn m_schedulerAsync;
    SyncServerQueueProcessor m_syncProcessor;
    SyncTaskManager m_syncTaskManager;
    AsyncClientQueueProcessor m_asyncProcessor;
    AsyncTaskManager m_asyncTaskManager;
    ProvisionClientLib::DeferredErrorClients m_deferredErrors;
    std::shared_ptr<ywAsyncRpcCommon::MessageResponseQueue> m_responseQueue;
    CMessageRouter m_router{*this};
    std::mutex m_taskHandlersLock;
    AgentTaskHandlerTable_t m_taskHandlers;
    std::atomic<std::int64_t> m_started{0};
    // Read and written only through std::atomic_load/std::atomic_store.
    PendingCAUpdate_ptr_t m_pendingCAUpdate;
    std::recursive_mutex m_lifecycleLock;
    // Takes its own lock; the rate limit is state of its own, not a setting.
    mutable ProvisionClientLib::UpdaterSession m_updaterSession;
    std::shared_ptr<ConnectionController_t> m_connectionController;
    std::shared_ptr<WorkerProcessManager> m_workerProcessManager;

    // Settings lock: texts, reals and structured settings.
    mutable std::recursive_mutex m_settingsLock;
    utf_string m_installerPath;
    utf_string m_installPath;
    double m_deferConnectionTimeout_s = 360.0;
    double m_deferStartTimeout_s = 65.0;
    double m_maintenancePeriod_s = 900.0;
    ywCore::securestring m_sharedSecret;
    std::map<utf_string, utf_string> m_packagingInfo;
    ProvisionClientLib::OpenSSLSettings m_openSSLSettings;
    utf_string m_provisionId;
    utf_string m_deviceIdOverride;

    std::atomic<std::int64_t> m_reconnectTimeout_ms{5000};
    std::atomic<std::int64_t> m_clientPoll_ms{60000};
    std::atomic<std::int64_t> m_bandwidthIn{0};
    std::atomic<std::int64_t> m_bandwidthOut{0};
    std::atomic<std::int64_t> m_maxSendQueueLength{256};
    std::atomic<std::int64_t> m_executionMode{0};
    std::atomic<std::int64_t> m_postUpgradeAddressFilter{0};
    std::atomic<std::int64_t> m_provisionTimeout_ms{600000};
    std::atomic<std::int64_t> m_restartMemoryUsage_mb{100};
    std::atomic<std::int64_t> m_concurrentInstallerDelay_ms{600000};
    std::atomic<std::uint64_t> m_processFilesMax{10000};
    std::atomic<std::uint64_t> m_processVMemLimit{2147483648ULL};
    std::atomic<std::int64_t> m_enablePerformanceCounters{1};
    std::atomic<std::int64_t> m_httpServer{0};
    std::atomic<std::int64_t> m_httpServerPort{kDefaultHttpServerPort};
    std::atomic<std::int64_t> m_configuredHttpServerPort{kDefaultHttpServerPort};
    std::atomic<std::int64_t> m_https{0};
    std::atomic<std::int64_t> m_interactive{0};
    std::atomic<std::int64_t> m_autoUpgrade{0};
    std::atomic<std::int64_t> m_supportsInstall{0};
    std::atomic<DWORD> m_startWaitMs{30000};

    // Locations lock: directories, update back-off, proxy, port override.
    mutable std::recursive_mutex m_locationsLock;
    double m_updateMaxTimeout = 1800.0;
    double m_updateMultiplier = 2.0;
    double m_updateFirstRetryTime = 60.0;
    ywAsyncRpcCommon::ProxyInfo_t m_proxyInfo;
    std::map<utf_string, utf_string> m_locations;
    // Empty while the default applies; filled by the getters on first use.
    mutable boost::filesystem::path m_appDataDirectory;
    mutable boost::filesystem::path m_stagingDirectory;
    mutable boost::filesystem::path m_pluginsDirectory;

    mutable std::recursive_mutex m_policyLock;
    Policies_t m_policies;

    // What a re-keying changed, to be undone when it cannot finish.
    struct SecureStringRekey_t {
        utf_string store;
        utf_string oldSubject;
        utf_string newSubject;
    };
    DWORD ApplySecureStringChangesImpl(const ywCertMgmt::CertificateContext& context,
                                       const utf_string& password,
                                       ywAsyncRpcCommon::CMapXml& document,
                                       SecureStringRekey_t& rekey);
    // InitSecureString with the defaults, reading the stored secrets as the
    // plain Base64 they are without a key.
    DWORD MakeFirstSecureStringKey();
    void UndoSecureStringRekey(const SecureStringRekey_t& rekey, const utf_string& password);
    SecureStringMerge_t m_secureStringMerge;

    // The agent certificate (information under the settings lock), the
    // remembered server certificate and the trust list.
    std::atomic<std::int64_t> m_agentCertificateLoaded{0};
    ywCertMgmt::certificateinfo m_agentCertificateInfo;
    utf_string m_amsCertificateThumbprint;
    std::atomic<std::int64_t> m_amsCertificateState{0};
    mutable ywAsyncRpcCommon::EasySessionMgrBase m_trustedThumbprints;

    std::recursive_mutex m_configFileLock;
    std::atomic<std::int64_t> m_doNotKillPlugins{0};
    // Under the settings lock.
    boost::posix_time::ptime m_processStartTime;

    // Maintenance and self-upgrade.
    DWORD ProcessPolicyRegistryFullReset() { return ProcessPolicyRegistryImpl(true); }
    std::mutex m_maintenanceHookLock;
    std::function<void(const utf_string&)> m_maintenanceStepHook;

    // The last provisioning work made, and the tests' running-mode switch.
    std::mutex m_provisionLock;
    std::shared_ptr<ProvisionWork> m_provisionWork;
    std::function<void(const FilterSessionFunc_t&)> m_provisionRunningMode;
};
