// Replies belong to their requests: a reply that comes after its client gave
// up never answers a later request.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "ipc_test_support.h"

namespace {

namespace pt = boost::posix_time;
using zvIPC::MqClientBase;
using zvIPC::MqClientProxy;
using zvIPC::MqExchange;
using zvIPC::MqServerRegistration;
using zvIPC::MqTimeouts;

TEST(IpcReplyMatching, LateReplyNeverAnswersTheNextRequest) {
    const std::string endpoint = ipctest::Unique("late");
    MqServerRegistration server(endpoint, "", 10, 524288);
    std::mutex lock;
    std::condition_variable changed;
    bool firstArrived = false;
    bool releaseFirst = false;
    server.exchangeHandler = [&](const MqExchange::Input& in) {
        if (in.command == "request 1") {
            std::unique_lock<std::mutex> guard(lock);
            firstArrived = true;
            changed.notify_all();
            changed.wait(guard, [&] { return releaseFirst; });
        }
        return MqExchange::Results{"reply to " + in.command, {}};
    };
    std::atomic<bool> stop{false};
    auto loop = std::async(std::launch::async, [&] {
        server.Serve(
            MqTimeouts(pt::milliseconds(20), pt::seconds(300), [&] { return stop.load(); }));
    });
    {
        MqClientBase client(endpoint, "", 10, 524288);
        MqClientProxy<MqExchange> proxy(client);
        const MqTimeouts gaveUp(pt::milliseconds(20), pt::milliseconds(100), nullptr);
        EXPECT_THROW(proxy.Execute({"c", "request 1", {}}, gaveUp), std::runtime_error);
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(
                changed.wait_for(guard, std::chrono::seconds(30), [&] { return firstArrived; }));
            releaseFirst = true;
            changed.notify_all();
        }
        const MqTimeouts patient(pt::milliseconds(20), pt::seconds(30), nullptr);
        EXPECT_EQ("reply to request 2", proxy.Execute({"c", "request 2", {}}, patient).command);
        EXPECT_EQ("reply to request 3", proxy.Execute({"c", "request 3", {}}, patient).command);
    }
    stop = true;
    ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(30)));
    loop.get();
}

}  // namespace
