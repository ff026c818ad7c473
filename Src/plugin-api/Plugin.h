#pragma once
// The object a plug-in program makes first in main from its command line:
// it registers callbacks for the agent's messages, for messages that could
// not be sent and for configuration updates, runs the messaging loop, and
// creates and sends messages. It answers the agent's infrastructure
// messages itself when no callback takes them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugin-api/Message.h"

namespace ywAsyncRpcCommon {
class CMapXml;
}  // namespace ywAsyncRpcCommon

namespace zv {
namespace agent {

// True when the callback handled the message.
using MessageCallback = std::function<bool(MessagePtr)>;
using ConfigCallback = std::function<void(ywAsyncRpcCommon::CMapXml&)>;

class PluginImpl;

class Plugin {
public:
    using DoneCb = std::function<void(Plugin&)>;

    Plugin(int argc, const char* const* argv);
    virtual ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Names compared lower-cased; the value is left alone when absent.
    bool GetArgument(const std::string& key, std::string& value);
    int AddMessageCallback(MessageCallback callback);
    int AddMessageFailedCallback(MessageCallback callback);
    int AddConfigCallback(ConfigCallback callback);
    // Runs the messaging loop on this thread until the plug-in is told to
    // stop.
    void Run();
    // Runs it on a thread of its own and calls done at its end.
    void RunAsync(DoneCb done);
    void Stop();
    // Sends the message with its files; a message that cannot be delivered
    // comes back through the failed-delivery callbacks. A message whose last
    // pointer is passed here (std::move) is taken over by the send, not
    // copied: the way to send a large answer.
    void Send(MessagePtr message);
    // A message for the server.
    MessagePtr CreateMessage(const std::string& messageType, const std::string& recipient);
    // A message for a local peer (the agent or another plug-in); the middle
    // argument is not read.
    MessagePtr CreateMessage(const std::string& messageType, std::int32_t& unused,
                             const std::string& recipient);
    MessagePtr CreateResponse(MessagePtr request);
    MessagePtr CreateResponse(const Message& request);
    std::string GetAgentDeviceId();
    std::string GetAmsDeviceId();

private:
    std::unique_ptr<PluginImpl> m_impl;
};

}  // namespace agent
}  // namespace zv
