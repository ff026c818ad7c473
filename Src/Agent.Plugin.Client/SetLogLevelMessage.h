#pragma once
// The agent's "SetLogLevel" message for a plug-in, and applying a log level
// given by its name, directly or as a configuration policy.
#include <cstdint>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/base/types.h"

namespace ZorvikAgentPluginClient {

class SetLogLevelMessage {
public:
    enum Level_t : std::uint8_t {
        FATAL = 0,
        ERROR = 1,
        WARN = 2,
        INFO = 3,
        DEBUG = 4,
        VERBOSE = 5,
        OFF = 6
    };

    static utf_string GetMessageType() { return "SetLogLevel"; }
    // Throws std::invalid_argument on every error ("Invalid message type.",
    // the JSON parser's text, "Not an object", "Key not found", "JSON value
    // is not a string.  Cannot convert it to a string.").
    explicit SetLogLevelMessage(const ywAsyncRpcCommon::AgentMessage_t& message);

    // FATAL..OFF by name without regard to case; any other name INFO.
    static Level_t ParseLevel(const utf_string& name);

    Level_t GetLevel() const { return m_level; }
    const utf_string& GetLevelName() const { return m_levelName; }

private:
    Level_t m_level = INFO;
    utf_string m_levelName;
};

// Sets the process logger to the level of the name; false for a name that
// is no level name.
bool ApplyLogLevel(const utf_string& name);
// Applies the level as a policy on the logging section of the plug-in's
// configuration (processed when apply is set); false for a name that is no
// level name or a policy that failed.
bool ApplyLogLevelPolicy(const utf_string& name, bool apply);
// The same with the low byte of the flag.
bool ApplyLogLevelPolicy(const utf_string& name, unsigned long apply);

}  // namespace ZorvikAgentPluginClient
