// Connection infos, targets and lists: the section "target" read and
// written, defaults, priorities, statuses, duplicates and merging.
#include "Provision.Client.Lib/base/ConnectionTargets.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "certmgmt/CertificateAgentConfig.h"
#include "log_capture.h"

namespace {

using ProvisionClientLib::ConnectionInfo_t;
using ProvisionClientLib::ConnectionsList_t;
using ProvisionClientLib::ConnectionTarget_t;
using Entries = std::vector<std::pair<const char*, const char*>>;

// A document with the root "configuration" and, unless `entries` is null,
// a "target" section holding the entries in order (repeated keys included).
ywAsyncRpcCommon::CMapXml Document(const Entries* entries) {
    ywAsyncRpcCommon::CMapXml document("configuration");
    document.SetValue("executer", "x", "1");
    if (entries != nullptr) {
        auto& section = document.GetTree().get_child(ywCore::xml::Path("configuration"));
        auto& target = section.add_child("target", ywCore::XmlTree_t());
        for (const auto& entry : *entries)
            target.add_child(entry.first, ywCore::XmlTree_t(entry.second));
    }
    return document;
}

ConnectionInfo_t Info(const char* host, const char* priority, const char* status,
                      const char* ip = "", const char* device = "d") {
    return ConnectionInfo_t(host, ip, "", "", priority, device, status, "s");
}

std::vector<utf_string> Hosts(const ConnectionsList_t& list) {
    std::vector<utf_string> hosts;
    for (const auto& info : list) hosts.push_back(info.host + ":" + info.port + ":" + info.status);
    return hosts;
}

class ConfigTargetsTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        ywCertMgmt::CertificateAgentConfig::instance()->SetDeviceID("agent-id");
    }
};

TEST_F(ConfigTargetsTest, SectionEntriesFollowTheReadingRules) {
    const struct {
        const char* name;
        Entries entries;
        std::vector<utf_string> expected;  // host:port:status in list order
    } cases[] = {
        {"bare key wins, index 1 next",
         {{"host", "A"}, {"host0", "B"}, {"host1", "C"}},
         {"A:17778:1", "C:17778:1"}},
        {"empty bare key yields to index 0", {{"host", ""}, {"host0", "B"}}, {"B:17778:1"}},
        {"no index 0 means no entry", {{"host1", "B"}, {"port", "5"}}, {}},
        {"short port list takes the protocol's port",
         {{"host0", "a"},
          {"host1", "b"},
          {"port0", "1"},
          {"protocol0", "https"},
          {"protocol1", "http"}},
         {"a:1:1", "b:17790:1"}},
        {"keys in other case", {{"HOST0", "a"}, {"Port0", "5"}, {"STATUS0", "2"}}, {"a:5:2"}},
        {"later equal key counts", {{"host0", "a"}, {"host0", "b"}}, {"b:17778:1"}},
        {"blank host is trimmed empty, not defaulted", {{"host0", "   "}}, {":17778:1"}},
    };
    for (const auto& c : cases) {
        bool found = false;
        const auto list =
            ConnectionsList_t::ConfigTargets(Document(&c.entries), "configuration", found);
        EXPECT_TRUE(found) << c.name;
        EXPECT_EQ(c.expected, Hosts(list)) << c.name;
    }
}

TEST_F(ConfigTargetsTest, MissingFieldsTakeTheSectionDefaults) {
    const Entries entries = {{"host0", "srv"}};
    bool found = false;
    const auto list = ConnectionsList_t::ConfigTargets(Document(&entries), "configuration", found);
    ASSERT_EQ(1u, list.size());
    const ConnectionInfo_t& info = list[0];
    EXPECT_EQ("127.0.0.1", info.IPAddress);
    EXPECT_EQ("https", info.protocol);
    EXPECT_EQ("0", info.priority);
    EXPECT_EQ("agent-id", info.deviceID);
    EXPECT_EQ(1, info.statusValue);
    EXPECT_EQ("", info.ServerID);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "index [0], priority [0], host [srv], IP address [127.0.0.1], port [17778], protocol "
        "[https], status [1], deviceID [agent-id], ServerID []]"));
}

TEST_F(ConfigTargetsTest, MissingOrEmptySectionIsReportedByFlagAndWarning) {
    const Entries attributeOnly = {{"<xmlattr>", ""}};
    for (const Entries* entries : {static_cast<const Entries*>(nullptr), &attributeOnly}) {
        zvtest::ClearLog();
        bool found = true;
        const auto list =
            ConnectionsList_t::ConfigTargets(Document(entries), "configuration", found);
        EXPECT_FALSE(found);
        EXPECT_TRUE(list.empty());
        const auto lines =
            zvtest::LinesContaining("config section [target] is missing or cannot be read");
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(ywCore::logger::warning, lines[0].level);
    }
}

TEST(ConnectionInfo, BuildingTrimsAndSuppliesDefaults) {
    const struct {
        const char* protocol;
        const char* port;
        const char* expectedProtocol;
        const char* expectedPort;
    } ports[] = {{"HTTP", "", "HTTP", "17790"},     {"", "", "https", "17778"},
                 {"ftp", "", "ftp", "4092"},        {"wss", "", "wss", "4092"},
                 {"httpsx", "", "httpsx", "17778"}, {" http ", " 81 ", "http", "81"}};
    for (const auto& c : ports) {
        const ConnectionInfo_t info("h", "", c.port, c.protocol, "", "");
        EXPECT_EQ(c.expectedProtocol, info.protocol) << c.protocol;
        EXPECT_EQ(c.expectedPort, info.port) << c.protocol;
        EXPECT_EQ("0", info.priority);
    }

    const struct {
        const char* text;
        const char* status;
        int value;
    } statuses[] = {{" 1 ", "1", 1}, {"0", "2", 2}, {"2", "2", 2}, {"yes", "2", 2}, {"", "2", 2}};
    for (const auto& c : statuses) {
        const ConnectionInfo_t info(" h ", "", "", "", " 7 ", "", c.text, " s ");
        EXPECT_EQ(c.status, info.status) << c.text;
        EXPECT_EQ(c.value, info.statusValue) << c.text;
        EXPECT_EQ("h", info.host);
        EXPECT_EQ("s", info.ServerID);
        EXPECT_EQ("7", info.priority);
    }
    EXPECT_EQ("1", ConnectionInfo_t("h", "", "", "", "", "").status);

    ConnectionInfo_t info;
    EXPECT_EQ(0, info.statusValue);
    info.SetStatus(5);
    EXPECT_EQ("2", info.status);
    EXPECT_EQ(5, info.statusValue);
}

TEST(PriorityValue, OnlyASignedDecimalInRangeCounts) {
    const struct {
        const char* text;
        int value;
    } cases[] = {{"abc", 0},
                 {"-5", -5},
                 {"+7", 7},
                 {"7", 7},
                 {" 7 ", 0},
                 {"2147483648", 0},
                 {"2147483647", 2147483647},
                 {"-2147483648", -2147483647 - 1},
                 {"", 0},
                 {"+", 0},
                 {"+-1", 0},
                 {"1e3", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.value, ProvisionClientLib::PriorityValue(c.text)) << c.text;
}

TEST(ConnectionsList, SortsByPriorityValueKeepingTextsAndEqualOrder) {
    const ConnectionsList_t list({Info("a", "-5", "1"), Info("b", "abc", "1"),
                                  Info("c", "2147483648", "1"), Info("d", "+7", "1"),
                                  Info("e", "3", "1")});
    std::vector<utf_string> order;
    for (const auto& info : list) order.push_back(info.host + "=" + info.priority);
    EXPECT_EQ((std::vector<utf_string>{"d=+7", "e=3", "b=abc", "c=2147483648", "a=-5"}), order);

    std::vector<ConnectionInfo_t> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(Info(std::to_string(i).c_str(), "4", "1"));
    ConnectionsList_t equal;
    equal.Assign(sixteen);
    ASSERT_EQ(16u, equal.size());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(std::to_string(i), equal[i].host);
}

TEST(ConnectionsList, DuplicatesKeepTheHigherPriorityAndAnyStatusOne) {
    // Same connection but for case: the higher priority stays, status 1 joins it.
    const ConnectionsList_t byCase(
        {ConnectionInfo_t("Srv", "10.0.0.1", "", "HTTPS", "1", "Dev", "1", "Id"),
         ConnectionInfo_t("srv", "10.0.0.1", "", "https", "9", "dev", "2", "ID")});
    ASSERT_EQ(1u, byCase.size());
    EXPECT_EQ("9", byCase[0].priority);
    EXPECT_EQ("srv", byCase[0].host);
    EXPECT_EQ("1", byCase[0].status);
    EXPECT_EQ(1, byCase[0].statusValue);

    // Only priority or status differ: duplicates as well.
    const ConnectionsList_t byStatus(
        {Info("a", "0", "2"), Info("a", "0", "1"), Info("a", "5", "2")});
    ASSERT_EQ(1u, byStatus.size());
    EXPECT_EQ("5", byStatus[0].priority);
    EXPECT_EQ(1, byStatus[0].statusValue);

    // A differing device ID or port is another connection.
    const ConnectionsList_t distinct({Info("a", "0", "1", "", "d1"), Info("a", "0", "1", "", "d2"),
                                      ConnectionInfo_t("a", "", "1", "", "0", "d1")});
    EXPECT_EQ(3u, distinct.size());
}

TEST(ConnectionsList, MergeTakesOverOnlyStatusOneEntries) {
    ConnectionsList_t current({Info("a", "1", "2"), Info("b", "5", "2"), Info("c", "3", "1")});
    const ConnectionsList_t received(
        {Info("b", "0", "1"), Info("z", "9", "2"), Info("n", "4", "1")});
    current.MergeTargets(received);
    EXPECT_EQ((std::vector<utf_string>{"n:17778:1", "c:17778:1", "a:17778:2", "b:17778:1"}),
              Hosts(current));
    EXPECT_EQ("0", current[3].priority);

    ConnectionsList_t unsorted;
    static_cast<std::vector<ConnectionInfo_t>&>(unsorted) = {Info("a", "1", "2"),
                                                             Info("b", "5", "1")};
    unsorted.MergeTargets(ConnectionsList_t({Info("b", "7", "2"), Info("x", "8", "2")}));
    EXPECT_EQ((std::vector<utf_string>{"b:17778:1", "a:17778:2"}), Hosts(unsorted));
}

TEST(ConnectionsList, MakeTargetsUsesTheShortestListWithoutSectionDefaults) {
    const auto list =
        ConnectionsList_t::MakeTargets({"h1", "", "h3"}, {"1", "2", "3"}, {"10.0.0.1", "10.0.0.2"},
                                       {"0", "0", "0"}, {"", "", ""}, {"d", "d", "d"}, {"1"}, {});
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("h1", list[0].host);
    EXPECT_EQ(1, list[0].statusValue);
    EXPECT_EQ("", list[1].host);
    EXPECT_EQ("10.0.0.2", list[1].IPAddress);
    EXPECT_EQ(2, list[1].statusValue);
    EXPECT_EQ("https", list[1].protocol);
}

TEST(ConnectionTarget, TargetsAndAddressKinds) {
    const struct {
        const char* host;
        const char* ip;
        std::vector<utf_string> addresses;
    } cases[] = {{"SRV.example", "srv.EXAMPLE", {"SRV.example"}},
                 {"", "127.0.0.1", {"127.0.0.1"}},
                 {"", "", {}},
                 {"srv", "fe80::1%eth0", {"srv", "fe80::1%eth0"}}};
    for (const auto& c : cases) {
        std::vector<utf_string> addresses;
        for (const auto& target : Info(c.host, "0", "1", c.ip).GetConnectionTargets())
            addresses.push_back(target.address);
        EXPECT_EQ(c.addresses, addresses) << c.host << "/" << c.ip;
    }

    const struct {
        const char* address;
        int kind;
    } kinds[] = {{"127.0.0.1", 1}, {"fe80::1%eth0", 2}, {"srv", 0}, {"", 0}};
    for (const auto& c : kinds) {
        const ConnectionTarget_t target(Info("h", "-3", "1", c.address), true);
        EXPECT_EQ(c.kind, target.addressKind) << c.address;
        EXPECT_EQ(-3, target.priority);
    }

    const ConnectionTarget_t byName(ConnectionInfo_t("Host", "", "80", "WSS", "x", "d1"), false);
    const ConnectionTarget_t other(ConnectionInfo_t("host", "1.2.3.4", "80", "wss", "5", "d2"),
                                   false);
    EXPECT_EQ(0, byName.priority);
    EXPECT_TRUE(byName.IsSameEndpoint(other));
    const ConnectionTarget_t otherPort(ConnectionInfo_t("host", "", "81", "wss", "", ""), false);
    EXPECT_FALSE(byName.IsSameEndpoint(otherPort));
}

TEST_F(ConfigTargetsTest, WrittenListReadsBackWithDefaultsForEmptyFields) {
    auto document = Document(nullptr);
    document.SetValue("TARGET", "host", "old");  // replaced, whatever its case
    const ConnectionsList_t list(
        {ConnectionInfo_t("a", "10.0.0.1", "1", "http", "5", "d1", "1", "S1"),
         ConnectionInfo_t("", "", "", "", "", "", "2", "")});
    list.SetupConfigTargets(document);

    const auto* section = document.FindChild("configuration.target");
    ASSERT_NE(nullptr, section);
    std::vector<utf_string> keys;
    for (const auto& child : *section) keys.push_back(child.first);
    EXPECT_EQ((std::vector<utf_string>{"host0", "port0", "IPAddress0", "protocol0", "priority0",
                                       "deviceID0", "status0", "serverID0", "host1", "port1",
                                       "IPAddress1", "protocol1", "priority1", "deviceID1",
                                       "status1", "serverID1"}),
              keys);
    EXPECT_EQ(1u, document.GetTree().get_child(ywCore::xml::Path("configuration")).count("target"));

    bool found = false;
    const auto back = ConnectionsList_t::ConfigTargets(document, "configuration", found);
    ASSERT_EQ(2u, back.size());
    const auto fields = [](const ConnectionInfo_t& i) {
        return std::vector<utf_string>{i.ServerID, i.deviceID, i.host,     i.IPAddress,
                                       i.port,     i.protocol, i.priority, i.status};
    };
    EXPECT_EQ(fields(list[0]), fields(back[0]));
    EXPECT_EQ((std::vector<utf_string>{"", "agent-id", "localhost", "127.0.0.1", "17778", "https",
                                       "0", "2"}),
              fields(back[1]));
}

}  // namespace
