// Client end in this process, server end in the helper process.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "ipc_test_support.h"

namespace {

namespace pt = boost::posix_time;
using zvIPC::MqClientBase;
using zvIPC::MqClientProxy;
using zvIPC::MqExchange;
using zvIPC::MqPing;
using zvIPC::MqTimeouts;

TEST(IpcTwoProcesses, PayloadsWithZeroBytesRoundTrip) {
    const std::string endpoint = ipctest::Unique("twoproc");
    ipctest::Peer peer({"serve", endpoint});
    ASSERT_EQ("ready", peer.ReadLine());
    {
        MqClientBase client(endpoint, "", 10, 524288);
        const MqTimeouts timeouts(pt::seconds(1), pt::seconds(60), nullptr);
        EXPECT_EQ(std::string("peer\0version", 12),
                  MqClientProxy<MqPing>(client).Execute({}, timeouts).text);
        std::vector<std::uint8_t> data(65536);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 3);
        MqClientProxy<MqExchange> exchange(client);
        for (int round = 0; round < 3; ++round) {
            const auto results =
                exchange.Execute({"plugin", std::string("\0cmd\0", 5), data}, timeouts);
            EXPECT_EQ(std::string("\0cmd\0", 5), results.command);
            EXPECT_EQ(data, results.data);
        }
    }
    peer.CloseInput();
    EXPECT_EQ(0, peer.Wait(std::chrono::seconds(30)));
}

}  // namespace
