#pragma once
// The process-wide state of a plug-in's side of the agent channel: the
// schedulers "TE" (the RPC client work and the plug-in's own works) and
// "TM" (the task manager's), the task manager over the client queue
// processor, the agent's alive block, the shutdown event the main thread
// waits on, the registration properties the agent sends, the FIPS settings
// of the crypto provider, the poll times and the message counters. It
// reads the plug-in's configuration file (program path + ".cfg").
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "Agent.Plugin.Client/SyncTaskManager.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/security/ossl.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/ResetEvents.h"

namespace ZorvikAgentPluginClientImpl {

// Called with each message from the agent, or with each message that could
// not be sent.
using MessageCallbackFunc_t = std::function<void(const ywAsyncRpcCommon::AgentMessage_t&)>;
// Called with an outgoing message once its fields are complete, just before
// it is queued.
using SendMessageCallbackFunc_t = std::function<void(ywAsyncRpcCommon::AgentMessage_t&)>;

class Plugin2AgentSendWork;

// The outcome of one send: queued (always true when SendMessage returns),
// the sends waiting for the agent then plus one, and the send work.
struct SendMessageResult_t {
    bool queued = false;
    std::size_t count = 0;
    std::shared_ptr<Plugin2AgentSendWork> work;
};
// Called with the configuration document and its root name.
using ProcessConfigXmlCallbackFunc_t =
    std::function<void(ywAsyncRpcCommon::CMapXml&, const utf_string&)>;

class TaskExecuter : public ywCore::singleton<TaskExecuter>,
                     public ywAsyncRpcCommon::ProcessConfigBase {
public:
    static constexpr int kMinThreads = 1;
    static constexpr int kMaxThreads = 32;
    static constexpr std::size_t kQueueBound = 0x7FFFFFFF;
    static constexpr std::int64_t kDefaultClientShortPollMs = 500;
    static constexpr std::int64_t kDefaultClientPollMs = 5000;
    // The alive block's poll while Wait waits.
    static constexpr DWORD kAlivePollMs = 1000;
    // Wait before SetupEndpoint opened the alive block.
    static constexpr DWORD kNotConnected = 34;

    // Releases the members; stops nothing.
    ~TaskExecuter() override;

    // Tests only: stops and ends the process's executer and its client
    // queue processor; the next use makes new ones.
    static void ResetForTests();

    // Reads the configuration file, then starts the executer scheduler and
    // the task manager (its queue processor and its scheduler).
    void Start();
    // Stores the texts and callbacks, opens the agent's alive block and
    // queues the RPC client work; their errors pass to the caller.
    void SetupEndpoint(const utf_string& endpoint, const utf_string& clientId,
                       const utf_string& ipcProtocol, MessageCallbackFunc_t messageCallback,
                       MessageCallbackFunc_t failedMessageCallback);
    // Opens the block named GetMutexName (w32_exception 17 when it cannot
    // be read or its owner is gone) and sets the secure-string provider up
    // from its parameters.
    void OpenAlive();
    // "Global" + endpoint.
    utf_string GetMutexName() const;
    // Server ID "ncalrpc:" + endpoint; the RPC client work on the executer
    // scheduler's pool.
    void CreateSyncClient();
    // "fipsmodulepath" and "fipscnf": FIPS on when both are given.
    void SetupFipsPaths(ywCore::CommandLineArgs& args);
    // The sections "logging", "executer", "scheduler", "taskmanager" and
    // "client_queue", each when present, then the callback. A number that
    // cannot be read ends it at once with boost::bad_lexical_cast.
    void ProcessConfigXml(ywAsyncRpcCommon::CMapXml& document) override;
    void SetupProcessConfigXmlCallback(ProcessConfigXmlCallbackFunc_t callback);
    // Replaces the properties, names the counter category after "_pluginId"
    // and sets its counters to 0.
    void SetupRegistrationInfo(const ywAsyncRpcCommon::CPropertyMap& properties);
    ywAsyncRpcCommon::CPropertyMap GetRegistrationInfo();
    utf_string GetRegistrationValue(const utf_string& key);
    bool HasRegistrationValue(const utf_string& key);
    // The magnitudes of the settings.
    std::int64_t GetClientShortPoll_ms() const;
    std::int64_t GetClientPoll_ms() const;
    ywCore::ICommandScheduler& GetScheduler() { return m_scheduler; }
    void InitializeCrypto();
    // major.minor.build.revision, "0.0.0.0" when the program's file is not
    // found.
    utf_string GetPluginVersion() const;
    utf_string GetVersion() const { return GetPluginVersion(); }
    // Merges the policy file into the configuration file; only "logging"
    // can change. With apply set the result is processed.
    ywAsyncRpcCommon::PolicyReturn_t ProcessPolicy(const utf_string& policyFile, bool apply);
    // True when the configuration file was read and processed.
    bool LoadConfig() { return ProcessConfig(); }
    bool ReloadConfig() { return LoadConfig(); }

    // 0 when the agent is gone, 1 when the shutdown event is set, 258 on
    // time-out, 0xFFFFFFFF on failure; 34 before SetupEndpoint.
    DWORD Wait(DWORD timeoutMs);
    // Sets the shutdown event for good; 0.
    DWORD StopWaiting();
    // False (or w32_exception 1 with throwOnStop) when the executer
    // scheduler's pool stops within the time; true when the time passed.
    bool SleepWait(const boost::posix_time::time_duration& timeout, bool throwOnStop);
    // Shuts the executer scheduler down, then the task manager, then sets
    // the shutdown event; 0.
    DWORD Stop(DWORD timeoutMs);

    // Completes the message in place ("MessageId" when empty or nil,
    // "CreationTime", "SourceEndpointId", "Timeout" when empty), calls the
    // callback with it and queues a send work on the executer scheduler's
    // pool. The maximum only shows in the log; a message too large to travel
    // (Limits.h) throws w32_exception 27 and is not queued.
    SendMessageResult_t SendMessage(ywAsyncRpcCommon::AgentMessage_t& message,
                                    std::size_t maxPending,
                                    const SendMessageCallbackFunc_t& callback = {});
    // The same for a message the caller hands over: completed the same way,
    // it goes into the send work without a copy.
    SendMessageResult_t SendMessage(ywAsyncRpcCommon::AgentMessage_t&& message,
                                    std::size_t maxPending,
                                    const SendMessageCallbackFunc_t& callback = {});
    // True when the result's send work completed within the time.
    bool WaitWork(const SendMessageResult_t& result, DWORD timeoutMs);
    // A response for a waiter goes to the response queue; anything else to
    // the message callback. False when a waiter took it or no callback is
    // set.
    bool DeliverMessage(const ywAsyncRpcCommon::AgentMessage_t& message);
    // The same for a message that could not be sent, with the failed-message
    // callback.
    bool DeliverFailedMessage(const ywAsyncRpcCommon::AgentMessage_t& message);
    bool OnMessageReceived(const ywAsyncRpcCommon::AgentMessage_t& message) {
        return DeliverMessage(message);
    }
    bool OnMessageFailed(const ywAsyncRpcCommon::AgentMessage_t& message) {
        return DeliverFailedMessage(message);
    }
    // False when a waiter of the response queue took the response.
    bool PostToResponseQueue(const ywAsyncRpcCommon::AgentMessage_t& message);
    const std::shared_ptr<ywAsyncRpcCommon::MessageResponseQueue>& GetResponseQueue() const {
        return m_responseQueue;
    }

    SyncTaskManager& GetTaskManager() { return m_taskManager; }
    const utf_string& GetServerId() const { return m_serverId; }
    bool IsFipsMode() const { return m_provider.fips; }
    bool AreCountersOn() const { return m_countersOn.load() != 0; }
    utf_string GetCounterCategory();
    zvIPC::PerformanceCounters& GetCounters() { return m_counters; }
    const MessageCallbackFunc_t& GetMessageCallback() const { return m_messageCallback; }
    const MessageCallbackFunc_t& GetFailedMessageCallback() const {
        return m_failedMessageCallback;
    }

protected:
    TaskExecuter();
    friend class ywCore::singleton<TaskExecuter>;

private:
    void ProcessExecuterSection(const ywAsyncRpcCommon::param_map_t& map);
    // Completes the message in place and calls the callback; the count of
    // sends waiting for the agent before this one.
    std::size_t CompleteMessage(ywAsyncRpcCommon::AgentMessage_t& message, std::size_t maxPending,
                                const SendMessageCallbackFunc_t& callback);
    // Queues the work of a completed message.
    SendMessageResult_t QueueSendWork(std::shared_ptr<Plugin2AgentSendWork> work,
                                      const utf_string& messageId, std::size_t count);

    ywCore::CommandSchedulerDyn m_scheduler;
    ywCore::CommandSchedulerDyn m_taskManagerScheduler;
    utf_string m_endpoint;
    utf_string m_clientId;
    utf_string m_serverId;
    utf_string m_ipcProtocol;
    MessageCallbackFunc_t m_messageCallback;
    MessageCallbackFunc_t m_failedMessageCallback;
    ProcessConfigXmlCallbackFunc_t m_configCallback;
    std::shared_ptr<ywAsyncRpcCommon::AliveMutex> m_alive;
    ywCore::manualresetevent m_shutdown{false};
    SyncTaskManager m_taskManager;
    std::atomic<std::int64_t> m_clientShortPoll_ms{kDefaultClientShortPollMs};
    std::atomic<std::int64_t> m_clientPoll_ms{kDefaultClientPollMs};
    std::recursive_mutex m_registrationLock;
    ywAsyncRpcCommon::CPropertyMap m_registration;
    std::shared_ptr<ywAsyncRpcCommon::MessageResponseQueue> m_responseQueue;
    zv::crypt::ossl::Provider m_provider;
    std::atomic<std::uint64_t> m_countersOn{0};
    utf_string m_counterCategory;
    zvIPC::PerformanceCounters m_counters;
};

}  // namespace ZorvikAgentPluginClientImpl
