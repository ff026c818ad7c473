#pragma once
// The work behind zv::agent::Plugin: the command line and log set-up, the
// callback maps, the messaging loop over the client library, the dispatch
// of the agent's messages to the callbacks and to the built-in handlers of
// the infrastructure messages, and the creation and sending of messages.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings/CommandLineArgs.h"
#include "plugin-api/Message.h"
#include "plugin-api/Plugin.h"

namespace ywAsyncRpcCommon {
class AgentMessage_t;
class CMapXml;
}  // namespace ywAsyncRpcCommon

namespace zv {
namespace agent {

class PluginImpl {
public:
    // Hands one message to the client library for sending; it completes
    // the message in place. With handOver nobody else holds the message, so
    // the send may take it over instead of copying it.
    using SendFunc = std::function<void(ywAsyncRpcCommon::AgentMessage_t& message, bool handOver)>;

    static constexpr std::size_t kMaxPending = 2147483647;

    PluginImpl(int argc, const char* const* argv);
    // Ends the loop of RunAsync and waits for its thread (unless called on
    // that thread), stops the client library when it still runs.
    ~PluginImpl();
    PluginImpl(const PluginImpl&) = delete;
    PluginImpl& operator=(const PluginImpl&) = delete;

    bool GetArgument(const std::string& key, std::string& value);
    int AddMessageCallback(MessageCallback callback);
    int AddMessageFailedCallback(MessageCallback callback);
    int AddConfigCallback(ConfigCallback callback);

    // Reads "ep", "id" and "ipc", starts the client library and installs
    // the SIGINT and SIGTERM handler.
    void PrepareRun();
    void Run();
    // w32_exception 6 "RunAsync was already called" while the thread of an
    // earlier call has not been joined.
    void RunAsync(Plugin& plugin, Plugin::DoneCb done);
    void Stop();

    // A message whose last holder was the argument (the caller passed its
    // pointer on) is handed over to the send, not copied.
    void Send(MessagePtr message) const;
    MessagePtr CreateMessage(const std::string& messageType, const std::string& recipient);
    MessagePtr CreateMessage(const std::string& messageType, std::int32_t& unused,
                             const std::string& recipient);
    MessagePtr CreateResponse(MessagePtr request);
    MessagePtr CreateResponse(const Message& request);
    std::string GetAgentDeviceId();
    std::string GetAmsDeviceId();

    // The client library's callbacks.
    void OnMessage(const ywAsyncRpcCommon::AgentMessage_t& incoming);
    void OnMessageFailed(const ywAsyncRpcCommon::AgentMessage_t& failed);
    void OnConfigXml(ywAsyncRpcCommon::CMapXml& document);

    // The built-in handlers.
    bool OnRegisterPlugin(MessagePtr message);
    bool OnShutdownPlugin(MessagePtr message);
    bool OnPing(MessagePtr message);
    bool OnSetLogLevel(MessagePtr message);
    bool OnCollectDiagnostics(MessagePtr message);

    // Tests only: the messages Send and the dispatcher's answers hand over go
    // to the function in place of the client library.
    void SetSendForTests(SendFunc send) { m_send = std::move(send); }

private:
    enum class Origin { Server, Local };
    MessagePtr NewMessage(const std::string& messageType, const std::string& recipient,
                          Origin origin);
    // Answers a request with the text as its data.
    bool AnswerRequest(const MessagePtr& message, const std::string& data);

    // Guards the async thread; never held while it is joined.
    std::mutex m_threadLock;
    std::unique_ptr<std::thread> m_asyncThread;
    // Set while a RunAsync call is between its check and storing its thread.
    bool m_asyncStarting = false;
    // Set once PrepareRun started the client library, cleared when the loop
    // stopped it.
    std::atomic<bool> m_clientRunning{false};

    ywCore::CommandLineArgs m_args;
    std::map<int, ConfigCallback> m_configCallbacks;
    int m_nextConfigId = 0;
    std::map<int, MessageCallback> m_messageCallbacks;
    int m_nextMessageId = 0;
    std::map<int, MessageCallback> m_failedCallbacks;
    int m_nextFailedId = 0;
    // Keyed by message type, compared exactly.
    std::map<std::string, MessageCallback> m_builtins;

    std::mutex m_registrationLock;
    std::string m_agentDeviceId;
    std::vector<std::string> m_amsDeviceIds;

    SendFunc m_send;
};

}  // namespace agent
}  // namespace zv
