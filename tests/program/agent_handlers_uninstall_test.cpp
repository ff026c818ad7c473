// "UninstallAgent" from the loopback hub in task mode: the agent answers the
// hub first, then hands the request on to the probe plug-in installed as
// "Discovery", which would remove the agent's package. "AgentReprovision"
// from the hub over the program's provisioning stand-in, whose attempts all
// fail at once with code 1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent_hub_support.h"
#include "core/text/version.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

std::string TextOf(const zv::rjson& message, const std::string& key) {
    return message.has(key) ? message.at(key).to_string() : std::string("<none>");
}

// The "UninstallAgent" messages the probes writing to the folder received.
std::vector<zv::rjson> UninstallRequests(const std::string& records) {
    std::vector<zv::rjson> found;
    for (const auto& record : ProbeMessages(records)) {
        if (record.at("type").to_string() == "UninstallAgent") found.push_back(record);
    }
    return found;
}

TEST(AgentUninstallHandler, AnswersTheHubThenHandsTheRequestUnchangedToDiscovery) {
    Certificates certificates;
    HubProcess hub{HubOptions(certificates, CaIdentity(certificates), "SRVA")};
    ASSERT_NE(0, hub.Port());
    AgentFolder folder{""};
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(folder, "Discovery", "d", records.str(), "");
    Configure(folder, {{hub.Port(), "SRVA"}}, true, kAgentId, "");
    AgentRun run(folder, AgentArguments());
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return ProbePids(records.str(), "registered").size() == 1u; }, 30s))
        << folder.Log();

    std::uint64_t packed = 0;
    ywCore::InitBuildVersion(packed);
    const std::string expected = "{\"product_code\":\"zviagent\",\"status\":\"0\",\"version\":\"" +
                                 ywCore::PackedVersionText(packed) + "\"}";
    std::size_t at = 0;
    // Data the agent must neither parse nor rewrite: odd spacing, text that
    // is no JSON, and none at all.
    const std::string rows[] = {
        "{\"reason\": \"d\xc3\xa9"
        "commission\" ,\"list\":[1,  2]}",
        "not JSON at all", ""};
    for (std::size_t row = 0; row < std::size(rows); ++row) {
        const std::string& data = rows[row];
        SCOPED_TRACE(data);
        std::string requestId;
        const zv::rjson answer =
            AskAgent(hub, "UninstallAgent", data, at, "Timeout=" + HexPayload("120"), &requestId);
        ASSERT_TRUE(answer.has("ResponseTo")) << TaskLines(hub) << folder.Log();
        EXPECT_EQ(TextOf(answer, "ResponseStatus"), "ValidResponse");
        EXPECT_EQ(TextOf(answer, "MessageData"), expected);

        ASSERT_TRUE(zvtest::WaitUntil(
            [&] { return UninstallRequests(records.str()).size() == row + 1; }, 15s))
            << folder.Log();
        const zv::rjson record = UninstallRequests(records.str())[row];
        EXPECT_EQ(record.at("MessageData").to_string(), data);
        const zv::rjson forwarded = record.at("message");
        EXPECT_EQ(TextOf(forwarded, "RecipientId"), "Discovery");
        EXPECT_EQ(TextOf(forwarded, "Timeout"), "120");
        EXPECT_FALSE(forwarded.has("ResponseTo"));
        const std::string forwardId = TextOf(forwarded, "MessageId");
        EXPECT_EQ(forwardId.size(), 36u);
        EXPECT_NE(forwardId, requestId);
        EXPECT_NE(forwardId, TextOf(answer, "MessageId"));

        // The handler sends no second answer of its own.
        std::size_t later = at;
        EXPECT_TRUE(hub.WaitFor(
                           [&](const std::string& line) {
                               return line.rfind("task-message ", 0) == 0 &&
                                      line.find(requestId) != std::string::npos;
                           },
                           1s, later)
                        .empty())
            << TaskLines(hub);
    }

    // The answer had left before the request went on.
    const auto sent = LogLines(folder, "answer was sent sent, answer JSON: ");
    const auto forwards = LogLines(folder, "sending agent uninstall message: ");
    ASSERT_EQ(sent.size(), 3u) << folder.Log();
    ASSERT_EQ(forwards.size(), 3u);
    const std::string log = folder.Log();
    EXPECT_LT(log.find(sent[0]), log.find(forwards[0]));
    EXPECT_TRUE(LogLines(folder, "failed to send answer").empty());
    StopAgent(run);
}

TEST(AgentReprovisionHandler, RefusesBadDataAndAnswersTheRunningWorksResult) {
    Certificates certificates;
    HubProcess hub{HubOptions(certificates, CaIdentity(certificates), "SRVA")};
    ASSERT_NE(0, hub.Port());
    AgentFolder folder{""};
    Configure(folder, {{hub.Port(), "SRVA"}}, true, kAgentId, "");
    AgentRun run(folder, AgentArguments());
    std::size_t at = 0;

    // Refused before any provisioning starts.
    zv::rjson answer = AskAgent(hub, "AgentReprovision", "{\"RecreateCert\":\"true\"}", at);
    ASSERT_TRUE(answer.has("ResponseTo")) << TaskLines(hub) << folder.Log();
    EXPECT_EQ(TextOf(answer, "ResponseStatus"), "ErrorProcessingRequest");
    const auto error = zv::rjson::parse(TextOf(answer, "MessageData"));
    EXPECT_EQ(error.at("errorMessage").to_string(),
              "JSON value is not a boolean.  Cannot convert it to a bool.");
    EXPECT_TRUE(LogLines(folder, "recreate certificate flag [").empty());

    // The agent names no trust for the provisioning server, so the first
    // attempt is refused and the work goes on retrying. The first request
    // starts the work; once the attempt has ended, the next request joins
    // the running work and its answer carries the refusal, which names the
    // options that would trust the server.
    answer = AskAgent(hub, "AgentReprovision", "", at, "Timeout=" + HexPayload("4"));
    EXPECT_EQ(TextOf(answer, "ResponseStatus"), "ValidResponse") << TaskLines(hub);
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] { return !LogLines(folder, "Provision failed with error code [0x102]").empty(); }, 60s))
        << folder.Log();
    answer = AskAgent(hub, "AgentReprovision", "{\"RecreateCert\":true,\"SessionsReset\":1}", at,
                      "Timeout=" + HexPayload("4"));
    EXPECT_EQ(TextOf(answer, "ResponseStatus"), "ValidResponse") << TaskLines(hub);
    const auto result = zv::rjson::parse(TextOf(answer, "MessageData"));
    EXPECT_EQ(result.at("ProvisionCode").to_number<std::uint32_t>(), 258u);
    const std::string message = result.at("ProvisionMessage").to_string();
    EXPECT_NE(message.find("provisioning server certificate is not trusted"), std::string::npos)
        << message;
    EXPECT_NE(message.find("provisionCaFile"), std::string::npos) << message;
    EXPECT_NE(message.find("provisionCaThumbprint"), std::string::npos) << message;
    EXPECT_EQ(LogLines(folder, "recreate certificate flag [0], timeout [").size(), 1u)
        << folder.Log();
    EXPECT_EQ(LogLines(folder,
                       "provision work is already running, request joins it, recreate "
                       "certificate flag [1]")
                  .size(),
              1u);
    StopAgent(run);
}

}  // namespace
