// The agent's infrastructure messages read into values, and the engine's
// answers to them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "../../tests/support/log_capture.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/errors/BasicException.h"
#include "core/text/rjson.h"
#include "jobengine/app/PluginMessages.h"

namespace {

using ZorvikAgentPluginClient::CollectPluginDiagnosticsMessage;
using ZorvikAgentPluginClient::HelloMessage;
using ZorvikAgentPluginClient::InfraPingMessage;
using ZorvikAgentPluginClient::InfraShutdownPluginMessage;

ywAsyncRpcCommon::AgentMessage_t MessageOf(const std::string& type, const std::string& data) {
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageType(type);
    message.SetMessageData(data);
    return message;
}

enum class Reader { Hello, Shutdown, Ping, Diagnostics };

// What a reader made of the message, or the kind and text of its error.
std::string Read(Reader reader, const ywAsyncRpcCommon::AgentMessage_t& message) {
    try {
        switch (reader) {
            case Reader::Hello: {
                const HelloMessage hello(message);
                std::string text = hello.GetPluginId() + "|" + hello.GetAgentDeviceId() + "|" +
                                   hello.GetAmsDeviceId() + "|";
                for (const std::string& id : hello.GetAmsDevicePool()) text += "[" + id + "]";
                return text;
            }
            case Reader::Shutdown:
                return std::to_string(InfraShutdownPluginMessage(message).GetTimeout());
            case Reader::Ping:
                InfraPingMessage{message};
                return "read";
            case Reader::Diagnostics:
                CollectPluginDiagnosticsMessage{message};
                return "read";
        }
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const zv::basic_exception<std::string>& e) {
        return std::string("basic_exception: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "unreachable";
}

const char* const kRegistration =
    "{\"_pluginId\":\"plugin-1\",\"_agent_deviceID\":\"agent-1\",\"_ams_deviceID\":\"server-1\","
    "\"_ams_deviceID_Pool\":\"s2,,s3\"}";

TEST(PluginMessages, ReadersTakeTheirTypeAndDataOrNameTheFault) {
    const std::string notString =
        "invalid_argument: JSON value is not a string.  Cannot convert it to a string.";
    const struct {
        Reader reader;
        const char* type;
        std::string data;
        std::string expected;
    } cases[] = {
        // Registration: three texts and the pool cut at every comma.
        {Reader::Hello, "infraRegisterPlugin", kRegistration,
         "plugin-1|agent-1|server-1|[s2][][s3]"},
        {Reader::Hello, "INFRAREGISTERPLUGIN", kRegistration,
         "plugin-1|agent-1|server-1|[s2][][s3]"},
        {Reader::Hello, "infraRegister", kRegistration, "invalid_argument: Invalid message type."},
        {Reader::Hello, "", kRegistration, "invalid_argument: Invalid message type."},
        {Reader::Hello, "infraRegisterPlugin",
         "{\"_pluginId\":null,\"_agent_deviceID\":\"a\",\"_ams_deviceID\":\"s\","
         "\"_ams_deviceID_Pool\":null}",
         "|a|s|[]"},
        {Reader::Hello, "infraRegisterPlugin",
         "{\"_pluginId\":\"p\",\"_agent_deviceID\":\"a\",\"_ams_deviceID\":\"s\","
         "\"_ams_deviceID_Pool\":\" one \"}",
         "p|a|s|[ one ]"},
        {Reader::Hello, "infraRegisterPlugin",
         "{\"_pluginId\":\"p\",\"_agent_deviceID\":\"a\",\"_ams_deviceID\":\"s\"}",
         "invalid_argument: Key not found"},
        {Reader::Hello, "infraRegisterPlugin",
         "{\"_PluginId\":\"p\",\"_agent_deviceID\":\"a\",\"_ams_deviceID\":\"s\","
         "\"_ams_deviceID_Pool\":\"\"}",
         "invalid_argument: Key not found"},
        {Reader::Hello, "infraRegisterPlugin",
         "{\"_pluginId\":5,\"_agent_deviceID\":\"a\",\"_ams_deviceID\":\"s\","
         "\"_ams_deviceID_Pool\":\"\"}",
         notString},
        // The first failing member decides: "_pluginId" is read first.
        {Reader::Hello, "infraRegisterPlugin", "{\"_pluginId\":[],\"_agent_deviceID\":\"a\"}",
         notString},
        {Reader::Hello, "infraRegisterPlugin", "[1]", "invalid_argument: Not an object"},
        {Reader::Hello, "infraRegisterPlugin", "", "invalid_argument: The document is empty."},
        {Reader::Hello, "infraRegisterPlugin", std::string(kRegistration) + " {}",
         "invalid_argument: The document root must not be followed by other values."},
        {Reader::Hello, "infraRegisterPlugin", std::string(" \n") + kRegistration + " \t",
         "plugin-1|agent-1|server-1|[s2][][s3]"},
        // Shut-down notice: parse and shape errors stay the wrapper's own.
        {Reader::Shutdown, "infraShutdownPlugin", "", "basic_exception: The document is empty."},
        {Reader::Shutdown, "infraShutdownPlugin", "[]", "basic_exception: Not an object"},
        {Reader::Shutdown, "infraShutdownPlugin", "{}", "30000"},
        {Reader::Shutdown, "INFRASHUTDOWNPLUGIN", "{\"other\":1}", "30000"},
        {Reader::Shutdown, "infraShutdownPlugin", "{\"timeout\":\"5000ms\"}", "5000"},
        {Reader::Shutdown, "infraShutdownPlugin", "{\"timeout\":\" -12\"}", "-12"},
        {Reader::Shutdown, "infraShutdownPlugin", "{\"timeout\":\"\"}", "invalid_argument: stoi"},
        {Reader::Shutdown, "infraShutdownPlugin", "{\"timeout\":null}", "invalid_argument: stoi"},
        {Reader::Shutdown, "infraShutdownPlugin", "{\"timeout\":\"2147483648\"}",
         "out_of_range: stoi"},
        {Reader::Shutdown, "infraShutdownPlugin", "{\"timeout\":5000}", notString},
        {Reader::Shutdown, "infraShutdown", "{}", "invalid_argument: Invalid message type."},
        // Ping and diagnostics check the type only.
        {Reader::Ping, "infraping", "not json", "read"},
        {Reader::Ping, "infraPingX", "", "invalid_argument: Invalid message type."},
        {Reader::Diagnostics, "COLLECTPLUGINDIAGNOSTICS", "", "read"},
        {Reader::Diagnostics, "CollectPlugin", "", "invalid_argument: Invalid message type."},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(row.expected, Read(row.reader, MessageOf(row.type, row.data)))
            << row.type << " " << row.data;
    }
}

class PluginAnswersTest : public zvtest::FreshLogCaptureTest {};

TEST_F(PluginAnswersTest, PingAnswerIsStatusThenVersionAndLogged) {
    const std::string version =
        ZorvikAgentPluginClientImpl::TaskExecuter::instance()->GetPluginVersion();
    ASSERT_FALSE(version.empty());
    const std::string answer = InfraPingMessage(MessageOf("infraPing", "")).Response();
    EXPECT_EQ("{\"status\":\"up\",\"version\":\"" + version + "\"}", answer);
    const auto lines = zvtest::LinesContaining("PING response JSON: ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("PING response JSON: " + answer, lines[0].text);
    EXPECT_EQ(ywCore::logger::info, lines[0].level);
}

TEST_F(PluginAnswersTest, DiagnosticsAnswersAreEmptyOrCodeWithMessage) {
    EXPECT_EQ("{}", CollectPluginDiagnosticsMessage::EmptyResponse());
    const struct {
        std::uint32_t code;
        std::string message;
        std::string expected;
        std::uint64_t level;
    } cases[] = {
        {0, "fine", "{\"errorCode\":0,\"errorMessage\":\"fine\"}", ywCore::logger::info},
        {7, "true", "{\"errorCode\":7,\"errorMessage\":true}", ywCore::logger::warning},
        {7, "12.5", "{\"errorCode\":7,\"errorMessage\":12.5}", ywCore::logger::warning},
        {7, "12.", "{\"errorCode\":7,\"errorMessage\":\"12.\"}", ywCore::logger::warning},
        {4294967295u, "say \"no\"",
         "{\"errorCode\":4294967295,\"errorMessage\":\"say \\\"no\\\"\"}", ywCore::logger::warning},
    };
    for (const auto& row : cases) {
        zvtest::ClearLog();
        const std::string answer =
            CollectPluginDiagnosticsMessage::ErrorResponse(row.code, row.message);
        EXPECT_EQ(row.expected, answer);
        EXPECT_TRUE(zv::rjson::parse(answer).is_object()) << answer;
        const auto lines = zvtest::LinesContaining("response JSON: ");
        ASSERT_EQ(1u, lines.size()) << answer;
        EXPECT_EQ("response JSON: " + answer, lines[0].text);
        EXPECT_EQ(row.level, lines[0].level) << answer;
    }
    zvtest::ClearLog();
    CollectPluginDiagnosticsMessage::EmptyResponse();
    const auto lines = zvtest::LinesContaining("response JSON: ");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("response JSON: {}", lines[0].text);
    EXPECT_EQ(ywCore::logger::info, lines[0].level);
}

}  // namespace
