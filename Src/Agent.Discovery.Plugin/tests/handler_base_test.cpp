// Package requests through the handler base: one request at a time, one
// answer per request, the failure replies and what the manager is handed.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/errors/BasicException.h"
#include "core/errors/exceptions.h"
#include "handler_test_support.h"

namespace discoverytest {
namespace {

constexpr const char* kFirstId = "5A6B7C8D-1111-4000-8000-00000000AB01";
constexpr const char* kFirstIdLower = "5a6b7c8d-1111-4000-8000-00000000ab01";
constexpr const char* kSecondId = "5A6B7C8D-2222-4000-8000-00000000CD02";
constexpr const char* kSecondIdLower = "5a6b7c8d-2222-4000-8000-00000000cd02";

using BaseTest = HandlerTest;

TEST_F(BaseTest, ASecondRequestWhileOneRunsGetsOneRefusalAndTheFirstGoesOn) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    manager.script = [&](const std::string& operation, MessageTransaction&) {
        if (operation == "evaluateapplicability") {
            started.set_value();
            released.wait();
        }
        return IAgentPluginManager::result_t{R"({"applicable":true})", true};
    };
    std::future<bool> first = std::async(std::launch::async, [&] {
        return handler->ProcessMessage(
            Incoming("EvaluateApplicability", kFirstId, R"({"packages":[]})"));
    });
    ASSERT_EQ(std::future_status::ready, started.get_future().wait_for(std::chrono::seconds(30)));

    EXPECT_TRUE(handler->ProcessMessage(Incoming("DetectPlugins", kSecondId, "{}")));
    auto sent = handler->Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kSecondId, sent[0]->GetResponseTo());
    EXPECT_EQ(zv::agent::ErrorProcessingRequest, sent[0]->GetResponseStatus());
    const std::string refusal = std::string("The request with message id '") + kSecondIdLower +
                                "' of type 'DetectPlugins' failed because another operation is "
                                "pending. The pending operation has message id '" +
                                kFirstIdLower + "', type EvaluateApplicability";
    const std::string data = sent[0]->GetMessageData();
    EXPECT_EQ(
        0u,
        data.find(
            R"({"ErrorContext":"operationInProgress","Result":"ywException caught: Error [0x652], [)"))
        << data;
    const auto members = Members(data);
    EXPECT_EQ(0u, members.at("Result").find("ywException caught: Error [0x652], [" + refusal +
                                            "], File: "));
    EXPECT_EQ(kSecondId, members.at("transactionId"));

    // The pending request resent in other letter case is ignored.
    EXPECT_TRUE(handler->ProcessMessage(Incoming("EvaluateApplicability", kFirstIdLower)));
    EXPECT_EQ(1u, handler->Sent().size());
    EXPECT_EQ(std::vector<std::string>{"evaluateapplicability"}, manager.Calls());

    release.set_value();
    EXPECT_TRUE(first.get());
    sent = handler->Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(kFirstId, sent[1]->GetResponseTo());
    EXPECT_EQ(zv::agent::ValidResponse, sent[1]->GetResponseStatus());
    EXPECT_EQ(R"({"applicable":true})", sent[1]->GetMessageData());

    // Nothing is pending any more: the next request runs.
    EXPECT_TRUE(handler->ProcessMessage(Incoming("DetectPlugins", kSecondId)));
    EXPECT_EQ(2u, manager.Calls().size());
    EXPECT_EQ(zv::agent::ValidResponse, handler->Sent().back()->GetResponseStatus());
}

TEST_F(BaseTest, EveryOutcomeOfAPackageRequestIsAnsweredExactlyOnce) {
    enum class Outcome { Handled, NotHandled, StringException, OtherError, Busy };
    struct Row {
        Outcome outcome;
        zv::agent::DeliveryStatus status;
        const char* context;     // null: the data is the manager's reply
        const char* resultHead;  // the beginning of "Result"
    };
    const Row rows[] = {
        {Outcome::Handled, zv::agent::ValidResponse, nullptr, nullptr},
        {Outcome::NotHandled, zv::agent::ErrorProcessingRequest, nullptr, nullptr},
        {Outcome::StringException, zv::agent::ErrorProcessingRequest, "jsonParsingFailure",
         "A json parsing error occurred. Not an object"},
        {Outcome::OtherError, zv::agent::ErrorProcessingRequest, "generalFailure",
         "ywException caught: Error [0x5], [denied], File: "},
        {Outcome::Busy, zv::agent::ErrorProcessingRequest, "operationInProgress",
         "ywException caught: Error [0x652], [busy], File: "},
    };
    const std::pair<const char*, const char*> types[] = {
        {"EvaluateApplicability", "evaluateapplicability"},
        {"DetectPlugins", "detectplugins"},
        {"UninstallPlugins", "uninstallplugins"},
        {"Reboot", "reboot"},
    };
    Outcome outcome = Outcome::Handled;
    manager.script = [&](const std::string&, MessageTransaction&) -> IAgentPluginManager::result_t {
        switch (outcome) {
            case Outcome::Handled:
                return {R"({"done":1})", true};
            case Outcome::NotHandled:
                return {R"({"done":0})", false};
            case Outcome::StringException:
                throw zv::basic_exception<std::string>("Not an object");
            case Outcome::OtherError:
                throw ywException(5, "denied");
            case Outcome::Busy:
                throw ywException(1618, "busy");
        }
        return {};
    };
    for (const auto& type : types) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(type.first) + " outcome " +
                         std::to_string(static_cast<int>(row.outcome)));
            outcome = row.outcome;
            const std::size_t before = handler->Sent().size();
            EXPECT_TRUE(handler->ProcessMessage(Incoming(type.first, kFirstId, "{}")));
            EXPECT_EQ(type.second, manager.Calls().back());
            const auto sent = handler->Sent();
            ASSERT_EQ(before + 1, sent.size());
            EXPECT_EQ(kFirstId, sent.back()->GetResponseTo());
            EXPECT_EQ(row.status, sent.back()->GetResponseStatus());
            const std::string data = sent.back()->GetMessageData();
            if (!row.context) {
                EXPECT_EQ(row.outcome == Outcome::Handled ? R"({"done":1})" : R"({"done":0})",
                          data);
                continue;
            }
            const auto members = Members(data);
            EXPECT_EQ(row.context, members.at("ErrorContext"));
            EXPECT_EQ(0u, members.at("Result").find(row.resultHead)) << data;
            EXPECT_EQ(kFirstId, members.at("transactionId"));
        }
    }
}

TEST_F(BaseTest, TheManagerGetsTheRequestAsReceivedAndTheChannelStamp) {
    // The data is handed over, not copied: the pending request holds none
    // of it while the operation runs.
    std::string pendingData = "<not called>";
    manager.script = [&](const std::string&, MessageTransaction& t) {
        const auto pending = handler->FindPendingRequest(t.msgId);
        pendingData = pending ? pending->GetMessageData() : "<not pending>";
        return IAgentPluginManager::result_t{"{}", true};
    };
    const std::pair<const char*, bool> channels[] = {
        {"agent", true},   {"server", true},  {"server-plain", false},
        {"plugin", false}, {"Server", false}, {nullptr, false},
    };
    for (const auto& channel : channels) {
        SCOPED_TRACE(channel.first ? channel.first : "(none)");
        std::map<std::string, std::string> properties;
        if (channel.first) properties["_origin_channel"] = channel.first;
        EXPECT_TRUE(handler->ProcessMessage(
            Incoming("DetectPlugins", kFirstId, R"({"a":"b"})", properties)));
        const MessageTransaction transaction = manager.Transactions().back();
        EXPECT_EQ(kFirstId, transaction.msgId);
        EXPECT_EQ(R"({"a":"b"})", transaction.requestJson);
        EXPECT_EQ("", pendingData);
        EXPECT_FALSE(transaction.responded);
        EXPECT_EQ(handler.get(), transaction.listener);
        EXPECT_EQ(channel.second, transaction.authenticatedChannel);
    }
}

TEST_F(BaseTest, AFailureAfterTheInstallationStartIsReportedOnlyAsInstallationFailed) {
    manager.script = [&](const std::string&,
                         MessageTransaction& t) -> IAgentPluginManager::result_t {
        t.listener->InstallationStarted(t.msgId, t.msgId);
        t.responded = true;
        throw ywException(5, "copy failed");
    };
    EXPECT_FALSE(handler->HandlePluginManagerMessage(Incoming("InstallPlugins", kFirstId, "{}"),
                                                     &IAgentPluginManager::installplugins, false,
                                                     true));
    const auto sent = handler->Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(kFirstId, sent[0]->GetResponseTo());
    EXPECT_EQ(std::string(R"({"transactionId":")") + kFirstId + "\"}", sent[0]->GetMessageData());
    EXPECT_EQ("PluginsInstallationFailed", sent[1]->GetMessageType());
    EXPECT_FALSE(sent[1]->IsResponse());
    EXPECT_EQ("Portal", sent[1]->GetRecipientId());
    EXPECT_EQ(zv::agent::ErrorProcessingRequest, sent[1]->GetResponseStatus());
    const auto members = Members(sent[1]->GetMessageData());
    EXPECT_EQ("generalFailure", members.at("ErrorContext"));
    EXPECT_EQ(0u, members.at("Result").find("ywException caught: Error [0x5], [copy failed]"));
    EXPECT_EQ(kFirstId, members.at("transactionId"));
    // The request is no longer pending.
    EXPECT_FALSE(handler->FindPendingRequest(kFirstId));
}

TEST_F(BaseTest, AResponseIsNoPackageRequest) {
    EXPECT_FALSE(handler->HandlePluginManagerMessage(
        Incoming("Reboot", kFirstId, "{}", {{"ResponseTo", kSecondId}}),
        &IAgentPluginManager::reboot, true, true));
    EXPECT_TRUE(manager.Calls().empty());
    EXPECT_TRUE(handler->Sent().empty());
}

TEST_F(BaseTest, ErrorContextOfAnErrorCode) {
    const std::pair<DWORD, const char*> rows[] = {
        {1618, "operationInProgress"},
        {0, "generalFailure"},
        {5, "generalFailure"},
        {1619, "generalFailure"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.second, MessageHandlerBase::getErrorContext(row.first));
}

}  // namespace
}  // namespace discoverytest
