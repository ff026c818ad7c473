// The agent details: the members and their order, the addresses without
// loopback ones, and the settings the details report.
#include <gtest/gtest.h>

#include <list>
#include <regex>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/handlers/GetDetailsTaskHandler.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "agent_test_support.h"
#include "log_capture.h"

namespace {

using ywAsyncRpcCommon::AgentMessage_t;

constexpr const char* kDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The members before "ip", in their order.
const std::vector<std::string> kLeadingMembers = {
    "deviceId",   "version",       "hostname",       "dnsName",      "osType",      "osVersion",
    "CPU",        "numProcessors", "osDistro",       "agentCPU",     "logLevel",    "timeUTC",
    "timezone",   "tzOffset",      "LastBootUpTime", "rtOsType",     "rtOsVersion", "rtOsDistro",
    "pkg_distro", "pkg_cpuarch",   "pkg_osversion",  "updateEnabled"};

class GetDetailsTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
    }
    void TearDown() override {
        ywAsyncRpcCommon::SetAddressQueryForTests(nullptr);
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    // The details the agent configured with these executer keys answers,
    // the machine's addresses being the list.
    static zv::rjson Details(const std::string& keys, const std::list<std::string>& addresses) {
        auto document = agenttest::Document(
            agenttest::Executer("<deviceID>" + std::string(kDeviceId) + "</deviceID>" + keys));
        TaskExecuter::instance()->ProcessConfigXml(document);
        ywAsyncRpcCommon::SetAddressQueryForTests(
            [addresses](std::list<utf_string>& found) { found = addresses; });

        AgentMessage_t request;
        request.SetMessageId("7d444840-9dc0-11d1-b245-5ffdce74fad2");
        request.SetSourceEndpointId("server.ZUR");
        request.SetSenderId("ZUR");
        request.SetTargetEndpointId(kDeviceId);
        request.SetRecipientId("AgentService");
        request.SetMessageType("GetDetails");
        request.SetMessageData("{\"ignored\":1}");
        AgentMessage_t response;
        EXPECT_TRUE(GetDetailsTaskHandler().GetResponseMessage(request, response, nullptr));
        EXPECT_EQ(response.GetResponseTo(), request.GetMessageId());
        EXPECT_EQ(response.GetResponseStatus(), "ValidResponse");
        return zv::rjson::parse(response.GetMessageData());
    }
    static std::vector<std::string> MemberNames(const zv::rjson& object) {
        std::vector<std::string> names;
        for (const auto& member : object.value().GetObject()) {
            names.emplace_back(member.name.GetString(), member.name.GetStringLength());
        }
        return names;
    }
};

TEST_F(GetDetailsTest, AddressesAreReportedWithoutLoopbackOnesAndOnlyWhenThereAreAny) {
    const struct {
        const char* label;
        std::list<std::string> addresses;
        std::vector<std::string> ip;  // empty: no "ip" member
    } cases[] = {
        {"loopback only", {"127.0.0.1", "::1", "127.0.1.1"}, {}},
        {"none", {}, {}},
        {"mixed", {"127.0.0.1", "10.1.2.3", "::1", "fe80::1%eth0"}, {"10.1.2.3", "fe80::1%eth0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const zv::rjson details = Details("", c.addresses);
        std::vector<std::string> expected = kLeadingMembers;
        if (!c.ip.empty()) expected.push_back("ip");
        expected.push_back("FIPS_mode");
        EXPECT_EQ(MemberNames(details), expected);
        if (!c.ip.empty()) {
            EXPECT_EQ(details.at("ip").to_vector(), c.ip);
        }
        TaskExecuter::destroy();
    }
}

TEST_F(GetDetailsTest, ReportsTheAgentsSettingsAsTexts) {
    const struct {
        const char* keys;
        const char* updateEnabled;
    } cases[] = {
        {"<AutoUpgrade>false</AutoUpgrade>", "false"},
        {"<AutoUpgrade>true</AutoUpgrade>", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const zv::rjson details =
            Details(std::string(c.keys) +
                        "<pkg_distro>distro-x</pkg_distro><pkg_cpuarch>arch-y</pkg_cpuarch>",
                    {"10.0.0.9"});
        EXPECT_EQ(details.at("updateEnabled").to_string(), c.updateEnabled);
        EXPECT_EQ(details.at("deviceId").to_string(), kDeviceId);
        EXPECT_EQ(details.at("pkg_distro").to_string(), "distro-x");
        EXPECT_EQ(details.at("pkg_cpuarch").to_string(), "arch-y");
        EXPECT_EQ(details.at("version").to_string(), TaskExecuter::GetAgentVersion());
        EXPECT_EQ(details.at("FIPS_mode").to_string(), "false");
        EXPECT_TRUE(std::regex_match(details.at("timeUTC").to_string(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
        EXPECT_FALSE(details.at("LastBootUpTime").to_string().empty());
        // Every member but the address list is a text, none of them left
        // out for a missing property.
        for (const auto& name : MemberNames(details)) {
            if (name != "ip") {
                EXPECT_TRUE(details.at(name).is_string()) << name;
            }
        }
        EXPECT_FALSE(details.has(".NET4.5"));
        TaskExecuter::destroy();
    }
}

}  // namespace
