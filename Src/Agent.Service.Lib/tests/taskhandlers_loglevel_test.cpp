// "SetLogLevel" decides who may ask on the transport origin the router
// stamped: the server and the agent itself, never a plug-in or a peer it
// cannot name, whatever endpoint and sender the message claims.
#include <gtest/gtest.h>

#include "Agent.Service.Lib/handlers/SetLogLevelTaskHandler.h"
#include "core/text/rjson.h"
#include "router_test_support.h"

namespace {

using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::MessageOrigin_t;
using Kind = MessageOrigin_t::Kind;

TEST(SetLogLevelOrigin, PluginsAndUnknownPeersAreRefusedTheServerAndTheAgentPass) {
    const std::string refusal = "Source [" + std::string(routingtest::kServerId) +
                                "] and Sender [%s] are not allowed for this message.";
    const struct {
        Kind kind;
        const char* pluginId;
        // The refused sender named in the text; empty when the request passes.
        const char* sender;
    } cases[] = {
        // The message claims to come from the server's endpoint.
        {Kind::Plugin, "Probe", "Probe"},
        {Kind::Unknown, "", "ZUR"},
        {Kind::Server, "", ""},
        {Kind::Agent, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(MessageOrigin_t::KindName(c.kind));
        AgentMessage_t request = routingtest::Request("SetLogLevel");
        MessageOrigin_t origin;
        origin.kind = c.kind;
        origin.pluginId = c.pluginId;
        request.SetOrigin(origin);
        // An unknown level: a request that passes is answered with it, and
        // nothing is written or told.
        request.SetMessageData("{\"logLevel\":\"loud\"}");
        AgentMessage_t response;
        SetLogLevelTaskHandler handler;
        EXPECT_TRUE(handler.GetResponseMessage(request, response, nullptr));
        const zv::rjson data = zv::rjson::parse(response.GetMessageData());
        const std::string text = data.at("errorMessage").to_string();
        EXPECT_EQ(22, data.at("errorCode").to_int32()) << text;
        if (*c.sender != '\0') {
            std::string expected = refusal;
            expected.replace(expected.find("%s"), 2, c.sender);
            EXPECT_EQ("ValidResponse", response.GetResponseStatus());
            EXPECT_EQ(0u,
                      text.find("w32_exception caught: Error [0x16], [" + expected + "], File: "))
                << text;
        } else {
            EXPECT_EQ("ErrorProcessingRequest", response.GetResponseStatus());
            EXPECT_EQ("Failed to process log level [loud]", text);
        }
    }
}

}  // namespace
