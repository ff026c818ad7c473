#pragma once
// The agent's infrastructure messages to the job engine, read into values,
// and the engine's answers to them: the registration answer, the ping, the
// diagnostics request and the shut-down notice. Each checks the message
// type without regard to case ("Invalid message type." otherwise).
#include <cstdint>
#include <string>
#include <vector>

namespace ywAsyncRpcCommon {
class AgentMessage_t;
}

namespace ZorvikAgentPluginClient {

class HelloMessage {
public:
    static std::string MessageType() { return "infraRegisterPlugin"; }
    // The pool text is cut at every comma, empty pieces kept.
    HelloMessage(const std::string& pluginId, const std::string& agentDeviceId,
                 const std::string& amsDeviceId, const std::string& amsDevicePool);
    // Reads "_pluginId", "_agent_deviceID", "_ams_deviceID" and
    // "_ams_deviceID_Pool" (strings or null, all required) from the
    // message's data; every error is std::invalid_argument.
    explicit HelloMessage(const ywAsyncRpcCommon::AgentMessage_t& message);

    const std::string& GetAmsDeviceId() const { return m_amsDeviceId; }
    const std::string& GetAgentDeviceId() const { return m_agentDeviceId; }
    const std::string& GetPluginId() const { return m_pluginId; }
    const std::vector<std::string>& GetAmsDevicePool() const { return m_amsDevicePool; }

private:
    std::string m_amsDeviceId;
    std::string m_agentDeviceId;
    std::string m_pluginId;
    std::vector<std::string> m_amsDevicePool;
};

class InfraPingMessage {
public:
    static std::string MessageType() { return "infraPing"; }
    explicit InfraPingMessage(const ywAsyncRpcCommon::AgentMessage_t& message);
    // {"status":"up","version":"<the program's version>"}, logged.
    std::string Response() const;
};

class CollectPluginDiagnosticsMessage {
public:
    static std::string MessageType() { return "CollectPluginDiagnostics"; }
    explicit CollectPluginDiagnosticsMessage(const ywAsyncRpcCommon::AgentMessage_t& message);
    // "{}", logged.
    static std::string EmptyResponse();
    // {"errorCode":code,"errorMessage":message}; a message that reads as a
    // JSON literal or number is written unquoted. Logged at info for code 0,
    // at warning otherwise.
    static std::string ErrorResponse(std::uint32_t code, const std::string& message);
};

class InfraShutdownPluginMessage {
public:
    static std::string MessageType() { return "infraShutdownPlugin"; }
    // Reads the wait from the data's "timeout" (a decimal text), 30000 when
    // it is not there.
    explicit InfraShutdownPluginMessage(const ywAsyncRpcCommon::AgentMessage_t& message);
    std::int32_t GetTimeout() const { return m_timeout; }

private:
    std::int32_t m_timeout = 30000;
};

}  // namespace ZorvikAgentPluginClient
