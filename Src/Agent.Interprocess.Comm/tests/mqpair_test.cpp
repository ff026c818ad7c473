// The endpoint's socket: the server end makes it, the client end connects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "ipc_test_support.h"
#include "temp_folder.h"

namespace {

using zvIPC::MqClientBase;
using zvIPC::MqServerRegistration;

class MqPairTest : public zvtest::FreshLogCaptureTest {
protected:
    void TearDown() override {
        EXPECT_EQ(std::vector<std::string>(), ipctest::LeftOvers());
        zvtest::FreshLogCaptureTest::TearDown();
    }
    std::string Path() const { return ipctest::SocketFolder() + "/Zorvik.ipc." + m_endpoint; }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
        EXPECT_EQ(::geteuid(), st.st_uid) << path;
        return st.st_mode & 07777;
    }

    std::string m_endpoint = ipctest::Unique("pair");
};

TEST_F(MqPairTest, ServerEndReplacesAStaleSocketAndRemovesItsName) {
    // Left by a crashed run: a bound socket nobody listens on, in a folder
    // that others may enter.
    ::mkdir(ipctest::SocketFolder().c_str(), 0755);
    ASSERT_EQ(0, ::chmod(ipctest::SocketFolder().c_str(), 0755));
    {
        ywCore::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, Path().c_str());
        ASSERT_EQ(0, ::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    }
    const mode_t oldMask = ::umask(0);  // the modes must not depend on the umask
    {
        MqServerRegistration server(m_endpoint, "", 10, 524288);
        ::umask(oldMask);
        EXPECT_EQ(Path(), server.SocketPath());
        EXPECT_EQ("queue [" + Path() + "], result [1]",
                  zvtest::LinesContaining("], result [").at(0).text);
        EXPECT_EQ(0700u, ModeOf(ipctest::SocketFolder()));
        EXPECT_EQ(0600u, ModeOf(Path()));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(Path().c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(524288u, server.Buffer().size());
        EXPECT_EQ("Waiting for client to connect, endpoint in [" + Path() + "], endpoint out [" +
                      Path() + "]",
                  server.WaitingForClientText());
        // The stale one is gone: a client reaches the new server end.
        EXPECT_NO_THROW(MqClientBase(m_endpoint, "", 10, 524288));
    }
    struct stat st {};
    EXPECT_NE(0, ::lstat(Path().c_str(), &st));
}

TEST_F(MqPairTest, ClientEndNeverRemovesTheServersName) {
    MqServerRegistration server(m_endpoint, "", 10, 64);
    {
        MqClientBase client(m_endpoint, "", 10, 64);
        EXPECT_EQ(Path(), client.SocketPath());
        EXPECT_EQ(64u, client.Buffer().size());
        EXPECT_TRUE(client.Stream().Connected());
    }
    struct stat st {};
    EXPECT_EQ(0, ::lstat(Path().c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(MqPairTest, ClientEndFailsWithoutAServerEnd) {
    try {
        MqClientBase client(m_endpoint, "", 10, 64);
        ADD_FAILURE() << "connected without a server end";
    } catch (const w32_exception& e) {
        EXPECT_EQ(static_cast<unsigned long>(ENOENT), e.GetErrorCode());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("[" + Path() + "]")) << e.what();
    }
}

// A socket under the endpoint's name that another user listens on is
// refused by the client end before it sends a byte, naming path and owner.
TEST_F(MqPairTest, ClientEndRefusesASocketOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs a suite run as root";
    ::mkdir(ipctest::SocketFolder().c_str(), 0700);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(Path().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, Path().c_str());
    int ready[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    // The child only makes async-signal-safe calls: the test has threads. It
    // binds as root in the agent's folder, listens as nobody, and reports
    // through its exit status whether the client sent anything.
    const pid_t child = ::fork();
    if (child == 0) {
        const long nobody = 65534;
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, nobody, nobody, nobody) != 0 ||
            ::syscall(SYS_setresuid, nobody, nobody, nobody) != 0 || ::listen(listener, 1) != 0 ||
            ::write(ready[1], "r", 1) != 1) {
            ::_exit(4);
        }
        pollfd p = {listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) ::_exit(3);
        const int connection = ::accept(listener, nullptr, nullptr);
        p = {connection, POLLIN, 0};
        if (connection < 0 || ::poll(&p, 1, 20000) != 1) ::_exit(2);
        char c;
        ::_exit(::read(connection, &c, 1) == 0 ? 0 : 1);  // closed without a byte
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    pollfd p = {ready[0], POLLIN, 0};
    char c = 0;
    const bool listening = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (listening) {
        try {
            MqClientBase client(m_endpoint, "", 10, 64);
            ADD_FAILURE() << "connected to a socket of uid 65534";
        } catch (const w32_exception& e) {
            EXPECT_EQ(13u, e.GetErrorCode());
            EXPECT_NE(std::string::npos,
                      std::string(e.what()).find("socket [" + Path() + "] belongs to uid [65534]"))
                << e.what();
        }
        EXPECT_TRUE(
            zvtest::AnyLogContains("socket [" + Path() + "] belongs to uid [65534], pid ["));
    }
    int status = -1;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(listening);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::unlink(Path().c_str());
}

TEST_F(MqPairTest, EndpointsThatMakeNoSocketPathAreRefusedByBothEnds) {
    const std::string longEndpoint = m_endpoint + std::string(120, 'x');
    const std::string longPath = ipctest::SocketFolder() + "/Zorvik.ipc." + longEndpoint;
    struct Case {
        std::string endpoint;
        unsigned long code;
        std::string text;
    };
    const Case cases[] = {
        {longEndpoint, 27, "socket path [" + longPath + "] exceeds the limit of [107] bytes"},
        {"x/../../escape", 22, "socket name [Zorvik.ipc.x/../../escape] is not a single file name"},
        {"line\nbreak", 22, "socket name [Zorvik.ipc.line\nbreak] is not a single file name"},
    };
    for (const auto& c : cases) {
        for (int end = 0; end < 2; ++end) {
            try {
                if (end == 0) {
                    MqServerRegistration server(c.endpoint, "", 10, 64);
                } else {
                    MqClientBase client(c.endpoint, "", 10, 64);
                }
                ADD_FAILURE() << "taken: " << c.endpoint;
            } catch (const w32_exception& e) {
                EXPECT_EQ(c.code, e.GetErrorCode());
                EXPECT_EQ(c.text, std::string(e.what()));
            }
        }
    }
}

// One byte more than a socket address holds: both ends still meet in the
// socket file at its own path.
TEST_F(MqPairTest, PathJustTooLongForASocketAddressStillConnects) {
    const std::string prefix = ipctest::SocketFolder() + "/Zorvik.ipc." + m_endpoint + ".";
    const std::string endpoint = m_endpoint + "." + std::string(108 - prefix.size(), 'x');
    const std::string path = ipctest::SocketFolder() + "/Zorvik.ipc." + endpoint;
    ASSERT_EQ(108u, path.size());
    {
        MqServerRegistration server(endpoint, "", 10, 64);
        EXPECT_EQ(path, server.SocketPath());
        EXPECT_EQ(0600u, ModeOf(path));
        MqClientBase client(endpoint, "", 10, 64);
        EXPECT_TRUE(client.Stream().Connected());
    }
    struct stat st {};
    EXPECT_NE(0, ::lstat(path.c_str(), &st));
}

// The agent's end and a plug-in's end, each in a process of its own that
// inherits an application-data folder far deeper than a socket address can
// name, meet in the folder's own socket file.
TEST_F(MqPairTest, EndsUnderADeepApplicationDataFolderMeetInItsSocketFile) {
    const std::string base = ipctest::g_appData.Path() + "/deep";
    std::string appData = base;
    while (appData.size() < 190) appData += "/install";
    appData += "/" + std::string(199 - appData.size(), 'd');
    ASSERT_EQ(200u, appData.size());
    const std::string folder = appData + "/ipc";
    const std::string path = folder + "/Zorvik.ipc." + m_endpoint;
    boost::filesystem::create_directories(folder);
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0755));
    // Left by a crashed run where the socket belongs.
    zvtest::WriteFile(path, "stale");
    const std::vector<std::string> environment = {"zviagent_appdata=" + appData};
    {
        ipctest::Peer server({"serve", m_endpoint}, {}, environment);
        ASSERT_EQ("ready", server.ReadLine());
        EXPECT_EQ(0700u, ModeOf(folder));
        EXPECT_EQ(0600u, ModeOf(path));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        ipctest::Peer plugin({"cycle", m_endpoint}, {}, environment);
        EXPECT_EQ("ready", plugin.ReadLine());
        plugin.Kill();
        server.CloseInput();
        EXPECT_EQ(0, server.Wait(std::chrono::seconds(30)));
    }
    // The server end removed its name on the way out.
    struct stat st {};
    EXPECT_NE(0, ::lstat(path.c_str(), &st));
    boost::system::error_code ec;
    boost::filesystem::remove_all(base, ec);
}

// An endpoint whose server end is made anew before the old one goes (the
// agent restarting a plug-in's endpoint): the old one leaves the new name.
TEST_F(MqPairTest, EarlierServerEndLeavesTheNameOfALaterOne) {
    auto first = std::make_unique<MqServerRegistration>(m_endpoint, "", 10, 64);
    MqServerRegistration second(m_endpoint, "", 10, 64);
    first.reset();
    EXPECT_NO_THROW(MqClientBase(m_endpoint, "", 10, 64));
}

}  // namespace
