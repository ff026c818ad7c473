// Agent messages: validation, responses, time-outs, log forms and times.
#include "AsyncRpcCommon/message/AgentMessage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <regex>
#include <string>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "rpc_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
namespace pt = boost::posix_time;

AgentMessage_t Request() {
    AgentMessage_t request;
    request.SetMessageId("0a1b2c3d-0000-4000-8000-00000000000a");
    request.SetSourceEndpointId("server.ZUR");
    request.SetSenderId("sender");
    request.SetTargetEndpointId("agent.YWA");
    request.SetRecipientId("recipient");
    request.SetMessageType("GetAgentDetails");
    request.SetTimeout("45");
    return request;
}

class AgentMessage : public rpctest::RpcTest {};

TEST_F(AgentMessage, AResponseAnswersTheRequest) {
    AgentMessage_t request = Request();
    AgentMessage_t response;
    response.Set("leftover", "x");
    response.GetFiles().push_back(std::make_shared<CMemoryData>());

    AgentMessagingSupport::GetResponseMessage(request, response, true);
    EXPECT_EQ(response.GetSourceEndpointId(), "agent.YWA");
    EXPECT_EQ(response.GetSenderId(), "recipient");
    EXPECT_EQ(response.GetTargetEndpointId(), "server.ZUR");
    EXPECT_EQ(response.GetRecipientId(), "sender");
    EXPECT_EQ(response.GetMessageType(), "GetAgentDetails");
    EXPECT_EQ(response.GetResponseTo(), request.GetMessageId());
    EXPECT_EQ(response.GetTimeout(), "45");
    EXPECT_EQ(response.GetResponseStatus(), "ValidResponse");
    EXPECT_TRUE(std::regex_match(response.GetMessageId(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-"
                                            "[0-9a-f]{12}")))
        << response.GetMessageId();
    const std::string created = response.GetValue("CreationTime");
    EXPECT_TRUE(std::regex_match(created, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d")))
        << created;
    const auto age = pt::second_clock::universal_time() - response.GetCreationTime();
    EXPECT_LE(std::abs(age.total_seconds()), 5);
    EXPECT_FALSE(response.Has("leftover"));
    EXPECT_EQ(response.GetFiles().size(), 1u);  // only the properties are replaced

    // Without a new id, and with absent request keys still set (empty).
    CPropertyMap sparse{{"MessageId", "m"}, {"ResponseStatus", "validresponse"}};
    CPropertyMap answer;
    AgentMessagingSupport::GetResponseMessage(sparse, answer, false);
    EXPECT_FALSE(answer.Has("MessageId"));
    EXPECT_TRUE(answer.Has("RecipientId"));
    EXPECT_EQ(answer.GetValue("ResponseStatus"), "validresponse");
}

TEST_F(AgentMessage, FailedAndShutdownRequestsAreRefusedAfterTheResponseIsFilled) {
    struct Case {
        const char* status;
        const char* type;
        const char* text;
        const char* logged;
    } cases[] = {
        {"DeliveryFailed", "SetAgentConfigData",
         "Failed to create response message for already failed response with MessageId "
         "[0a1b2c3d-0000-4000-8000-00000000000a], status [DeliveryFailed]",
         "message is already failed response: "},
        {"", "INFRASHUTDOWNplugin",
         "Response to shutdown message is not allowed! MessageId "
         "[0a1b2c3d-0000-4000-8000-00000000000a], type [INFRASHUTDOWNplugin]",
         "response to shutdown message is not allowed: "},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        AgentMessage_t request = Request();
        request.SetResponseStatus(c.status);
        request.SetMessageType(c.type);
        request.SetMessageData("configuration secret");
        request.Set("Password", "hunter2");
        AgentMessage_t response;
        const w32_exception e = rpctest::Failure(
            [&] { AgentMessagingSupport::GetResponseMessage(request, response, true); });
        EXPECT_EQ(e.GetErrorCode(), 22u);
        EXPECT_EQ(std::string(e.what()), c.text);
        EXPECT_EQ(response.GetResponseTo(), request.GetMessageId());
        EXPECT_EQ(response.GetMessageType(), c.type);

        const auto lines = zvtest::LinesContaining(c.logged);
        ASSERT_EQ(lines.size(), 1u) << c.logged;
        EXPECT_EQ(lines[0].level, 0x10u);
        EXPECT_NE(lines[0].text.find("key=[Password], value=[*censored*]"), std::string::npos);
        EXPECT_EQ(lines[0].text.find("hunter2"), std::string::npos);
        const bool configData = std::string(c.type) == "SetAgentConfigData";
        EXPECT_EQ(lines[0].text.find("configuration secret") == std::string::npos, configData);
    }
}

TEST_F(AgentMessage, ValidityTestsOnOneTable) {
    struct Case {
        const char* name;
        CPropertyMap properties;
        bool validIdOnly, valid, response, validResponse;
    } cases[] = {
        {"empty", {}, false, false, false, true},
        {"id only", {{"MessageId", "m"}}, true, false, false, true},
        {"no recipient",
         {{"MessageId", "m"},
          {"TargetEndpointId", "t"},
          {"SourceEndpointId", "s"},
          {"SenderId", "x"}},
         true,
         false,
         false,
         true},
        {"complete",
         {{"MessageId", "m"},
          {"TargetEndpointId", "t"},
          {"SourceEndpointId", "s"},
          {"SenderId", "x"},
          {"RecipientId", "r"}},
         true,
         true,
         false,
         true},
        {"nil response",
         {{"ResponseTo", "00000000-0000-0000-0000-000000000000"},
          {"ResponseStatus", "validresponse"}},
         false,
         false,
         false,
         true},
        {"response",
         {{"ResponseTo", "m"}, {"ResponseStatus", "DeliveryFailed"}},
         false,
         false,
         true,
         false},
        {"upper-case nil is a response",
         {{"ResponseTo", "00000000-0000-0000-0000-00000000000A"}},
         false,
         false,
         true,
         true},
    };
    for (const auto& c : cases) {
        AgentMessage_t message;
        for (const auto& entry : c.properties) message.Set(entry.first, entry.second);
        EXPECT_EQ(message.IsValid(true), c.validIdOnly) << c.name;
        EXPECT_EQ(message.IsValid(false), c.valid) << c.name;
        EXPECT_EQ(message.IsResponse(), c.response) << c.name;
        EXPECT_EQ(message.IsValidResponse(), c.validResponse) << c.name;
    }
}

TEST_F(AgentMessage, AnInvalidMessageIsLoggedAndThrows14) {
    AgentMessage_t message;
    message.SetMessageId("m");
    message.Set("proxy_pwd", "secret value");
    EXPECT_NO_THROW(message.ValidateMessage("router", true));
    const w32_exception e = rpctest::Failure([&] { message.ValidateMessage("router", false); });
    EXPECT_EQ(e.GetErrorCode(), 14u);
    EXPECT_STREQ(e.what(), "Invalid message");
    const auto lines = zvtest::LinesContaining("context [router], message is invalid: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 8u);
    EXPECT_NE(lines[0].text.find("key=[proxy_pwd], value=[*censored*]"), std::string::npos);
}

TEST_F(AgentMessage, TimeoutTextGivesSecondsAndAWait) {
    struct Case {
        const char* text;
        double seconds;
        DWORD ms;
    } cases[] = {
        {"12.5", 12.5, 12500},
        {" 12.5 ", 12.5, 12500},
        {"", 300, 300000},
        {" \t ", 300, 300000},
        {"nan", NAN, 300000},
        {"-1", -1, 300000},
        {"INF", INFINITY, INFINITE},
        {"inf", INFINITY, INFINITE},
        {"4294967.2955", 4294967.2955, 0xFFFFFFFE},
        {"4294967.295", 4294967.295, 0xFFFFFFFE},
        {"4294967.296", 4294967.296, 0x100000000},
        {"1e300", 1e300, DWORD_ALL_BITS},
    };
    for (const auto& c : cases) {
        AgentMessage_t message;
        message.SetTimeout(c.text);
        const double seconds = message.GetTimeoutValue();
        if (std::isnan(c.seconds)) {
            EXPECT_TRUE(std::isnan(seconds)) << c.text;
        } else {
            EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.text;
        }
        EXPECT_EQ(message.GetTimeoutMs(), c.ms) << c.text;
    }
    for (const char* text : {"1e", "12s", "1e+", "0x10"}) {
        AgentMessage_t message;
        message.SetTimeout(text);
        EXPECT_THROW(message.GetTimeoutValue(), boost::bad_lexical_cast) << text;
        EXPECT_THROW(message.GetTimeoutMs(), boost::bad_lexical_cast) << text;
    }
    EXPECT_EQ(SecondsToTimeoutMs(-INFINITY), 300000u);
    EXPECT_EQ(SecondsToTimeoutMs(0), 0u);
}

TEST_F(AgentMessage, LogFormsShowTheAddressAndHideSecrets) {
    AgentMessage_t message = Request();
    message.SetCreationTime("2024-01-02T03:04:05");
    EXPECT_EQ(message.ToString(true),
              "MessageID [0a1b2c3d-0000-4000-8000-00000000000a], MessageType [GetAgentDetails], "
              "TargetEndpoint [agent.YWA], RecipientId [recipient], SourceEndpoint [server.ZUR], "
              "SenderId [sender], Timeout [45], CreateTime [2024-01-02T03:04:05]");
    message.SetResponseStatus("DeliveryFailed");
    message.GetFiles().push_back(std::make_shared<CMemoryData>());
    const std::string brief = message.ToString(true);
    const std::string tail =
        "CreateTime [2024-01-02T03:04:05], ResponseStatus [DeliveryFailed], "
        "files number [1]";
    EXPECT_EQ(brief.substr(brief.size() - tail.size()), tail);

    message.Set("Password", "p1");
    message.Set("proxy_pwd", "p2");
    message.Set("sharedSecret", "p3");
    message.SetMessageData("payload");
    for (const char* type : {"GetAgentConfigData", "setagentconfigdata", "GetAgentDetails"}) {
        message.SetMessageType(type);
        const std::string text = message.ToString(false);
        for (const char* key : {"Password", "proxy_pwd", "sharedSecret"}) {
            EXPECT_NE(text.find("key=[" + std::string(key) + "], value=[*censored*]"),
                      std::string::npos)
                << key;
        }
        const bool hidden = std::string(type) != "GetAgentDetails";
        EXPECT_EQ(text.find("key=[MessageData], value=[*censored*]") != std::string::npos, hidden)
            << type;
        EXPECT_EQ(text.find("payload") == std::string::npos, hidden) << type;
        EXPECT_EQ(text.substr(text.size() - 19), "], files number [1]") << text;
    }
}

TEST_F(AgentMessage, CopiesShareFilesAndContext) {
    struct Context : IAgentMessageContext {};
    AgentMessage_t message;
    const auto first = std::make_shared<Context>();
    EXPECT_EQ(message.SetMessageContext(first), nullptr);
    message.GetFiles().push_back(std::make_shared<CMemoryData>());

    const AgentMessage_t copy = message;
    EXPECT_EQ(copy.GetMessageContext(), first);
    EXPECT_EQ(copy.GetFiles().at(0), message.GetFiles().at(0));
    EXPECT_EQ(message.SetMessageContext(std::make_shared<Context>()), first);
    EXPECT_EQ(copy.GetMessageContext(), first);
}

TEST_F(AgentMessage, TheOriginTravelsWithTheObjectOnlyNeverInItsProperties) {
    AgentMessage_t message = Request();
    EXPECT_EQ(message.GetOrigin().kind, MessageOrigin_t::Kind::Agent);
    const CPropertyMap before = message;

    message.SetOrigin({MessageOrigin_t::Kind::Plugin, "p.YWWP", "p"});
    const AgentMessage_t copy = message;
    EXPECT_EQ(copy.GetOrigin().kind, MessageOrigin_t::Kind::Plugin);
    EXPECT_EQ(copy.GetOrigin().senderDeviceId, "p.YWWP");
    EXPECT_EQ(copy.GetOrigin().pluginId, "p");
    EXPECT_EQ(copy.GetMap(), before.GetMap());

    // What a peer sends is the XML form: it cannot carry an origin.
    AgentMessage_t received;
    ASSERT_TRUE(DataToPropertyMap(copy.GetTaskPropertiesData(""), received));
    EXPECT_EQ(received.GetMessageId(), copy.GetMessageId());
    EXPECT_EQ(received.GetOrigin().kind, MessageOrigin_t::Kind::Agent);
    EXPECT_TRUE(received.GetOrigin().pluginId.empty());
}

TEST_F(AgentMessage, TimesAsText) {
    const pt::ptime t(boost::gregorian::date(2024, 1, 2),
                      pt::time_duration(3, 4, 5) + pt::microseconds(123456));
    EXPECT_EQ(TimeToString(t), "24/01/02 03:04:05.123");
    EXPECT_EQ(ToMessageTimeText(t), "2024-01-02T03:04:05.123456");
    EXPECT_EQ(FromMessageTimeText("2024-01-02T03:04:05.123456"), t);

    AgentMessage_t message;
    message.SetCreationTime("2024-01-02T03:04:05.123456");
    EXPECT_EQ(message.GetCreationTime(), t);

    // A zone two hours east of UTC.
    const char* saved = ::getenv("TZ");
    const std::string previous = saved ? saved : "";
    ::setenv("TZ", "ZVT-2", 1);
    ::tzset();
    EXPECT_EQ(LocalTimeToString(t), "24/01/02 05:04:05.123");
    if (saved) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
