#include "plugin-api/PluginImpl.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <future>
#include <sstream>
#include <utility>

#include "Agent.Plugin.Client/Agent2PluginTaskHandler.h"
#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/SetLogLevelMessage.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "AsyncRpcCommon/service/ProcessEnvironment.h"
#include "AsyncRpcCommon/service/StartReport.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logfacade.h"
#include "core/logging/logsite.h"
#include "core/settings/globals.h"
#include "core/setup/LoggerSetup.h"
#include "core/text/rjson.h"
#include "core/threading/ProcessSettings.h"

namespace zv {
namespace agent {

namespace {

constexpr DWORD kInvalidArgument = 6;
constexpr const char* kDefaultTimeout = "300";
constexpr const char* kPingAnswer = R"({"version":"0.0.0.0","status":"up"})";
constexpr const char* kDiagnosticsAnswer = "{}";

using ZorvikAgentPluginClient::Communications;
using ZorvikAgentPluginClientImpl::TaskExecuter;

std::string Summary(const Message& message) {
    std::ostringstream text;
    WriteMessageSummary(text, message);
    return text.str();
}

std::string Summary(const ywAsyncRpcCommon::AgentMessage_t& message) {
    std::ostringstream text;
    WriteMessageSummary(text, message);
    return text.str();
}

// The termination signals go to the signal thread of the process settings
// only, and a write to a pipe whose reader is gone (a child that died
// before its start pipe was written) fails with EPIPE instead of ending
// the plug-in. Threads started later inherit the mask.
void BlockProcessSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGPIPE}) sigaddset(&signals, s);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// A registration value: absent, null, or data that is no object give the
// empty text; a value that is no string throws std::invalid_argument.
std::string RegistrationValue(const zv::rjson& data, const std::string& key) {
    if (!data.has(key)) return std::string();
    return data.at(key).to_string();
}

void LogProcessingFailure(const se_exception_initializer& guard) {
    YW_LOG_ERROR << "Processing failed with error=[" << guard.GetErrorCode(0) << "], error text=["
                 << guard.GetErrorText() << "]";
}

}  // namespace

PluginImpl::PluginImpl(int argc, const char* const* argv)
    : m_send([](ywAsyncRpcCommon::AgentMessage_t& message, bool handOver) {
          if (handOver) {
              Communications::instance()->SendMessage(std::move(message), kMaxPending);
          } else {
              Communications::instance()->SendMessage(message, kMaxPending);
          }
      }) {
    ywAsyncRpcCommon::AdoptStartReport();
    BlockProcessSignals();
    m_args.Parse(argc, argv);
    const utf_string logs = ywAsyncRpcCommon::SetupLogsEnvironment();
    if (!m_args.Has("logfilename")) {
        m_args.Set("logfilename", ywAsyncRpcCommon::GetProgramFileInDirectory(logs).c_str());
    }
    ywCore::SetupLoggerFromCommandLine(m_args);
    AttachLogFacade();
    ywCore::LogCommandLineArgs(m_args, ywCore::logger::info);
    ywCore::globals::Initialize();

    m_builtins.emplace("infraRegisterPlugin",
                       [this](MessagePtr message) { return OnRegisterPlugin(message); });
    m_builtins.emplace("infraShutdownPlugin",
                       [this](MessagePtr message) { return OnShutdownPlugin(message); });
    m_builtins.emplace("infraPing", [this](MessagePtr message) { return OnPing(message); });
    m_builtins.emplace("SetLogLevel",
                       [this](MessagePtr message) { return OnSetLogLevel(message); });
    m_builtins.emplace("CollectPluginDiagnostics",
                       [this](MessagePtr message) { return OnCollectDiagnostics(message); });
    YW_LOG_INFO << "Plugin initialized";
}

PluginImpl::~PluginImpl() {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        thread = std::move(m_asyncThread);
    }
    if (thread && thread->get_id() == std::this_thread::get_id()) {
        // Destroyed from the done callback: the thread is at its end and
        // touches nothing of this object any more.
        thread->detach();
    } else if (thread && thread->joinable()) {
        TaskExecuter::instance()->StopWaiting();
        thread->join();
    }
    if (m_clientRunning.exchange(false)) {
        TaskExecuter::instance()->StopWaiting();
        Communications::instance()->Stop();
    }
    // The executer outlives this object: it must not call back into it.
    if (!m_configCallbacks.empty()) TaskExecuter::instance()->SetupProcessConfigXmlCallback({});
    YW_LOG_INFO << "Plugin exits";
    ywCore::logger::instance()->flush();
}

bool PluginImpl::GetArgument(const std::string& key, std::string& value) {
    utf_string name = key;
    ywCore::ToLowerRange(name, std::locale());
    auto it = m_args.Find(name);
    if (it == m_args.end()) return false;
    it->second.used = true;
    value = it->second.value;
    return true;
}

int PluginImpl::AddMessageCallback(MessageCallback callback) {
    const int id = m_nextMessageId++;
    m_messageCallbacks.emplace(id, std::move(callback));
    return id;
}

int PluginImpl::AddMessageFailedCallback(MessageCallback callback) {
    const int id = m_nextFailedId++;
    m_failedCallbacks.emplace(id, std::move(callback));
    return id;
}

int PluginImpl::AddConfigCallback(ConfigCallback callback) {
    const int id = m_nextConfigId++;
    m_configCallbacks.emplace(id, std::move(callback));
    if (m_configCallbacks.size() == 1) {
        TaskExecuter::instance()->SetupProcessConfigXmlCallback(
            [this](ywAsyncRpcCommon::CMapXml& document, const utf_string&) {
                OnConfigXml(document);
            });
    }
    return id;
}

void PluginImpl::PrepareRun() {
    std::string endpoint;
    GetArgument("ep", endpoint);
    YW_LOG_INFO << "endpoint [" << endpoint << "]";
    std::string deviceId;
    GetArgument("id", deviceId);
    YW_LOG_INFO << "device ID [" << deviceId << "]";
    std::string ipc;
    GetArgument("ipc", ipc);
    YW_LOG_INFO << "Ipc protocol [" << ipc << "]";
    if (endpoint.empty()) {
        throw w32_exception("endpoint (ep) was not provided as commandline argument",
                            kInvalidArgument);
    }
    if (deviceId.empty()) {
        throw w32_exception("device ID (id) was not provided as commandline argument",
                            kInvalidArgument);
    }
    TaskExecuter::instance()->SetupFipsPaths(m_args);
    Communications::instance()->Start(
        endpoint, deviceId, ipc,
        [this](const ywAsyncRpcCommon::AgentMessage_t& message) { OnMessage(message); },
        [this](const ywAsyncRpcCommon::AgentMessage_t& message) { OnMessageFailed(message); });
    m_clientRunning = true;
    ywCore::ywProcessSettings::instance()->SetTerminationHandler([](int signal) {
        YW_LOG_WARN << "signal [" << signal << "], stopping...";
        TaskExecuter::instance()->StopWaiting();
    });
}

void PluginImpl::Run() {
    PrepareRun();
    YW_LOG_INFO << "Plugin about to run";
    Communications::instance()->Wait();
    Communications::instance()->Stop();
    m_clientRunning = false;
}

void PluginImpl::RunAsync(Plugin& plugin, Plugin::DoneCb done) {
    {
        // Replacing a thread object that has not been joined would end the
        // process.
        // A call on another thread that is still starting counts as well.
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (m_asyncStarting || (m_asyncThread && m_asyncThread->joinable())) {
            throw w32_exception("RunAsync was already called", kInvalidArgument);
        }
        m_asyncStarting = true;
    }
    // The thread starts its loop once its object is stored, so that Stop or
    // the destructor called from the done callback finds it.
    std::promise<void> stored;
    std::shared_future<void> start = stored.get_future().share();
    std::unique_ptr<std::thread> thread;
    try {
        PrepareRun();
        thread = std::make_unique<std::thread>([this, &plugin, done, start]() {
            start.wait();
            se_exception_initializer guard;
            try {
                YW_LOG_INFO << "Plugin about to run";
                Communications::instance()->Wait();
                Communications::instance()->Stop();
                m_clientRunning = false;
            }
            YW_GUARD_CATCH(guard)
            if (guard.size() != 0) {
                YW_LOG_ERROR << "Exception in messaging loop ec=" << guard.GetErrorCode(0)
                             << "; ex=[" << guard.GetErrorText() << "]";
            }
            // The callback may destroy the plug-in; nothing of it is used after.
            if (done) done(plugin);
        });
    } catch (...) {
        // A failed start (or a thread that could not be made) leaves the
        // way open for another call.
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_asyncStarting = false;
        throw;
    }
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_asyncThread = std::move(thread);
        m_asyncStarting = false;
    }
    stored.set_value();
}

void PluginImpl::Stop() {
    TaskExecuter::instance()->StopWaiting();
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        // On the loop's own thread (the done callback) there is nothing to
        // wait for; a later Stop or the destructor joins it.
        if (!m_asyncThread || m_asyncThread->get_id() == std::this_thread::get_id()) return;
        thread = std::move(m_asyncThread);
    }
    if (thread->joinable()) thread->join();
}

void PluginImpl::Send(MessagePtr message) const {
    if (!message) throw w32_exception("Null parameter.", kInvalidArgument);
    auto& agentMessage = message->GetAgentMessage();
    for (auto& file : message->GetFiles()) {
        const bool deleteOnClose = file.GetDeleteOnClose();
        const DWORD mode = ywAsyncRpcCommon::CFileData::OpenExisting |
                           (deleteOnClose ? ywAsyncRpcCommon::CFileData::DeleteOnClose : 0);
        auto data = std::make_shared<ywAsyncRpcCommon::CFileData>(file.GetFileName(), mode, 0, 0);
        data->SetName(boost::filesystem::path(file.GetFileName()).filename().string());
        agentMessage.GetFiles().push_back(data);
        // Deleting the file is now the data object's business.
        file.SetDeleteOnClose(false);
    }
    YW_LOG_INFO << "Plugin message sending [" << Summary(*message);
    // When only this call holds the message, no one can look at it after
    // the send: it is handed over, so a large answer travels without a copy.
    m_send(agentMessage, message.use_count() == 1);
}

MessagePtr PluginImpl::NewMessage(const std::string& messageType, const std::string& recipient,
                                  Origin origin) {
    const ywAsyncRpcCommon::CPropertyMap registration =
        TaskExecuter::instance()->GetRegistrationInfo();
    auto message = std::make_shared<Message>(messageType);
    auto& agentMessage = message->GetAgentMessage();
    agentMessage.SetMessageId(zv::uuid::ToText(zv::uuid::Generate()));
    agentMessage.SetCreationTime(
        ywAsyncRpcCommon::ToMessageTimeText(ywAsyncRpcCommon::UtcNowWholeSeconds()));
    const utf_string agentDeviceId = registration.GetValue("_agent_deviceID");
    agentMessage.SetSourceEndpointId(agentDeviceId);
    agentMessage.SetSenderId(registration.GetValue("_pluginId"));
    agentMessage.SetTargetEndpointId(
        origin == Origin::Server ? registration.GetValue("_ams_deviceID") : agentDeviceId);
    agentMessage.SetRecipientId(recipient);
    agentMessage.SetTimeout(kDefaultTimeout);
    return message;
}

MessagePtr PluginImpl::CreateMessage(const std::string& messageType, const std::string& recipient) {
    return NewMessage(messageType, recipient, Origin::Server);
}

MessagePtr PluginImpl::CreateMessage(const std::string& messageType, std::int32_t& /*unused*/,
                                     const std::string& recipient) {
    return NewMessage(messageType, recipient, Origin::Local);
}

MessagePtr PluginImpl::CreateResponse(MessagePtr request) {
    if (!request) throw w32_exception("Null parameter.", kInvalidArgument);
    return CreateResponse(*request);
}

MessagePtr PluginImpl::CreateResponse(const Message& request) {
    return std::make_shared<Message>(request);
}

std::string PluginImpl::GetAgentDeviceId() {
    std::lock_guard<std::mutex> lock(m_registrationLock);
    return m_agentDeviceId;
}

std::string PluginImpl::GetAmsDeviceId() {
    std::lock_guard<std::mutex> lock(m_registrationLock);
    return m_amsDeviceIds.empty() ? std::string() : m_amsDeviceIds.front();
}

void PluginImpl::OnMessage(const ywAsyncRpcCommon::AgentMessage_t& incoming) {
    YW_LOG_INFO << "Plugin message received" << Summary(incoming);
    // A message the plug-in client hands over (its task handler's, which
    // can be as large as a message may be) is taken, not copied.
    ywAsyncRpcCommon::AgentMessage_t* const handedOver =
        ZorvikAgentPluginClientImpl::TakeDeliveredMessage(incoming);
    auto message = handedOver != nullptr
                       ? std::make_shared<Message>(std::move(*handedOver))
                       : std::make_shared<Message>(static_cast<const void*>(&incoming));
    bool failed = false;
    const auto callbacks = m_messageCallbacks;
    if (!callbacks.empty()) {
        se_exception_initializer guard;
        try {
            for (const auto& entry : callbacks) {
                if (entry.second(message)) return;
            }
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            failed = true;
            LogProcessingFailure(guard);
        }
    }
    if (!failed) {
        const auto builtin = m_builtins.find(message->GetMessageType());
        if (builtin != m_builtins.end()) {
            se_exception_initializer guard;
            try {
                if (builtin->second(message)) return;
            }
            YW_GUARD_CATCH(guard)
            if (guard.size() != 0) LogProcessingFailure(guard);
        }
    }
    if (message->IsResponse()) {
        YW_LOG_INFO << "Unhandled response" << Summary(*message);
        return;
    }
    YW_LOG_INFO << "Unhandled request" << Summary(*message);
    // Only this library builds requests without an id ("infraRegisterPlugin");
    // an answer to one would reach the agent as a new request.
    if (IsNilId(message->GetMessageId())) return;
    ywAsyncRpcCommon::AgentMessage_t response;
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(message->GetAgentMessage(),
                                                                response, false);
    response.SetResponseStatus("ErrorProcessingRequest");
    m_send(response, true);
}

void PluginImpl::OnMessageFailed(const ywAsyncRpcCommon::AgentMessage_t& failed) {
    YW_LOG_INFO << "Plugin message failed" << Summary(failed);
    bool handled = false;
    const auto callbacks = m_failedCallbacks;
    if (!callbacks.empty()) {
        se_exception_initializer guard;
        try {
            auto message = std::make_shared<Message>(static_cast<const void*>(&failed));
            for (const auto& entry : callbacks) {
                if (entry.second(message)) {
                    handled = true;
                    break;
                }
            }
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) LogProcessingFailure(guard);
    }
    if (!handled) {
        YW_LOG_WARN << "Failed to send message [" << failed.GetMessageId() << "] of type ["
                    << failed.GetMessageType() << "].";
    }
}

void PluginImpl::OnConfigXml(ywAsyncRpcCommon::CMapXml& document) {
    const auto callbacks = m_configCallbacks;
    for (const auto& entry : callbacks) entry.second(document);
}

bool PluginImpl::OnRegisterPlugin(MessagePtr message) {
    if (message->IsResponse()) return false;
    const zv::rjson data = zv::rjson::parse(message->GetMessageData());
    std::lock_guard<std::mutex> lock(m_registrationLock);
    m_agentDeviceId = RegistrationValue(data, "_agent_deviceID");
    const std::string amsDeviceId = RegistrationValue(data, "_ams_deviceID");
    // A registration made before the agent knew its server carries none: the
    // one of a later registration becomes the first.
    if (!amsDeviceId.empty() && std::find(m_amsDeviceIds.begin(), m_amsDeviceIds.end(),
                                          amsDeviceId) == m_amsDeviceIds.end()) {
        m_amsDeviceIds.push_back(amsDeviceId);
    }
    return true;
}

bool PluginImpl::OnShutdownPlugin(MessagePtr /*message*/) {
    return true;
}

bool PluginImpl::AnswerRequest(const MessagePtr& message, const std::string& data) {
    if (message->IsResponse()) return false;
    MessagePtr response = CreateResponse(message);
    response->SetMessageData(data);
    Send(response);
    return true;
}

bool PluginImpl::OnPing(MessagePtr message) {
    return AnswerRequest(message, kPingAnswer);
}

bool PluginImpl::OnSetLogLevel(MessagePtr message) {
    if (message->IsResponse()) return false;
    const bool processed = TaskExecuter::instance()->LoadConfig();
    const ZorvikAgentPluginClient::SetLogLevelMessage request(message->GetAgentMessage());
    YW_LOG_INFO << "log level message was received; config processing result flag [" << processed
                << "], message data [" << request.GetLevelName() << "]";
    ZorvikAgentPluginClient::ApplyLogLevelPolicy(request.GetLevelName(), true);
    return true;
}

bool PluginImpl::OnCollectDiagnostics(MessagePtr message) {
    return AnswerRequest(message, kDiagnosticsAnswer);
}

}  // namespace agent
}  // namespace zv
