// The agent's error responses: addressing, status and the JSON error object.
#include <gtest/gtest.h>

#include <string>

#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "core/errors/exceptions.h"
#include "core/text/rjson.h"
#include "log_capture.h"

namespace {

using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::MessageOrigin_t;

AgentMessage_t ErrorRequest() {
    AgentMessage_t request;
    request.SetMessageId("6f1c2a3b-0000-4000-8000-000000000001");
    request.SetSourceEndpointId("p.YWWP");
    request.SetSenderId("p");
    request.SetTargetEndpointId("AGENT-1.YWA");
    request.SetRecipientId("Discovery");
    request.SetMessageType("GetDetails");
    return request;
}

class ErrorResponse : public zvtest::FreshLogCaptureTest {};

TEST_F(ErrorResponse, MessageDataIsTheCompactErrorObject) {
    const struct {
        DWORD code;
        std::string context;
        std::string text;
        std::string data;
    } cases[] = {
        {22, "MessageData: DeliveryFailed, message was not persisted", "",
         R"({"errorCode":22,"errorMessage":"MessageData: DeliveryFailed, message was not persisted"})"},
        {34, "MessageData: DeliveryFailed", "taskError",
         R"({"errorCode":34,"errorMessage":"MessageData: DeliveryFailed: taskError"})"},
        {0xFFFFFFFF, "X", "", R"({"errorCode":4294967295,"errorMessage":"X"})"},
        {34, "Invalid message type [a\"b\\]", "",
         R"({"errorCode":34,"errorMessage":"Invalid message type [a\"b\\]"})"},
        {5, "line\nbreak\x01", "", R"({"errorCode":5,"errorMessage":"line\nbreak\u0001"})"},
    };
    for (const auto& c : cases) {
        AgentMessage_t response;
        AgentTaskHandlerBase::BuildErrorResponse(response, ErrorRequest(), c.code, c.context,
                                                 c.text);
        EXPECT_EQ(response.GetMessageData(), c.data) << c.context;
        const zv::rjson parsed = zv::rjson::parse(response.GetMessageData());
        EXPECT_EQ(parsed.at("errorMessage").to_string(),
                  c.text.empty() ? c.context : c.context + ": " + c.text);
    }
}

TEST_F(ErrorResponse, AnswersTheRequestFromTheAgentServiceAsFailedDelivery) {
    AgentMessage_t request = ErrorRequest();
    request.SetOrigin({MessageOrigin_t::Kind::Plugin, "p.YWWP", "p"});
    const auto response = AgentTaskHandlerBase::MakeErrorResponse(request, 22, "c", "");

    EXPECT_EQ(response->GetResponseTo(), request.GetMessageId());
    EXPECT_FALSE(response->GetMessageId().empty());
    EXPECT_NE(response->GetMessageId(), request.GetMessageId());
    EXPECT_EQ(response->GetSourceEndpointId(), "AGENT-1.YWA");
    EXPECT_EQ(response->GetTargetEndpointId(), "p.YWWP");
    EXPECT_EQ(response->GetRecipientId(), "p");
    EXPECT_EQ(response->GetSenderId(), "AgentService");
    EXPECT_EQ(response->GetResponseStatus(), "DeliveryFailed");
    EXPECT_EQ(response->GetMessageType(), "GetDetails");
    // The agent made it: the request's origin does not pass to the answer.
    EXPECT_EQ(response->GetOrigin().kind, MessageOrigin_t::Kind::Agent);
    EXPECT_TRUE(zvtest::AnyLogContains("response message: "));
}

TEST_F(ErrorResponse, RequestsThatMayNotBeAnsweredThrow) {
    AgentMessage_t failed = ErrorRequest();
    failed.SetResponseTo("6f1c2a3b-0000-4000-8000-000000000000");
    failed.SetResponseStatus("DeliveryFailed");
    AgentMessage_t shutdown = ErrorRequest();
    shutdown.SetMessageType("infraShutdownPlugin");

    for (const AgentMessage_t* request : {&failed, &shutdown}) {
        EXPECT_THROW(AgentTaskHandlerBase::MakeErrorResponse(*request, 22, "c", ""), w32_exception)
            << request->GetMessageType();
    }
    EXPECT_FALSE(zvtest::AnyLogContains("response message: "));
}

}  // namespace
