#pragma once
// The job engine's end of the agent channel: every message the plug-in
// client delivers is dispatched here and, for requests, answered; and the
// send of the engine's own requests to the server, which the results
// manager and the scheduler use. The handler's members live with the
// program (jobengine/app), over the service that owns the store and the
// scheduler.
#include <cstdint>
#include <string>
#include <utility>

namespace ywAsyncRpcCommon {
class AgentMessage_t;
}

namespace JobEngine {

class JobEngineService;

class MessageHandler {
public:
    // The service is not owned; it outlives the handler.
    explicit MessageHandler(JobEngineService* service);
    virtual ~MessageHandler();
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    // One message from the agent: registration, the key answers, the
    // scheduler's requests, configuration events, shut-down notices, log
    // level, ping, diagnostics; anything else is answered as unhandled.
    // Catches nothing: a reader's error goes to the plug-in client.
    void ProcessMessage(const ywAsyncRpcCommon::AgentMessage_t& message);
    // A message the client could not deliver: logged, never retried.
    void ProcessMessageFailed(const ywAsyncRpcCommon::AgentMessage_t& message);

    // Sends one request of this type and data to the server, with the
    // identity texts of the registration, to the server's "JobEngine" or
    // the recipient given; returns the message's new MessageId and its
    // time-out in whole seconds, read after the send. The message takes the
    // data over.
    static std::pair<std::string, std::int64_t> SendRequestRemote(
        const std::string& type, std::string data, const std::string& recipient = "JobEngine");

private:
    JobEngineService* const m_service;
};

// The message's text for the log, as AgentMessage_t::ToString(false) gives
// it, without a copy of a data text too long to print (that printer copies
// each value it looks at, and a large result would be held once more while
// its line is made).
std::string MessageLogText(const ywAsyncRpcCommon::AgentMessage_t& message);

}  // namespace JobEngine
