#include "Agent.Plugin.Client/TaskExecuter.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <sstream>
#include <utility>

#include "Agent.Plugin.Client/Plugin2AgentSendWork.h"
#include "Agent.Plugin.Client/SyncClientQueueProcessor.h"
#include "Agent.Plugin.Client/SyncRpcClientWork.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "AsyncRpcCommon/config/SecureStringCertificate.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/security/credential.h"
#include "core/text/version.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"

namespace ZorvikAgentPluginClientImpl {

namespace {

// Policies reach the logging section of a plug-in only.
class ConfigProtection_t : public ywAsyncRpcCommon::IConfigProtection {
public:
    ConfigSectionProtection_t GetSectionProtection(const utf_string& section) const override {
        return boost::algorithm::iequals(section, "logging") ? Merge : Protect;
    }
    ConfigSectionProtection_t GetNodeProtection(const utf_string& /*section*/,
                                                const utf_string& /*node*/) const override {
        return Merge;
    }
};

constexpr const char* kRoot = "configuration";

utf_string Hex(DWORD value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

}  // namespace

TaskExecuter::TaskExecuter()
    : m_scheduler("TE", kMinThreads, kMaxThreads, kQueueBound),
      m_taskManagerScheduler("TM", kMinThreads, kMaxThreads, kQueueBound),
      m_taskManager(SyncClientQueueProcessor::instance(), &m_taskManagerScheduler),
      m_responseQueue(std::make_shared<ywAsyncRpcCommon::MessageResponseQueue>()),
      m_counters(zvIPC::DefaultCounterNames()) {
    m_provider.fips = false;
}

TaskExecuter::~TaskExecuter() = default;

void TaskExecuter::ResetForTests() {
    if (exists()) instance()->Stop(5000);
    destroy();
    SyncClientQueueProcessor::ResetForTests();
}

void TaskExecuter::Start() {
    YW_LOG_INFO << "called";
    m_provider.settings_file = GetConfigName();
    LoadConfig();
    // Set up in the mode the arguments and the configuration chose, also
    // without an "executer" section: a FIPS start that cannot work fails
    // here, not at the first use of a digest.
    m_provider.initialize();
    m_scheduler.Start();
    m_taskManager.Start(ywAsyncRpcCommon::TaskManager::ssAll);
}

void TaskExecuter::SetupEndpoint(const utf_string& endpoint, const utf_string& clientId,
                                 const utf_string& ipcProtocol,
                                 MessageCallbackFunc_t messageCallback,
                                 MessageCallbackFunc_t failedMessageCallback) {
    m_endpoint = endpoint;
    m_clientId = clientId;
    m_ipcProtocol = ipcProtocol;
    m_messageCallback = std::move(messageCallback);
    m_failedMessageCallback = std::move(failedMessageCallback);
    YW_LOG_VERBOSE << "ep [" << m_endpoint << "], client ID [" << m_clientId << "], Ipc protocol ["
                   << m_ipcProtocol << "]";
    OpenAlive();
    CreateSyncClient();
}

void TaskExecuter::OpenAlive() {
    const utf_string name = GetMutexName();
    auto alive = std::make_shared<ywAsyncRpcCommon::AliveMutex>();
    alive->Open(name, true);
    m_alive = alive;
    const ywAsyncRpcCommon::param_map_t params = alive->GetParams();
    YW_LOG_INFO << "data size [" << params.size() << "]";
    if (!params.empty()) {
        const auto value = [&](const char* key) {
            const auto it = params.find(key);
            return it == params.end() ? utf_string() : it->second;
        };
        const utf_string path = value("SecureStringCertPath");
        if (path.empty()) {
            YW_LOG_INFO << "the agent has no secure-string key yet";
        } else if (!ywAsyncRpcCommon::HasCertificateServices()) {
            // A plug-in program has no RSA provider of its own: its secure
            // strings stay with the provider it started with.
            YW_LOG_INFO << "the agent's secure-string key [" << path
                        << "] is not taken: this program has no certificate services";
        } else {
            ywAsyncRpcCommon::ConfigUtility::SetSecureString(path,
                                                             value("SecureStringCertPassword"));
        }
    }
}

utf_string TaskExecuter::GetMutexName() const {
    const utf_string name = "Global" + m_endpoint;
    YW_LOG_INFO << "mutex name [" << name << "]";
    return name;
}

void TaskExecuter::CreateSyncClient() {
    m_serverId = "ncalrpc:" + m_endpoint;
    YW_LOG_VERBOSE << "ep [" << m_endpoint << "], client ID [" << m_clientId << "], server ID ["
                   << m_serverId << "], Ipc protocol [" << m_ipcProtocol << "]";
    auto credential = std::make_unique<ywCore::credential>("", "", "");
    auto work = std::make_shared<SyncRpcClientWork>(m_endpoint, std::move(credential));
    work->Setup(m_clientId, m_serverId, m_ipcProtocol);
    m_scheduler.GetThreadpool().submitwork(ywCore::threadwork_ptr_t(work));
}

void TaskExecuter::SetupFipsPaths(ywCore::CommandLineArgs& args) {
    const utf_string modules = args.GetString("fipsmodulepath");
    const utf_string cnf = args.GetString("fipscnf");
    if (!modules.empty() && !cnf.empty()) {
        YW_LOG_INFO << "Fips paths set; ModulesDirPath [" << modules << "], CnfFilePath [" << cnf
                    << "]; fips is enabled";
        m_provider.modules_path = modules;
        m_provider.cnf_path = cnf;
        m_provider.fips = true;
    } else {
        // The agent passes them only when it runs in FIPS mode itself.
        YW_LOG_INFO << "Fips paths not set, fips is disabled";
        m_provider.fips = false;
    }
}

void TaskExecuter::ProcessConfigXml(ywAsyncRpcCommon::CMapXml& document) {
    using ywAsyncRpcCommon::ConfigUtility;
    YW_LOG_INFO << "called";
    const auto* version = document.FindChild(utf_string(kRoot) + ".version");
    YW_LOG_INFO << "version [" << (version ? version->data() : utf_string()) << "], rc ["
                << (version ? 1 : 0) << "]";
    ywAsyncRpcCommon::param_map_t map;
    if (ConfigUtility::ReadSection(document, "logging", map)) ConfigUtility::ConfigLogging(map);
    if (ConfigUtility::ReadSection(document, "executer", map)) ProcessExecuterSection(map);
    if (ConfigUtility::ReadSection(document, "scheduler", map)) {
        ConfigUtility::ConfigScheduler(map, m_scheduler, true);
    }
    if (ConfigUtility::ReadSection(document, "taskmanager", map)) {
        ConfigUtility::ConfigScheduler(map, m_taskManagerScheduler, true);
        ConfigUtility::ConfigCleanupInterval(map, m_taskManager);
    }
    if (ConfigUtility::ReadSection(document, "client_queue", map)) {
        ConfigUtility::ConfigQueueProcessor(map, *SyncClientQueueProcessor::instance(), false);
    }
    if (m_configCallback) {
        YW_LOG_VERBOSE << "calling config XML callback";
        m_configCallback(document, kRoot);
    } else {
        YW_LOG_VERBOSE << "config XML callback was not provided";
    }
}

void TaskExecuter::ProcessExecuterSection(const ywAsyncRpcCommon::param_map_t& map) {
    using ywAsyncRpcCommon::param_map_utility_T;
    const utf_string signature = __PRETTY_FUNCTION__;
    param_map_utility_T::ProcessAtomic(map, "clientShortPoll_ms", m_clientShortPoll_ms, signature);
    param_map_utility_T::ProcessAtomic(map, "clientPoll_ms", m_clientPoll_ms, signature);
    const auto it = map.find("FipsMode");
    if (it != map.end() && !it->second.empty()) {
        const utf_string text = boost::algorithm::to_lower_copy(it->second);
        const bool before = m_provider.fips;
        if (text == "true" || text == "yes" || text == "1") {
            m_provider.fips = true;
        } else if (text == "false" || text == "no" || text == "0") {
            m_provider.fips = false;
        }
        // The arguments' line said otherwise: this one is what holds.
        if (m_provider.fips != before) {
            YW_LOG_INFO << "FipsMode [" << it->second << "] of [" << GetConfigName()
                        << "]: fips is " << (m_provider.fips ? "enabled" : "disabled");
        }
    }
    m_provider.initialize();
}

void TaskExecuter::SetupProcessConfigXmlCallback(ProcessConfigXmlCallbackFunc_t callback) {
    YW_LOG_VERBOSE << "called";
    m_configCallback = std::move(callback);
}

void TaskExecuter::SetupRegistrationInfo(const ywAsyncRpcCommon::CPropertyMap& properties) {
    YW_LOG_INFO << "regInfo: "
                << ywAsyncRpcCommon::PrintPropertyMap(
                       properties, "", " ", ywAsyncRpcCommon::SecretPropertyFilter(properties),
                       properties.size());
    std::lock_guard<std::recursive_mutex> lock(m_registrationLock);
    m_registration = properties;
    m_counterCategory =
        "Zorvik: Plugin Message Counters (" + GetRegistrationValue("_pluginId") + ")";
    YW_LOG_INFO << "plugin Performance Counter category=[" << m_counterCategory << "]";
    for (const auto& counter : zvIPC::DefaultCounterNames()) {
        m_counters.SetValue(m_counterCategory, counter, 0);
    }
    m_countersOn.exchange(1);
}

ywAsyncRpcCommon::CPropertyMap TaskExecuter::GetRegistrationInfo() {
    std::lock_guard<std::recursive_mutex> lock(m_registrationLock);
    return m_registration;
}

utf_string TaskExecuter::GetRegistrationValue(const utf_string& key) {
    std::lock_guard<std::recursive_mutex> lock(m_registrationLock);
    return m_registration.GetValue(key);
}

bool TaskExecuter::HasRegistrationValue(const utf_string& key) {
    std::lock_guard<std::recursive_mutex> lock(m_registrationLock);
    return m_registration.Has(key);
}

utf_string TaskExecuter::GetCounterCategory() {
    std::lock_guard<std::recursive_mutex> lock(m_registrationLock);
    return m_counterCategory;
}

std::int64_t TaskExecuter::GetClientShortPoll_ms() const {
    const std::int64_t value = m_clientShortPoll_ms.load();
    return value < 0 ? -value : value;
}

std::int64_t TaskExecuter::GetClientPoll_ms() const {
    const std::int64_t value = m_clientPoll_ms.load();
    return value < 0 ? -value : value;
}

void TaskExecuter::InitializeCrypto() {
    m_provider.initialize();
}

utf_string TaskExecuter::GetPluginVersion() const {
    std::uint64_t packed = 0;
    ywCore::InitBuildVersion(packed);
    std::uint64_t found = 0;
    if (!ywCore::QueryFileVersion(found, zv::directories::GetProgramPath())) return "0.0.0.0";
    return ywCore::PackedVersionText(packed);
}

ywAsyncRpcCommon::PolicyReturn_t TaskExecuter::ProcessPolicy(const utf_string& policyFile,
                                                             bool apply) {
    YW_LOG_INFO << "file name [" << policyFile << "], apply flag [" << apply << "]";
    return ApplyPolicy(GetConfigName(), policyFile, apply, ConfigProtection_t(),
                       ywAsyncRpcCommon::IProcessConfig::Overwrite);
}

DWORD TaskExecuter::Wait(DWORD timeoutMs) {
    DWORD result = kNotConnected;
    DWORD extended = 0;
    if (m_alive) {
        ywCore::event_handle_t handles[2] = {m_alive->GetHandle(), m_shutdown.GetHandle()};
        const auto rc = m_alive->WaitAny(2, handles, timeoutMs, kAlivePollMs);
        result = rc.first;
        extended = rc.second;
    }
    YW_LOG_INFO << "returns with error code [0x" << Hex(result) << "], extented error code [0x"
                << Hex(extended) << "]";
    return result;
}

DWORD TaskExecuter::StopWaiting() {
    YW_LOG_INFO << "signaling shutdown event";
    m_shutdown.set();
    return 0;
}

bool TaskExecuter::SleepWait(const boost::posix_time::time_duration& timeout, bool throwOnStop) {
    YW_LOG_INFO << "timeout [" << boost::posix_time::to_simple_string(timeout) << "], throwOnStop ["
                << throwOnStop << "]";
    const auto ms = static_cast<DWORD>(timeout.total_microseconds() / 1000);
    // An empty event, or one whose pool is gone (only this copy left),
    // fails the wait: the sleep counts as interrupted.
    const DWORD code = ywCore::WaitForSingleEvent(m_scheduler.GetThreadpool().GetShutdownEvent(),
                                                  ms == 0xFFFFFFFF ? INFINITE : ms);
    const bool slept = code == WAIT_TIMEOUT || code == 110;
    const DWORD shown = slept ? WAIT_TIMEOUT : code;
    if (!slept && throwOnStop) {
        YW_LOG_WARN << "wait code [" << shown << "], throwing...";
        throw w32_exception(
            "bool ZorvikAgentPluginClientImpl::TaskExecuter::SleepWait(const "
            "boost::posix_time::time_duration&, bool)",
            1);
    }
    YW_LOG_INFO << "wait code [" << shown << "], returns [" << slept << "]";
    return slept;
}

DWORD TaskExecuter::Stop(DWORD timeoutMs) {
    YW_LOG_INFO << "initiated, timeout [" << timeoutMs << "]";
    const ywCore::BestResStopwatch watch(true);
    m_scheduler.Shutdown(timeoutMs);
    m_taskManager.Stop(timeoutMs, ywAsyncRpcCommon::TaskManager::ssAll);
    m_shutdown.set();
    YW_LOG_INFO << "completed in [" << watch.GetElapsedSeconds() << "] seconds";
    return 0;
}

std::size_t TaskExecuter::CompleteMessage(ywAsyncRpcCommon::AgentMessage_t& message,
                                          std::size_t maxPending,
                                          const SendMessageCallbackFunc_t& callback) {
    const utf_string deviceId = m_serverId;
    ywAsyncRpcCommon::QueueProcessor* const processor = m_taskManager.GetQueueProcessor();
    const std::size_t count = processor->GetSendQueueSize(deviceId);
    if (zv::uuid::IsNilText(message.GetMessageId())) {
        message.SetMessageId(zv::uuid::ToText(zv::uuid::Generate()));
    }
    message.SetCreationTime(
        ywAsyncRpcCommon::ToMessageTimeText(ywAsyncRpcCommon::UtcNowWholeSeconds()));
    message.SetSourceEndpointId(GetRegistrationValue("_agent_deviceID"));
    if (message.GetTimeout().empty()) message.SetTimeout("300");
    if (callback) callback(message);
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], connected status ["
                   << (processor->IsClientConnected(deviceId) ? 1 : 0) << "], MessageId ["
                   << message.GetMessageId() << "], message count [" << count << "], max pending ["
                   << maxPending << "]";
    return count;
}

SendMessageResult_t TaskExecuter::QueueSendWork(std::shared_ptr<Plugin2AgentSendWork> work,
                                                const utf_string& messageId, std::size_t count) {
    SendMessageResult_t result;
    result.queued = true;
    result.count = count + 1;
    result.work = std::move(work);
    // The pool's answer is not looked at: a stopped pool simply never runs
    // the work.
    try {
        m_scheduler.GetThreadpool().submitwork(ywCore::threadwork_ptr_t(result.work));
    } catch (const std::exception& e) {
        YW_LOG_WARN << "MessageId [" << messageId << "], not queued: " << e.what();
    }
    if (AreCountersOn()) {
        m_counters.Increment(GetCounterCategory(), zvIPC::CounterNameMessagesSent(), 1);
    }
    return result;
}

SendMessageResult_t TaskExecuter::SendMessage(ywAsyncRpcCommon::AgentMessage_t& message,
                                              std::size_t maxPending,
                                              const SendMessageCallbackFunc_t& callback) {
    const std::size_t count = CompleteMessage(message, maxPending, callback);
    auto sendCallback = std::make_shared<Plugin2AgentSendWorkCallback>(&m_taskManager, m_serverId);
    return QueueSendWork(std::make_shared<Plugin2AgentSendWork>(sendCallback, message),
                         message.GetMessageId(), count);
}

SendMessageResult_t TaskExecuter::SendMessage(ywAsyncRpcCommon::AgentMessage_t&& message,
                                              std::size_t maxPending,
                                              const SendMessageCallbackFunc_t& callback) {
    const std::size_t count = CompleteMessage(message, maxPending, callback);
    const utf_string messageId = message.GetMessageId();
    auto sendCallback = std::make_shared<Plugin2AgentSendWorkCallback>(&m_taskManager, m_serverId);
    return QueueSendWork(std::make_shared<Plugin2AgentSendWork>(sendCallback, std::move(message)),
                         messageId, count);
}

bool TaskExecuter::WaitWork(const SendMessageResult_t& result, DWORD timeoutMs) {
    if (!result.queued || !result.work) {
        YW_LOG_VERBOSE << "status [0], timeout [" << timeoutMs << "] ms";
        return false;
    }
    YW_LOG_VERBOSE << "status [1], timeout [" << timeoutMs << "] ms";
    // The send work's own completion event: the pool's per-run event would
    // be set by the first of its several runs.
    const ywCore::event_handle_t completion = result.work->GetDeferredCompletionEvent();
    DWORD code = WAIT_FAILED;
    try {
        const ywCore::event_handle_t handles[2] = {completion, result.work->GetShutdownEvent()};
        code = ywCore::WaitForMultipleEvents(2, handles, false, timeoutMs);
    } catch (const std::exception& e) {
        // A work that no pool holds any more has only its own event.
        YW_LOG_VERBOSE << "no pool: " << e.what();
        code = ywCore::WaitForSingleEvent(completion, timeoutMs);
    }
    if (code == 0) {
        YW_LOG_VERBOSE << "completed with wait code [" << code << "]";
        return true;
    }
    if (ywCore::WaitForSingleEvent(completion, 0) == 0) {
        YW_LOG_VERBOSE << "completed with wait code [" << code << "]";
        return true;
    }
    YW_LOG_WARN << "failed with wait code [" << code << "]";
    return false;
}

bool TaskExecuter::PostToResponseQueue(const ywAsyncRpcCommon::AgentMessage_t& message) {
    if (!message.IsResponse()) return true;
    const auto posted = m_responseQueue->PostResponse(message.GetResponseTo(), message);
    if (!posted.found) return true;
    return posted.process != ywAsyncRpcCommon::kResponseConsumed;
}

bool TaskExecuter::DeliverMessage(const ywAsyncRpcCommon::AgentMessage_t& message) {
    bool delivered = PostToResponseQueue(message);
    if (delivered) {
        if (m_messageCallback) {
            m_messageCallback(message);
        } else {
            delivered = false;
        }
    }
    if (AreCountersOn()) {
        m_counters.Increment(GetCounterCategory(), zvIPC::CounterNameMessagesReceived(), 1);
    }
    return delivered;
}

bool TaskExecuter::DeliverFailedMessage(const ywAsyncRpcCommon::AgentMessage_t& message) {
    bool delivered = PostToResponseQueue(message);
    if (delivered) {
        if (m_failedMessageCallback) {
            m_failedMessageCallback(message);
        } else {
            delivered = false;
        }
    }
    if (AreCountersOn()) {
        m_counters.Increment(GetCounterCategory(), zvIPC::CounterNameMessagesReceivedFailed(), 1);
    }
    return delivered;
}

}  // namespace ZorvikAgentPluginClientImpl
