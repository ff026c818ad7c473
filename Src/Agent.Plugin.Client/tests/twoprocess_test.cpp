// The plug-in test program as a child of the agent's side: it connects to
// the socket of its device ID, answers the agent's ping task, and ends its
// wait once the agent's process is gone; nothing of the endpoint is left.
// Against an agent that drops or delays its replies the plug-in keeps
// replacing its client until one gets its own answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "agent_helper_peer.h"
#include "fake_agent_end.h"

namespace {

using namespace pluginclienttest;

// Nothing named after the endpoint or the device ID in the "ipc" folder or
// in /dev/shm.
void ExpectNothingOfTheEndpointLeft(const std::string& endpoint, const std::string& deviceId) {
    EXPECT_FALSE(boost::filesystem::exists(SocketPathOf(deviceId)));
    const std::string folders[] = {
        boost::filesystem::path(SocketPathOf(deviceId)).parent_path().string(), "/dev/shm"};
    for (const auto& folder : folders) {
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            EXPECT_EQ(std::string::npos, name.find(endpoint)) << it->path();
            EXPECT_EQ(std::string::npos, name.find(deviceId)) << it->path();
        }
    }
}

TEST(PluginTwoProcess, PluginAnswersTheAgentAndEndsWithIt) {
    PluginAppData();
    const std::string pid = std::to_string(::getpid());
    const std::string endpoint = "YWA2P" + pid;
    const std::string deviceId = "0b5e55ed-2p-" + pid + ".YWWP";
    AgentHelper helper(endpoint, deviceId);
    ASSERT_TRUE(helper.Expect("started")) << ::testing::PrintToString(helper.seen);
    ASSERT_TRUE(helper.Expect("connected")) << ::testing::PrintToString(helper.seen);
    // The agent's socket, the plug-in's one name in the folder.
    EXPECT_TRUE(boost::filesystem::exists(SocketPathOf(deviceId)));
    helper.Command("ping");
    EXPECT_TRUE(helper.Expect("pinged 0")) << ::testing::PrintToString(helper.seen);

    helper.CloseInput();
    ASSERT_EQ(0, helper.WaitExit(std::chrono::seconds(30)));
    const auto gone = Clock::now();
    EXPECT_TRUE(helper.Expect("wait 0", std::chrono::seconds(10)))
        << ::testing::PrintToString(helper.seen);
    EXPECT_LT(Clock::now() - gone, std::chrono::milliseconds(2500));
    EXPECT_TRUE(helper.Expect("stopped", std::chrono::seconds(15)));
    // The output ends once the plug-in has ended too.
    EXPECT_EQ("", helper.ReadLine(std::chrono::seconds(15)));

    EXPECT_FALSE(boost::filesystem::exists(SocketPathOf(deviceId)));
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/dev/shm", ec), end; !ec && it != end;
         it.increment(ec)) {
        EXPECT_EQ(std::string::npos, it->path().filename().string().find(endpoint)) << it->path();
    }
}

// Requests give up after 1.5 s here, not after the product's minutes.
const char kShortLongTimeout[] = "plugin:longtimeout_ms=1500";

struct FailedPingsRow {
    const char* option;
    const char* failure;  // how the helper reports each of the failed pings
};

void PrintTo(const FailedPingsRow& row, std::ostream* out) {
    *out << row.option;
}

class PluginTwoProcessFailedPings : public ::testing::TestWithParam<FailedPingsRow> {};

// The agent fails the pings of three successive clients: each replacement
// connects anew to the same socket, which stays the agent's until the agent
// ends, and the fourth client's ping is answered.
TEST_P(PluginTwoProcessFailedPings, FourthClientConnects) {
    PluginAppData();
    const std::string pid = std::to_string(::getpid());
    const std::string endpoint = "YWA2F" + pid;
    const std::string deviceId = "0b5e55ed-2f-" + pid + ".YWWP";
    AgentHelper helper(endpoint, deviceId, {GetParam().option, kShortLongTimeout});
    for (int k = 1; k <= 4; ++k) {
        const std::string connection = "connection " + std::to_string(k);
        const std::string ping =
            "ping " + std::to_string(k) + (k < 4 ? GetParam().failure : " answered");
        for (const auto& line : {connection, ping}) {
            ASSERT_TRUE(helper.Expect(line))
                << line << ": " << ::testing::PrintToString(helper.seen);
        }
        // From the second client on, the one before has been given up and
        // closed.
        EXPECT_TRUE(boost::filesystem::exists(SocketPathOf(deviceId))) << ping;
    }
    ASSERT_TRUE(helper.Expect("connected")) << ::testing::PrintToString(helper.seen);
    helper.Command("ping");
    EXPECT_TRUE(helper.Expect("pinged 0")) << ::testing::PrintToString(helper.seen);
    EXPECT_TRUE(boost::filesystem::exists(SocketPathOf(deviceId)));

    helper.CloseInput();
    ASSERT_EQ(0, helper.WaitExit(std::chrono::seconds(30)));
    EXPECT_TRUE(helper.Expect("stopped", std::chrono::seconds(15)))
        << ::testing::PrintToString(helper.seen);
    EXPECT_EQ("", helper.ReadLine(std::chrono::seconds(15)));
    ExpectNothingOfTheEndpointLeft(endpoint, deviceId);
}

INSTANTIATE_TEST_SUITE_P(Faults, PluginTwoProcessFailedPings,
                         ::testing::Values(FailedPingsRow{"drop=3", " dropped"},
                                           FailedPingsRow{"cut=3", " cut"}),
                         [](const ::testing::TestParamInfo<FailedPingsRow>& info) {
                             return std::string(info.param.option).substr(0, 3) == "cut"
                                        ? std::string("Cut")
                                        : std::string("Dropped");
                         });

// The agent answers the first ping and the first exchange only after the
// plug-in gave up on them: each late answer is lost with its connection.
// The next client's ping and the next exchange of the bound client get
// their own answers over new connections, and the exchanges after them
// carry the agent's ping tasks and their answers.
TEST(PluginTwoProcess, LateAnswersAreLostAndTheNextRequestsGetTheirOwn) {
    PluginAppData();
    const std::string pid = std::to_string(::getpid());
    const std::string endpoint = "YWA2L" + pid;
    const std::string deviceId = "0b5e55ed-2l-" + pid + ".YWWP";
    AgentHelper helper(endpoint, deviceId,
                       {"late=1:3000", "late-exchange=1:3000", kShortLongTimeout});
    for (const char* line : {"connection 1", "ping 1 answered late", "connection 2",
                             "ping 2 answered", "exchange 1 answered late", "connection 3"}) {
        ASSERT_TRUE(helper.Expect(line)) << line << ": " << ::testing::PrintToString(helper.seen);
    }
    // The first exchange reached the agent before its answer was delayed.
    if (std::find(helper.seen.begin(), helper.seen.end(), "connected") == helper.seen.end()) {
        ASSERT_TRUE(helper.Expect("connected")) << ::testing::PrintToString(helper.seen);
    }
    for (int round = 0; round < 2; ++round) {
        helper.Command("ping");
        EXPECT_TRUE(helper.Expect("pinged 0"))
            << round << ": " << ::testing::PrintToString(helper.seen);
    }
    helper.CloseInput();
    ASSERT_EQ(0, helper.WaitExit(std::chrono::seconds(30)));
    EXPECT_TRUE(helper.Expect("stopped", std::chrono::seconds(15)));
    // No request failed after the late ones.
    for (const auto& line : helper.seen) {
        EXPECT_EQ(std::string::npos, line.find("connection 4")) << line;
        EXPECT_EQ(std::string::npos, line.find("ping 3")) << line;
    }
    ExpectNothingOfTheEndpointLeft(endpoint, deviceId);
}

}  // namespace
