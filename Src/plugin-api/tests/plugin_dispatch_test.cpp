// How the program object dispatches the agent's messages: its callbacks
// first, in id order, then the built-in handler of the type, then the
// error answer of a request nobody handled; failed deliveries, and the
// registration values kept from "infraRegisterPlugin".
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "Agent.Plugin.Client/Agent2PluginTaskHandler.h"
#include "plugin_test_support.h"

namespace {

using namespace pluginapitest;
using ywAsyncRpcCommon::AgentMessage_t;
using zv::agent::MessagePtr;

constexpr const char* kRequestId = "1d2c3b4a-5f6e-4a8b-9c0d-112233445566";
constexpr const char* kPingData = R"({"version":"0.0.0.0","status":"up"})";

class PluginDispatchTest : public PluginApiTest {
protected:
    // The error answer to the request of kRequestId, which must be the one
    // message sent.
    void ExpectOneErrorAnswer() {
        const auto messages = Sent();
        ASSERT_EQ(1u, messages.size());
        const AgentMessage_t& answer = messages[0];
        EXPECT_EQ("ErrorProcessingRequest", answer.GetResponseStatus());
        EXPECT_EQ(kRequestId, answer.GetResponseTo());
        EXPECT_EQ("agent-device", answer.GetSourceEndpointId());
        EXPECT_EQ("server-device", answer.GetTargetEndpointId());
        EXPECT_EQ("MyPlugin", answer.GetSenderId());
        EXPECT_EQ("Portal", answer.GetRecipientId());
        EXPECT_FALSE(answer.Has("MessageData"));
    }
};

TEST_F(PluginDispatchTest, CallbacksRunInIdOrderUntilOneTakesTheMessage) {
    auto& plugin = Recorded();
    std::vector<std::string> calls;
    EXPECT_EQ(0, plugin.AddMessageCallback([&](MessagePtr m) {
        calls.push_back("first " + m->GetMessageType());
        return false;
    }));
    EXPECT_EQ(1, plugin.AddMessageCallback([&](MessagePtr m) {
        calls.push_back("second " + m->GetMessageType());
        return m->GetMessageType() == "Mine";
    }));
    EXPECT_EQ(2, plugin.AddMessageCallback([&](MessagePtr) {
        calls.push_back("third");
        return true;
    }));
    EXPECT_EQ(0, plugin.AddMessageFailedCallback([](MessagePtr) { return false; }));
    EXPECT_EQ(0, plugin.AddConfigCallback([](ywAsyncRpcCommon::CMapXml&) {}));
    EXPECT_EQ(1, plugin.AddConfigCallback([](ywAsyncRpcCommon::CMapXml&) {}));

    plugin.OnMessage(Request("Mine", kRequestId));
    plugin.OnMessage(Request("Other", kRequestId));
    EXPECT_EQ((std::vector<std::string>{"first Mine", "second Mine", "first Other", "second Other",
                                        "third"}),
              calls);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(1u, zvtest::LinesContaining(std::string("Plugin message received [Mine], id [") +
                                          kRequestId + "], response to [], data length [0]")
                      .size());
}

TEST_F(PluginDispatchTest, BuiltinAnswersOnlyExactTypesThatNoCallbackTook) {
    struct Row {
        const char* type;
        bool callbackTakes;
        const char* answerData;  // null: the error answer
    };
    const Row rows[] = {
        {"infraPing", false, kPingData},
        {"infraPing", true, nullptr},
        {"CollectPluginDiagnostics", false, "{}"},
        {"infraping", false, nullptr},
        {"InfraPing", false, nullptr},
        {"infraPingX", false, nullptr},
        {"NoSuchType", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.type) + (row.callbackTakes ? " taken" : ""));
        auto& plugin = Recorded();
        plugin.AddMessageCallback([&](MessagePtr) { return row.callbackTakes; });
        plugin.OnMessage(Request(row.type, kRequestId));
        if (row.callbackTakes) {
            EXPECT_TRUE(Sent().empty());
        } else if (row.answerData == nullptr) {
            ExpectOneErrorAnswer();
            EXPECT_EQ(1u, zvtest::LinesContaining(std::string("Unhandled request [") + row.type +
                                                  "], id [" + kRequestId + "]")
                              .size());
        } else {
            const auto messages = Sent();
            ASSERT_EQ(1u, messages.size());
            EXPECT_EQ(row.answerData, messages[0].GetMessageData());
            EXPECT_EQ("ValidResponse", messages[0].GetResponseStatus());
            EXPECT_EQ(kRequestId, messages[0].GetResponseTo());
            EXPECT_EQ("server-device", messages[0].GetTargetEndpointId());
            EXPECT_EQ("Portal", messages[0].GetRecipientId());
            EXPECT_FALSE(zv::agent::IsNilId(messages[0].GetMessageId()));
            EXPECT_EQ(1u, zvtest::LinesContaining("Plugin message sending [ [" +
                                                  std::string(row.type) + "], id [")
                              .size());
        }
        impl.reset();
        sent.clear();
    }
}

TEST_F(PluginDispatchTest, ResponsesNobodyTakesAreOnlyLogged) {
    auto& plugin = Recorded();
    for (const char* type : {"infraPing", "CollectPluginDiagnostics", "NoSuchType"}) {
        AgentMessage_t response = Request(type, "9a8b7c6d-0000-4000-8000-000000000001");
        response.SetResponseTo(kRequestId);
        plugin.OnMessage(response);
        EXPECT_EQ(1u,
                  zvtest::LinesContaining(std::string("Unhandled response [") + type + "]").size());
    }
    // A callback that throws for a response: nothing is sent either.
    plugin.AddMessageCallback([](MessagePtr) -> bool { throw std::runtime_error("boom"); });
    AgentMessage_t response = Request("Other", "9a8b7c6d-0000-4000-8000-000000000002");
    response.SetResponseTo(kRequestId);
    plugin.OnMessage(response);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PluginDispatchTest, ThrowingCallbackStopsLaterOnesAndTheBuiltin) {
    auto& plugin = Recorded();
    int later = 0;
    plugin.AddMessageCallback(
        [](MessagePtr) -> bool { throw std::runtime_error("callback broke"); });
    plugin.AddMessageCallback([&](MessagePtr) {
        ++later;
        return false;
    });
    plugin.OnMessage(Request("infraPing", kRequestId));
    EXPECT_EQ(0, later);
    ExpectOneErrorAnswer();
    const auto failures = zvtest::LinesContaining("Processing failed with error=[");
    ASSERT_EQ(1u, failures.size());
    EXPECT_NE(std::string::npos, failures[0].text.find("callback broke"));
    EXPECT_EQ(ywCore::logger::error, failures[0].level);
}

// "infraRegisterPlugin" is made by the client library with the nil id; an
// answer would reach the agent as a new request.
TEST_F(PluginDispatchTest, RequestWithoutIdIsNeverAnswered) {
    for (const char* id : {kNilId, ""}) {
        SCOPED_TRACE(id);
        auto& plugin = Recorded();
        plugin.AddMessageCallback([](MessagePtr) -> bool { throw std::runtime_error("no"); });
        AgentMessage_t registration = Request("infraRegisterPlugin", id);
        registration.SetMessageData(R"({"_agent_deviceID":"agent-1"})");
        plugin.OnMessage(registration);
        plugin.OnMessage(Request("NoSuchType", id));
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(2u, zvtest::LinesContaining("Unhandled request [").size());
        EXPECT_EQ("", plugin.GetAgentDeviceId());
        impl.reset();
    }
}

TEST_F(PluginDispatchTest, RegistrationKeepsAgentIdAndDistinctServerIds) {
    auto& plugin = Recorded();
    const auto registerWith = [&](const std::string& data) {
        AgentMessage_t message = Request("infraRegisterPlugin", kNilId);
        message.SetMessageData(data);
        plugin.OnMessage(message);
    };
    EXPECT_EQ("", plugin.GetAgentDeviceId());
    EXPECT_EQ("", plugin.GetAmsDeviceId());
    // Registered before the agent knew its server: no server id is kept, so
    // the one of the next registration becomes the first.
    registerWith(R"({"_agent_deviceID":"agent-0","_ams_deviceID":""})");
    registerWith(R"({"_agent_deviceID":"agent-0","_ams_deviceID":null})");
    EXPECT_EQ("", plugin.GetAmsDeviceId());
    registerWith(R"({"_agent_deviceID":"agent-1","_ams_deviceID":"server-1"})");
    registerWith(R"({"_agent_deviceID":"agent-2","_ams_deviceID":"server-1"})");
    registerWith(R"({"_agent_deviceID":"agent-3","_ams_deviceID":"server-2"})");
    EXPECT_EQ("agent-3", plugin.GetAgentDeviceId());
    EXPECT_EQ("server-1", plugin.GetAmsDeviceId());
    registerWith(R"({"_agent_deviceID":null,"_ams_deviceID":"server-1"})");
    EXPECT_EQ("", plugin.GetAgentDeviceId());

    struct Row {
        const char* data;
        const char* error;
    };
    const Row failures[] = {
        {R"({"_agent_deviceID":7})", "JSON value is not a string.  Cannot convert it to a string."},
        {"", "The document is empty."},
    };
    for (const Row& row : failures) {
        zvtest::ClearLog();
        registerWith(R"({"_agent_deviceID":"agent-4"})");
        registerWith(row.data);
        const auto lines = zvtest::LinesContaining("Processing failed with error=[");
        ASSERT_EQ(1u, lines.size()) << row.data;
        EXPECT_NE(std::string::npos, lines[0].text.find(row.error)) << lines[0].text;
        EXPECT_EQ("agent-4", plugin.GetAgentDeviceId());
    }
    EXPECT_EQ("server-1", plugin.GetAmsDeviceId());
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PluginDispatchTest, KeptMessageOutlivesItsDelivery) {
    auto& plugin = Recorded();
    MessagePtr kept;
    plugin.AddMessageCallback([&](MessagePtr message) {
        kept = message;
        return true;
    });
    auto incoming = std::make_unique<AgentMessage_t>(Request("Later", kRequestId));
    incoming->SetMessageData("{\"keep\":\"me\"}");
    plugin.OnMessage(*incoming);
    // The client library reuses, then frees, its message after the delivery.
    incoming->SetMessageType("Reused");
    incoming->SetMessageData("");
    incoming.reset();
    auto read = std::async(std::launch::async, [kept] {
        return kept->GetMessageType() + " " + kept->GetMessageData() + " " + kept->GetMessageId();
    });
    EXPECT_EQ(std::string("Later {\"keep\":\"me\"} ") + kRequestId, read.get());
}

// The plug-in client's task handler offers its message for the time of
// the delivery: that message is taken over, its data not copied (a large
// request would otherwise be held twice); any other message is copied and
// stays as it was.
TEST_F(PluginDispatchTest, AHandedOverMessageIsTakenAndAnyOtherCopied) {
    auto& plugin = Recorded();
    MessagePtr kept;
    plugin.AddMessageCallback([&](MessagePtr message) {
        kept = message;
        return true;
    });
    const std::string data(1 << 16, 'd');
    AgentMessage_t offered = Request("Large", kRequestId);
    offered.SetMessageData(data);
    const char* const buffer = offered.find("MessageData")->second.data();
    {
        const ZorvikAgentPluginClientImpl::MessageHandOver handOver(offered);
        plugin.OnMessage(offered);
        // Taken once: a second delivery of it within the offer copies.
        EXPECT_EQ(nullptr, ZorvikAgentPluginClientImpl::TakeDeliveredMessage(offered));
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ("Large", kept->GetMessageType());
    EXPECT_EQ(data, kept->GetMessageData());
    const auto taken = kept->GetAgentMessage().find("MessageData");
    ASSERT_NE(kept->GetAgentMessage().end(), taken);
    EXPECT_EQ(buffer, taken->second.data());

    AgentMessage_t other = Request("Other", kRequestId);
    other.SetMessageData(data);
    {
        AgentMessage_t elsewhere = Request("Elsewhere", kRequestId);
        const ZorvikAgentPluginClientImpl::MessageHandOver handOver(elsewhere);
        plugin.OnMessage(other);
        EXPECT_EQ(&elsewhere, ZorvikAgentPluginClientImpl::TakeDeliveredMessage(elsewhere));
    }
    EXPECT_EQ("Other", kept->GetMessageType());
    EXPECT_EQ(data, kept->GetMessageData());
    EXPECT_EQ(data, other.GetMessageData());
    EXPECT_EQ(nullptr, ZorvikAgentPluginClientImpl::TakeDeliveredMessage(other));
}

TEST_F(PluginDispatchTest, FailedDeliveryGoesToCallbacksOrTheWarning) {
    auto& plugin = Recorded();
    const AgentMessage_t failed = Request("Report", kRequestId);
    plugin.OnMessageFailed(failed);
    EXPECT_EQ(1u, zvtest::LinesContaining(std::string("Failed to send message [") + kRequestId +
                                          "] of type [Report].")
                      .size());

    std::vector<std::string> calls;
    plugin.AddMessageFailedCallback([&](MessagePtr m) {
        calls.push_back("first " + m->GetMessageId());
        return false;
    });
    plugin.AddMessageFailedCallback([&](MessagePtr m) {
        calls.push_back("second");
        return m->GetMessageType() == "Report";
    });
    zvtest::ClearLog();
    plugin.OnMessageFailed(failed);
    EXPECT_EQ((std::vector<std::string>{std::string("first ") + kRequestId, "second"}), calls);
    EXPECT_TRUE(zvtest::LinesContaining("Failed to send message [").empty());
    EXPECT_EQ(1u, zvtest::LinesContaining("Plugin message failed [Report]").size());

    // Neither takes "Other" until a third does.
    AgentMessage_t other = Request("Other", kRequestId);
    plugin.OnMessageFailed(other);
    EXPECT_EQ(1u, zvtest::LinesContaining("] of type [Other].").size());
    plugin.AddMessageFailedCallback([](MessagePtr) { return true; });
    zvtest::ClearLog();
    plugin.OnMessageFailed(other);
    EXPECT_TRUE(zvtest::LinesContaining("] of type [Other].").empty());
    EXPECT_TRUE(Sent().empty());
}

// A level name the log-level table does not know is applied nowhere, so the
// configuration file beside the test program stays as it is.
TEST_F(PluginDispatchTest, SetLogLevelIsTakenWithoutAnswerOrAnsweredAsError) {
    auto& plugin = Recorded();
    AgentMessage_t request = Request("SetLogLevel", kRequestId);
    request.SetMessageData(R"({"logLevel":"NOISY"})");
    plugin.OnMessage(request);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(1u, zvtest::LinesContaining("log level message was received; config processing "
                                          "result flag [")
                      .size());
    EXPECT_EQ(1u, zvtest::LinesContaining("], message data [NOISY]").size());

    request.SetMessageData(R"({"loglevel":"DEBUG"})");
    plugin.OnMessage(request);
    ExpectOneErrorAnswer();
    const auto failures = zvtest::LinesContaining("Processing failed with error=[");
    ASSERT_EQ(1u, failures.size());
    EXPECT_NE(std::string::npos, failures[0].text.find("Key not found"));
}

TEST_F(PluginDispatchTest, ConfigCallbacksSeeTheProcessedDocument) {
    auto& plugin = Recorded();
    std::vector<std::string> seen;
    plugin.AddConfigCallback([&](ywAsyncRpcCommon::CMapXml& document) {
        seen.push_back("first " + document.GetRootName());
    });
    plugin.AddConfigCallback([&](ywAsyncRpcCommon::CMapXml&) { seen.push_back("second"); });
    ywAsyncRpcCommon::CMapXml document("configuration");
    document.SetValue("mine", "key", "value");
    ZorvikAgentPluginClientImpl::TaskExecuter::instance()->ProcessConfigXml(document);
    EXPECT_EQ((std::vector<std::string>{"first configuration", "second"}), seen);
    // A document processed after the plug-in has gone reaches none of them.
    impl.reset();
    ZorvikAgentPluginClientImpl::TaskExecuter::instance()->ProcessConfigXml(document);
    EXPECT_EQ(2u, seen.size());
}

}  // namespace
