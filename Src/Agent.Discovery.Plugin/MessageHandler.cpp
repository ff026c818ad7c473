#include "Agent.Discovery.Plugin/MessageHandler.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <string>
#include <utility>

#include "Agent.Discovery.Plugin/Limits.h"
#include "Agent.Plugin.Client/Plugin2AgentSendWork.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "Agent.PluginManager.lib/deployment/PluginDeploymentEngine.h"
#include "Provision.Client.Lib/base/AgentDistro.h"
#include "core/logging/logsite.h"
#include "core/text/JsonMembers.h"
#include "core/threading/Stopwatch.h"

namespace {

using ywAsyncRpcCommon::param_map_t;

using ywPluginManager::IAgentPluginManager;

constexpr char kPluginsDirectoryKey[] = "_dir_plugins";
constexpr char kStagingDirectoryKey[] = "_dir_staging";
constexpr const char* kPackagingKeys[] = {"pkg_distro", "pkg_osversion", "pkg_cpuarch"};
// The agent knows the discovery plug-in by this id.
constexpr char kDiscoveryPluginId[] = "Discovery";

// This plug-in's id as the agent registered it.
utf_string OwnPluginId() {
    const utf_string id =
        ZorvikAgentPluginClientImpl::TaskExecuter::instance()->GetRegistrationValue("_pluginId");
    return id.empty() ? utf_string(kDiscoveryPluginId) : id;
}

constexpr DWORD kTooLarge = 27;

// Half the agent's wait for the process (the shut-down data's "timeout" in
// milliseconds), at most the handler's own bound.
DWORD StopAnswerWaitMs(const utf_string& data) {
    DWORD wait = MessageHandler::kStopAnswerWaitMs;
    try {
        const zv::rjson root = zv::rjson::parse(data);
        if (root.is_object() && root.has("timeout")) {
            wait = std::min<DWORD>(wait, std::stoull(root.at("timeout").to_string()) / 2);
        }
    } catch (const std::exception& e) {
        YW_LOG_VERBOSE << "no wait in the shut-down data: " << e.what();
    }
    return wait;
}

utf_string CurrentDirectory() {
    boost::system::error_code ec;
    return boost::filesystem::current_path(ec).string();
}

}  // namespace

template <class Handler>
void MessageHandler::Register(const utf_string& type, Handler handler) {
    m_registry.emplace(type, handler_t(std::move(handler)));
}

MessageHandler::MessageHandler(zv::agent::Plugin& plugin, IAgentPluginManager& manager,
                               ywCore::event_handle_t shutdownEvent)
    : PluginManagerEventListener(plugin, manager, std::move(shutdownEvent)),
      m_longRequests(zvDiscovery::kMaxConcurrentLongRequests) {
    YW_LOG_VERBOSE << "current dir [" << CurrentDirectory() << "]";
    // A package request that is answered from here is handled as far as the
    // plug-in API is concerned, so that it never gets a second answer.
    const auto packageRequest = [this](IAgentPluginManager::result_t (IAgentPluginManager::*method)(
                                    ywPluginManager::MessageTransaction&)) {
        return [this, method](zv::agent::MessagePtr message) {
            bool replied = false;
            const bool handled = HandlePluginManagerMessage(message, method, true, true, replied);
            return handled || replied;
        };
    };
    const auto installRequest = [this](pm_method_t method) {
        return [this, method](zv::agent::MessagePtr message) {
            return HandleInstallRequest(message, method);
        };
    };

    Register("infraRegisterPlugin", [this](zv::agent::MessagePtr m) { return Initialize(m); });
    Register("infraPing", [this](zv::agent::MessagePtr m) { return HandlePing(m); });
    Register("SetLogLevel", [this](zv::agent::MessagePtr m) { return OnSetLogLevelMessage(m); });
    Register("infraShutdownPlugin",
             [this](zv::agent::MessagePtr m) { return OnShutdownPluginMessage(m); });
    Register("PluginsInstallationComplete",
             [this](zv::agent::MessagePtr m) { return InstallationCompleteResponse(m); });
    Register("EvaluateApplicability", packageRequest(&IAgentPluginManager::evaluateapplicability));
    Register("DetectPlugins", packageRequest(&IAgentPluginManager::detectplugins));
    Register("TransmitPlugin", [this](zv::agent::MessagePtr m) { return HandleTransmitPlugin(m); });
    Register("InstallPlugins", installRequest(&IAgentPluginManager::installplugins));
    Register("ReinstallPlugins", installRequest(&IAgentPluginManager::reinstallplugins));
    Register("UpgradePlugin", installRequest(&IAgentPluginManager::upgradeplugin));
    Register("UninstallPlugins", packageRequest(&IAgentPluginManager::uninstallplugins));
    Register("Reboot", packageRequest(&IAgentPluginManager::reboot));
    Register("KillPlugin", [this](zv::agent::MessagePtr m) { return TerminatePluginComplete(m); });
    Register("ShutdownAllPlugins",
             [this](zv::agent::MessagePtr m) { return ShutdownPluginsComplete(m); });
    Register("CollectPluginDiagnostics",
             [this](zv::agent::MessagePtr m) { return HandleCollectPluginDiagnostics(m); });
    Register("AgentUpgrade", [this](zv::agent::MessagePtr m) { return HandleAgentUpgrade(m); });
    Register("UninstallAgent", [this](zv::agent::MessagePtr m) { return HandleAgentUninstall(m); });
    Register("GetMachineInfo", [this](zv::agent::MessagePtr m) { return QueueGetMachineInfo(m); });
    Register("AgentRestart", [this](zv::agent::MessagePtr m) { return HandleAgentRestart(m); });
    // A stop of the plug-in client (a signal, or the end of its shut-down)
    // stops the requests too.
    m_longRequests.Watch(m_programStop, [this] { Stop(); });
}

MessageHandler::~MessageHandler() {
    Stop();
    m_longRequests.Shutdown(zvDiscovery::LongRequests::kShutdownWaitMs);
}

bool MessageHandler::QueueGetMachineInfo(zv::agent::MessagePtr message) {
    if (message->IsResponse()) return false;
    if (m_longRequests.TryRun(message->GetMessageType(),
                              [this, message] { HandleGetMachineInfo(message); })) {
        return true;
    }
    SendMachineInfoError(message, kTooLarge,
                         "long requests at once exceed the limit of [" +
                             std::to_string(m_longRequests.Limit()) + "]");
    return true;
}

bool MessageHandler::ProcessMessage(zv::agent::MessagePtr message) {
    const auto handler = m_registry.find(message->GetMessageType());
    if (handler == m_registry.end()) return false;
    return handler->second(std::move(message));
}

bool MessageHandler::Initialize(zv::agent::MessagePtr message) {
    zv::rjson registration = zv::rjson::parse(message->GetMessageData());
    const utf_string plugins =
        ywCore::GetOrAddJsonMember(registration, kPluginsDirectoryKey).to_string();
    const utf_string staging =
        ywCore::GetOrAddJsonMember(registration, kStagingDirectoryKey).to_string();
    {
        std::lock_guard<std::recursive_mutex> guard(directoryLock);
        stagingDirectory = staging;
        pluginsDirectory = plugins;
        requesterPluginId = OwnPluginId();
        initialised.exchange(1);
    }
    YW_LOG_INFO << "directories: plugins [" << plugins << "], staging [" << staging << "]";
    // A replacement this program was killed in is put right as soon as the
    // plug-ins folder is known, not only at the next package request: until
    // then the plug-in it replaced could not be started. A request in
    // progress may be using its own work folder.
    if (boost::filesystem::path(plugins).is_absolute()) {
        RunUnlessRequestPending([&plugins] {
            ywPluginManager::PluginDeploymentEngine::finishInterruptedReplacements(plugins);
        });
    }
    HandleAgentDistroInfo(registration);
    // The plug-in API keeps its own registration values too.
    return false;
}

void MessageHandler::HandleAgentDistroInfo(const zv::rjson& registration) const {
    param_map_t distro;
    for (const char* key : kPackagingKeys) {
        const zv::rjson value = registration.at(key);
        if (value.is_null()) {
            YW_LOG_INFO << "no packaging override for [" << key << "]";
            continue;
        }
        const utf_string text = value.to_string();
        distro[key] = text;
        YW_LOG_INFO << "packaging override [" << key << "] = [" << text << "]";
    }
    ProvisionClientLib::AgentDistro::SetInfo(distro);
}

zv::agent::MessagePtr MessageHandler::SetPingResponseMessage(
    zv::agent::MessagePtr request, const addPropertiesFunc_t& addProperties) const {
    zv::agent::MessagePtr response = m_plugin.CreateResponse(request);
    param_map_t properties{
        {"version", ZorvikAgentPluginClientImpl::TaskExecuter::instance()->GetVersion()}};
    if (addProperties) addProperties(properties);
    const utf_string json = ywCore::JsonToString(MapToJsonObject(properties));
    YW_LOG_VERBOSE << "Received Message [" << request->GetMessageType()
                   << "], response JSON: " << json;
    response->SetMessageData(json);
    return response;
}

bool MessageHandler::HandlePing(zv::agent::MessagePtr message) {
    // Requests are the plug-in API's own ping answer.
    if (!message->IsResponse()) return false;
    return PingPluginComplete(std::move(message));
}

bool MessageHandler::OnSetLogLevelMessage(zv::agent::MessagePtr message) const {
    if (message->IsResponse()) return false;
    const bool loaded = ZorvikAgentPluginClientImpl::TaskExecuter::instance()->LoadConfig();
    YW_LOG_INFO << "log level message was received [" << message->GetMessageType()
                << "], config processing result flag [" << (loaded ? 1 : 0) << "], message data ["
                << message->GetMessageData() << "]";
    return true;
}

bool MessageHandler::OnShutdownPluginMessage(zv::agent::MessagePtr message) {
    if (message->IsResponse()) return false;
    const utf_string data = message->GetMessageData();
    YW_LOG_INFO << "shutdown message was received [" << message->GetMessageType()
                << "], message data [" << data << "]";
    // The requests end their children and answer now, while their answers
    // can still reach the agent.
    Stop();
    const DWORD waitMs = StopAnswerWaitMs(data);
    const ywCore::CountdownTimer_t countdown(waitMs);
    const bool ended = m_longRequests.WaitIdle(countdown.GetRemainingMs(0)) &&
                       WaitNoPendingRequest(countdown.GetRemainingMs(0));
    // Their answers are only queued then; the client's stop, which follows
    // this message, would end the sends still on their way.
    const bool sent = ZorvikAgentPluginClientImpl::WaitUntilSendsEnd(countdown.GetRemainingMs(0));
    YW_LOG_INFO << "requests stopped, all ended [" << (ended ? 1 : 0) << "], answers sent ["
                << (sent ? 1 : 0) << "], wait [" << waitMs << "] ms";
    return true;
}

bool MessageHandler::HandleCollectPluginDiagnostics(zv::agent::MessagePtr message) {
    zv::agent::MessagePtr response = m_plugin.CreateResponse(message);
    response->SetResponseStatus(zv::agent::ValidResponse);
    response->SetMessageData(ywCore::JsonToString(zv::rjson::object()));
    SendMessage(response);
    return true;
}

utf_string MessageHandler::StagingDirectory() const {
    std::lock_guard<std::recursive_mutex> guard(directoryLock);
    return stagingDirectory;
}
