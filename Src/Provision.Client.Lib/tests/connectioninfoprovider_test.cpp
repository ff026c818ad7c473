// The provisioning connection provider: which endpoint each attempt dials,
// how a new connection merges into the endpoints, and the targets read from
// a provisioning result's indexed keys.
#include "Provision.Client.Lib/provisioning/ConnectionInfoProvider.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "log_capture.h"

namespace {

using ProvisionClientLib::ConnectionInfo_t;
using ProvisionClientLib::ConnectionsList_t;
using ProvisionClientLib::ConnectionTarget_t;
using ProvisionClientLib::SimpleConnectionInfoProvider;

ConnectionInfo_t Connection(const char* host, const char* ip, const char* priority,
                            const char* server = "srv", const char* device = "dev") {
    return ConnectionInfo_t(host, ip, "443", "wss", priority, device, "1", server);
}

// GetTarget's failure text, or "" when it returned a target.
std::string TargetFailure(SimpleConnectionInfoProvider& provider) {
    try {
        provider.GetTarget();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

class ConnectionInfoProviderTest : public zvtest::FreshLogCaptureTest {};

TEST_F(ConnectionInfoProviderTest, WithoutEndpointsNoTargetIsSetButTheConnectionIsKept) {
    SimpleConnectionInfoProvider provider;
    ConnectionInfo_t info = Connection("keep", "", "1");
    provider.TryGetConnectionInfo(info);
    EXPECT_EQ(info.host, "keep");
    EXPECT_EQ(zvtest::LinesContaining("No connection target is set.").size(), 1u);
    EXPECT_EQ(TargetFailure(provider), "No connection target is set.");
    EXPECT_EQ(zvtest::LinesContaining("No connection target is set.").size(), 2u);

    // Neither a host nor an address: nothing to dial, yet the task handler
    // still reads back the chosen connection.
    const ConnectionInfo_t bare = Connection("", "", "7", "bare", "d1");
    provider.SetTargets(bare);
    EXPECT_EQ(TargetFailure(provider), "No connection target is set.");
    ConnectionInfo_t read;
    provider.TryGetConnectionInfo(read);
    EXPECT_TRUE(read.IsSameConnection(bare));
    EXPECT_EQ(read.priority, "7");
    EXPECT_EQ(read.status, "1");
}

TEST_F(ConnectionInfoProviderTest, EveryAttemptDialsTheLowestEntryOfTheLastServer) {
    SimpleConnectionInfoProvider provider;
    // Host name and address at equal priority: the address was added last.
    provider.SetTargets(Connection("hub.example", "192.0.2.1", "5"));
    for (int i = 0; i < 3; ++i) {
        const ConnectionTarget_t target = provider.GetTarget();
        EXPECT_EQ(target.address, "192.0.2.1");
        EXPECT_EQ(target.addressKind, 1);
        EXPECT_EQ(target.port, "443");
        EXPECT_EQ(target.ServerID, "srv");
    }

    ConnectionsList_t list;
    list.push_back(Connection("b-low", "", "1", "B"));
    list.push_back(Connection("b-high", "", "9", "B"));
    list.push_back(Connection("z-high", "", "9", "Z"));
    list.push_back(Connection("z-low", "", "2", "Z"));
    list.push_back(Connection("a-low", "", "0", "A"));
    provider.UpdateTargets(list);
    EXPECT_EQ(provider.GetTarget().address, "z-low");
    // The connection list itself is only what SetTargets gave.
    ConnectionInfo_t read;
    provider.TryGetConnectionInfo(read);
    EXPECT_EQ(read.host, "hub.example");
}

TEST_F(ConnectionInfoProviderTest, ANewConnectionReplacesOrMovesTheEndpoints) {
    const struct {
        const char* name;
        ConnectionInfo_t first;
        ConnectionInfo_t second;
        const char* address;
        std::int32_t priority;
        const char* server;
        const char* device;
    } cases[] = {
        {"same endpoint, new priority and device", Connection("hub", "", "3", "srv", "d1"),
         Connection("HUB", "", "8", "srv", "d2"), "HUB", 8, "srv", "d2"},
        {"server ID differing in case replaces the old server", Connection("hub", "", "3", "s"),
         Connection("hub", "", "3", "S"), "hub", 3, "S", "dev"},
        {"another host drops the old endpoint", Connection("old", "", "1", "srv"),
         Connection("new", "", "1", "srv"), "new", 1, "srv", "dev"},
        {"host text equal to the address is one endpoint", Connection("old", "", "1"),
         Connection("192.0.2.7", "192.0.2.7", "4"), "192.0.2.7", 4, "srv", "dev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimpleConnectionInfoProvider provider;
        provider.SetTargets(c.first);
        provider.GetTarget();
        provider.SetTargets(c.second);
        const ConnectionTarget_t target = provider.GetTarget();
        EXPECT_EQ(target.address, c.address);
        EXPECT_EQ(target.priority, c.priority);
        EXPECT_EQ(target.ServerID, c.server);
        EXPECT_EQ(target.deviceID, c.device);
    }
}

TEST(ReadMessageTargetsTest, IndexedKeysMakeOneConnectionPerCompleteIndex) {
    using Messages = ywAsyncRpcCommon::param_map_t;
    const Messages twoOfEach = {
        {"target_IP", "10.0.0.1"}, {"target_IP1", "10.0.0.2"},  {"target_port0", "1"},
        {"target_port1", "2"},     {"target_protocol0", "wss"}, {"target_protocol1", "wss"},
        {"target_priority0", "9"}, {"target_priority1", "8"},   {"target_deviceID0", "d"},
        {"target_deviceID1", "d"}, {"target_ServerID", "s"},    {"target_ServerID1", "t"}};
    const struct {
        const char* name;
        Messages extra;
        std::vector<utf_string> hosts;  // in list order
    } cases[] = {
        {"the plain key comes first, index 0 is skipped",
         {{"TARGET_HOST", "a"}, {"target_host1", "b"}, {"target_host0", "c"}},
         {"a", "b"}},
        {"without the plain key index 0 starts, an empty value counts",
         {{"target_host0", "c"}, {"target_host1", ""}},
         {"c", ""}},
        {"the shortest required list decides", {{"target_host0", "c"}}, {"c"}},
        {"no hosts, no connections", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Messages messages = twoOfEach;
        messages.insert(c.extra.begin(), c.extra.end());
        const ConnectionsList_t list = ProvisionClientLib::ReadMessageTargets(messages);
        std::vector<utf_string> hosts;
        for (const auto& info : list) hosts.push_back(info.host);
        EXPECT_EQ(hosts, c.hosts);
        if (!list.empty()) {
            EXPECT_EQ(list[0].IPAddress, "10.0.0.1");
            EXPECT_EQ(list[0].port, "1");
            EXPECT_EQ(list[0].ServerID, "s");
        }
    }

    // Three of everything but two priorities: two connections, statuses and
    // server IDs filled in.
    Messages three;
    for (const char* key :
         {"target_host", "target_IP", "target_port", "target_protocol", "target_deviceID"}) {
        for (int i = 0; i < 3; ++i) three[key + std::to_string(i)] = "v" + std::to_string(i);
    }
    three["target_priority0"] = "5";
    three["target_priority1"] = "4";
    const ConnectionsList_t list = ProvisionClientLib::ReadMessageTargets(three);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].host, "v1");
    EXPECT_EQ(list[1].ServerID, "");
    EXPECT_TRUE(ProvisionClientLib::ReadMessageTargets(Messages()).empty());
}

}  // namespace
