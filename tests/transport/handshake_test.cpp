// The opening of a connection: the request the hub sees, the ping frame,
// the I/O thread's name, an IPv6 target, the close of Stop, and the
// server-name check that unpinned clients ask for.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "transport_support.h"

namespace transporttest {
namespace {

// The names of the process's threads.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return names;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string name =
            zvtest::ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

bool HasThread(const std::string& name) {
    const auto names = ThreadNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool Ipv6LoopbackAvailable() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

class HandshakeTest : public HubTest {};

TEST_F(HandshakeTest, RequestPingThreadNameAndClose) {
    // thread: the kernel keeps the first 15 bytes of "Wss|" + hub name.
    const struct {
        const char* deviceId;
        const char* clientId;
        const char* thread;
        const char* prefix;
    } cases[] = {
        {"1234-abcd.YWA", "1234-abcd", "Wss|MessagingHu", " - Hub [MessagingHub]"},
        {"", "", "Wss|Ping", " - Hub [Ping]"},
    };
    StartHub();
    int connection = 0;
    for (const auto& c : cases) {
        zvtest::ClearLog();
        Connected(c.deviceId);
        ++connection;
        ASSERT_TRUE(hub->WaitForFrames(connection, 5s));
        EXPECT_TRUE(HasThread(c.thread)) << c.deviceId;

        const zvtesthub::HubRecord record = hub->Snapshot();
        ASSERT_EQ(record.handshakes.size(), static_cast<std::size_t>(connection));
        const zvtesthub::Handshake& handshake = record.handshakes.back();
        EXPECT_EQ(handshake.requestLine, "GET /zorvik/agentmanagement/msg?clientId=" +
                                             std::string(c.clientId) + " HTTP/1.1");
        EXPECT_EQ(handshake.Header("User-Agent"), "Mozilla/5.0 (compatible; Astrel-Agent-Zorvik)");
        ASSERT_EQ(record.frames.size(), static_cast<std::size_t>(connection));
        EXPECT_TRUE(record.frames.back().binary);
        EXPECT_EQ(record.frames.back().payload, std::string("\x0A\x02\x0A\x00", 4));
        EXPECT_EQ(client->GetServerId(), "ZVTESTHUB.ZUR");
        EXPECT_TRUE(zvtest::AnyLogContains(c.prefix + std::string(", serverID [ZVTESTHUB.ZUR]")));
        EXPECT_TRUE(client->IsBound());

        client->Stop(1000);
        ASSERT_TRUE(hub->WaitForCloses(connection, 5s));
        const zvtesthub::Closed closed = hub->Snapshot().closes.back();
        EXPECT_EQ(closed.code, 1001);
        EXPECT_EQ(closed.reason, "");
        EXPECT_FALSE(client->IsBound());
        // Stop ended the I/O thread. The kernel lets a joined thread's
        // entry go a moment after the join returns.
        EXPECT_TRUE(zvtest::WaitUntil([&] { return !HasThread(c.thread); }, 5s));
    }
}

TEST_F(HandshakeTest, Ipv6TargetIsBracketed) {
    if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback";
    zvtesthub::HubOptions options = Options();
    options.ipv6 = true;
    StartHub(options);
    for (const char* host : {"::1", "[::1]"}) {
        client = std::make_shared<TestClient>(TargetOf(host, hub->Port()), "5678.YWA");
        EXPECT_EQ(client->GetUri(),
                  "wss://[::1]:" + std::to_string(hub->Port()) + "/zorvik/agentmanagement/msg");
        client->Start(10000, nullptr);
        EXPECT_TRUE(client->IsBound()) << host;
        client->Unbind();
    }
    ASSERT_TRUE(
        hub->WaitUntil([](const zvtesthub::HubRecord& r) { return r.handshakes.size() == 2; }, 5s));
    EXPECT_EQ(hub->Snapshot().handshakes[0].requestLine,
              "GET /zorvik/agentmanagement/msg?clientId=5678 HTTP/1.1");
}

TEST_F(HandshakeTest, PeerNameCheckReachesTheVerdict) {
    // The hub's certificate names no host and no address: with the check
    // the verdict handed to the client includes the address mismatch.
    StartHub();
    for (const bool check : {false, true}) {
        MakeClient();
        client->acceptAll = true;
        client->checkPeerName = check;
        client->Start(10000, nullptr);
        const std::vector<int> errors = client->VerifyErrors();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), X509_V_ERR_IP_ADDRESS_MISMATCH) != 0,
                  check);
        client->Unbind();
    }
}

}  // namespace
}  // namespace transporttest
