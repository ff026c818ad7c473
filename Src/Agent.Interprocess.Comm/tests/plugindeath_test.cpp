// The agent's server end while plug-in processes (the helper program as a
// client end) die at any instant: each time the next instance is served, and
// the agent's stop still ends the loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "ipc_test_support.h"
#include "wait_until.h"

namespace {

namespace pt = boost::posix_time;
using zvIPC::MqClientBase;
using zvIPC::MqClientProxy;
using zvIPC::MqExchange;
using zvIPC::MqPing;
using zvIPC::MqServerRegistration;
using zvIPC::MqTimeouts;

class PluginDeathTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        m_server = std::make_unique<MqServerRegistration>(m_endpoint, "", 10, 524288);
        m_server->pingHandler = [](const MqPing::Input&) { return MqPing::Results{"agent"}; };
        // "block" holds the reply until the test releases it.
        m_server->exchangeHandler = [this](const MqExchange::Input& in) {
            if (in.command == "block") {
                std::unique_lock<std::mutex> guard(m_lock);
                m_blocked = true;
                m_changed.notify_all();
                m_changed.wait_for(guard, std::chrono::seconds(60), [this] { return m_released; });
            }
            return MqExchange::Results{in.command, in.data};
        };
        // The agent's time-outs.
        m_loop = std::async(std::launch::async, [this] {
            m_server->Serve(
                MqTimeouts(pt::seconds(1), pt::seconds(300), [this] { return m_stop.load(); }));
        });
    }
    void TearDown() override {
        Release();
        m_stop = true;
        // The agent's stop ends the loop within one short time-out.
        ASSERT_EQ(std::future_status::ready, m_loop.wait_for(std::chrono::seconds(10)));
        EXPECT_NO_THROW(m_loop.get());
        m_server.reset();
        EXPECT_EQ(std::vector<std::string>(), ipctest::LeftOvers());
        zvtest::FreshLogCaptureTest::TearDown();
    }
    bool WaitBlocked() {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(30), [this] { return m_blocked; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    // A new plug-in instance gets its first ping answered within a second.
    void ExpectNextInstanceServed() {
        ipctest::Peer next({"cycle", m_endpoint});
        EXPECT_EQ("ready", next.ReadLine(std::chrono::seconds(30)));
        next.Kill();
    }

    std::string m_endpoint = ipctest::Unique("death");
    std::unique_ptr<MqServerRegistration> m_server;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_blocked = false;
    bool m_released = false;
    std::atomic<bool> m_stop{false};
    std::future<void> m_loop;
};

TEST_F(PluginDeathTest, KilledWhileWaitingForAReply) {
    ipctest::Peer waiter({"wait-reply", m_endpoint});
    ASSERT_TRUE(WaitBlocked());
    waiter.Kill();
    Release();  // the reply goes to a client that is gone
    ExpectNextInstanceServed();
}

TEST_F(PluginDeathTest, KilledWhileSending) {
    ipctest::Peer sender({"send-partial", m_endpoint});
    ASSERT_EQ("sent", sender.ReadLine(std::chrono::seconds(30)));
    sender.Kill();
    ExpectNextInstanceServed();
}

TEST_F(PluginDeathTest, KilledAtRandomPointsOfThePingAndExchangeCycle) {
    std::mt19937 random(26);
    std::uniform_int_distribution<int> pointMs(0, 20);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ipctest::Peer plugin({"cycle", m_endpoint});
        ASSERT_EQ("ready", plugin.ReadLine(std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(pointMs(random)));
        plugin.Kill();
    }
    ExpectNextInstanceServed();
}

// A client of another user is refused, even where the folder and the socket
// let it reach the socket.
TEST_F(PluginDeathTest, ConnectionFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs a suite run as root";
    const std::string path = m_server->SocketPath();
    ASSERT_EQ(0, ::chmod(ipctest::g_appData.Path().c_str(), 0711));
    ASSERT_EQ(0, ::chmod(ipctest::SocketFolder().c_str(), 0711));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // The child only makes async-signal-safe calls: the test has threads.
    const pid_t child = ::fork();
    if (child == 0) {
        const long nobody = 65534;
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, nobody, nobody, nobody) != 0 ||
            ::syscall(SYS_setresuid, nobody, nobody, nobody) != 0) {
            ::_exit(4);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::_exit(2);
        }
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) ::_exit(3);
        char c;
        ::_exit(::read(fd, &c, 1) == 0 ? 0 : 1);  // closed by the server end
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::chmod(ipctest::g_appData.Path().c_str(), 0700);
    ::chmod(ipctest::SocketFolder().c_str(), 0700);
    ::chmod(path.c_str(), 0600);
    EXPECT_TRUE(zvtest::WaitUntil([] {
        return zvtest::AnyLogContains("connection from uid [65534], pid [") &&
               zvtest::AnyLogContains("] refused: not the agent's user or root");
    }));
    // The server end goes on with its own user's clients.
    MqClientBase client(m_endpoint, "", 10, 524288);
    EXPECT_EQ("agent", MqClientProxy<MqPing>(client)
                           .Execute({}, MqTimeouts(pt::milliseconds(20), pt::seconds(30), nullptr))
                           .text);
}

}  // namespace
