// The agent program with its local HTTP(S) server switched on: curl reaches
// the endpoint over IPv4 and IPv6, the server's own signal registration
// takes no stop signal from the agent (SIGTERM still stops a daemon in
// order, SIGINT still ends a console run through its handler), and a peer
// that has not authenticated can hold neither the agent's descriptors nor
// its memory.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/Limits.h"
#include "agent_hub_support.h"
#include "agent_runner.h"
#include "wait_until.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using programtest::AgentFolder;
using programtest::AgentRun;
using zvtesthub::HubCertificates;

// A port that was free a moment ago.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin6_port);
}

// curl's output (the status code after the body), run without a shell.
std::string Curl(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    std::vector<std::string> all = {"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) != 0;) {
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
            } else if (errno != EINTR) {
                break;
            }
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(fds[0]);
    return output;
}

const char kPing[] = "{\"ver\":\"2.0\",\"func\":\"ping\",\"data\":\"x\"}";

std::vector<std::string> PingArgs(const std::string& url) {
    return {"-X", "PUT", "-H", "Content-Type: application/json", "--data", kPing, url};
}

struct ServerAgent {
    programtest::Certificates certificates;
    AgentFolder folder;
    std::uint16_t port = FreePort();
    std::string scheme;

    explicit ServerAgent(const std::string& protocol) : scheme(protocol) {
        programtest::Configure(folder, {}, true, programtest::kAgentId, "");
        // The executer keys of the server go into the configuration the
        // helper wrote.
        std::string config = zvtest::ReadFile(folder.Program() + ".cfg");
        const std::string keys = "<HttpServer>true</HttpServer><HttpServerPort>" +
                                 std::to_string(port) + "</HttpServerPort><HttpServerProtocol>" +
                                 protocol + "</HttpServerProtocol>";
        config.insert(config.find("</executer>"), keys);
        zvtest::WriteFile(folder.Program() + ".cfg", config);
    }

    std::string Url(const std::string& host) const {
        return scheme + "://" + host + ":" + std::to_string(port) + "/zorvik/agent/v1";
    }

    // curl's ping from the host; over HTTPS it presents the CA certificate
    // the agent pins.
    std::string Ping(const std::string& host) const {
        std::vector<std::string> args;
        if (scheme == "https") {
            args = {"-k", "--cert", certificates.files.caFile, "--key",
                    certificates.files.caKeyFile};
        }
        if (host.find(':') != std::string::npos) args.push_back("-g");
        const auto ping = PingArgs(Url(host));
        args.insert(args.end(), ping.begin(), ping.end());
        return Curl(args);
    }
};

bool EndsWithStatus(const std::string& output, const std::string& status) {
    return output.size() >= status.size() &&
           output.compare(output.size() - status.size(), status.size(), status) == 0;
}

// A plain TCP connection to the agent's port on 127.0.0.1.
class Peer {
public:
    explicit Peer(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    }
    ~Peer() { ::close(m_fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return m_connected; }
    bool Send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // True when the agent ends the connection before the deadline; what it
    // sent before is dropped.
    bool Ended(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            if (::recv(m_fd, buffer, sizeof(buffer), 0) <= 0) return true;
        }
    }

private:
    int m_fd;
    bool m_connected = false;
};

std::size_t DescriptorsOf(pid_t pid) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return count;
}

// The process's peak resident size in KiB since it was last reset.
long PeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool ResetPeakResident(pid_t pid) {
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

// A plain-HTTP agent without a shared secret, its server answering.
struct PlainHttpAgent {
    ServerAgent agent{"http"};
    AgentRun run{agent.folder, {"-daemon", "detach=false", "loglevel=29", "logtype=65537"}};

    bool Answers() {
        return zvtest::WaitUntil([&] { return EndsWithStatus(agent.Ping("127.0.0.1"), "\n401"); },
                                 30s);
    }
    ~PlainHttpAgent() {
        run.Signal(SIGTERM);
        run.Wait(40s);
    }
};

// HTTPS with the pinned CA is answered; plain HTTP without a shared secret
// gets the shared-secret refusal, which shows the server too.
TEST(AgentHttpServer, CurlReachesTheDaemonsServerOverIPv4AndIPv6) {
    const struct {
        const char* protocol;
        const char* status;
        const char* body;
    } rows[] = {
        {"https", "\n200", "{\"ver\":\"2.0\",\"data\":\"{"},
        {"http", "\n401", "<h1>401 Unauthorized</h1>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.protocol);
        ServerAgent agent(row.protocol);
        AgentRun run(agent.folder, {"-daemon", "detach=false", "loglevel=29", "logtype=65537"});
        for (const char* host : {"127.0.0.1", "[::1]"}) {
            std::string reply;
            EXPECT_TRUE(zvtest::WaitUntil(
                [&] {
                    reply = agent.Ping(host);
                    return EndsWithStatus(reply, row.status);
                },
                30s))
                << host << ": " << reply << "\n"
                << agent.folder.Log();
            EXPECT_NE(std::string::npos, reply.find(row.body)) << reply;
        }
        run.Signal(SIGTERM);
        ASSERT_TRUE(run.Wait(40s));
        EXPECT_EQ(0, run.ExitCode());
        const std::string log = agent.folder.Log();
        EXPECT_NE(std::string::npos, log.find("signal [15], stopping the Agent..."));
        EXPECT_NE(std::string::npos, log.find("exiting with exit code [0]"));
    }
}

// More idle connections than the bound: the agent holds no more than the
// bound of them, and a request that comes after them is still answered.
TEST(AgentHttpServer, IdleConnectionsPastTheBoundNeitherFillDescriptorsNorShutOutARequest) {
    PlainHttpAgent agent;
    ASSERT_TRUE(agent.Answers()) << agent.agent.folder.Log();
    const pid_t pid = agent.run.Pid();
    const std::size_t baseline = DescriptorsOf(pid);
    std::vector<std::unique_ptr<Peer>> idle;
    for (std::size_t i = 0; i < kMaxHttpConnections + 44; ++i) {
        idle.push_back(std::make_unique<Peer>(agent.agent.port));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Accepted in order: once this one is answered, all before it were taken.
    EXPECT_TRUE(EndsWithStatus(agent.agent.Ping("127.0.0.1"), "\n401"));
    const std::size_t held = DescriptorsOf(pid);
    EXPECT_LE(held, baseline + kMaxHttpConnections + 16) << "baseline " << baseline;
    EXPECT_TRUE(idle.front()->Ended(5s));
    EXPECT_NE(std::string::npos,
              agent.agent.folder.Log().find("open connections exceed the limit of [256]"));
}

// Bytes that trickle in do not keep a request head alive.
TEST(AgentHttpServer, ASlowSenderIsClosedAtTheHeadDeadline) {
    PlainHttpAgent agent;
    ASSERT_TRUE(agent.Answers()) << agent.agent.folder.Log();
    Peer slow(agent.agent.port);
    ASSERT_TRUE(slow.connected());
    const std::string head = "PUT /zorvik/agent/v1 HTTP/1.1\r\nContent-Type: application/json\r\n";
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = std::chrono::milliseconds(kHttpHeadTimeoutMs) + 5s;
    bool ended = false;
    for (std::size_t i = 0; !ended && std::chrono::steady_clock::now() - started < deadline; ++i) {
        ended = !slow.Send(head.substr(i % head.size(), 1)) || slow.Ended(1s);
    }
    EXPECT_TRUE(ended);
    EXPECT_NE(std::string::npos,
              agent.agent.folder.Log().find("request head exceeds the time limit of [" +
                                            std::to_string(kHttpHeadTimeoutMs) + "] ms"));
}

// A peer that has not authenticated announces a large body and sends it:
// the agent refuses it from the head and never holds it.
TEST(AgentHttpServer, AnUnauthenticatedLargeBodyIsRefusedWithoutTheAgentHoldingIt) {
    PlainHttpAgent agent;
    ASSERT_TRUE(agent.Answers()) << agent.agent.folder.Log();
    const pid_t pid = agent.run.Pid();
    ASSERT_TRUE(ResetPeakResident(pid));
    const long before = PeakResidentKiB(pid);
    ASSERT_GT(before, 0);
    constexpr std::size_t kAnnounced = 48 * 1024 * 1024;
    Peer peer(agent.agent.port);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(
        peer.Send("PUT /zorvik/agent/v1 HTTP/1.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(kAnnounced) + "\r\n\r\n"));
    const std::string chunk(1024 * 1024, ' ');
    for (std::size_t sent = 0; sent < kAnnounced && peer.Send(chunk); sent += chunk.size()) {
    }
    // Refused (the connection ends), or answered after the whole body.
    peer.Ended(10s);
    const long grown = PeakResidentKiB(pid) - before;
    EXPECT_LT(grown, static_cast<long>(kAnnounced / 1024 / 4)) << grown << " KiB";
    EXPECT_NE(std::string::npos, agent.agent.folder.Log().find(
                                     "request body exceeds the limit of [" +
                                     std::to_string(kMaxHttpUnauthenticatedBodyBytes) + "] bytes"));
}

TEST(AgentHttpServer, SigintStillEndsAConsoleRunThroughItsHandler) {
    ServerAgent agent("http");
    AgentRun run(agent.folder, {"-debug", "loglevel=29"});
    std::string reply;
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            reply = agent.Ping("127.0.0.1");
            return EndsWithStatus(reply, "\n401");
        },
        30s))
        << reply;
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_EQ(1, run.ExitCode());
    EXPECT_NE(std::string::npos,
              run.Stdout().find("void CtrlHandler(int) - signal [2], terminate..."));
    // The process ended at once, leaving its alive block for the next owner
    // of the name; the test removes it.
    std::smatch match;
    const std::string log = agent.folder.Log();
    if (std::regex_search(log, match, std::regex("LRPC endpoint \\[(YWA[0-9a-f]{32})\\]"))) {
        ::shm_unlink(("/Zorvik.Global" + match[1].str()).c_str());
    }
}

// A request target whose escapes decode to a line end: the refusal's log
// line carries the target on its own one line, so the peer cannot write a
// line of its choosing into the log (nor into the diagnostics archive that
// takes the log files).
TEST(AgentHttpServerLogLines, DecodedLineEndsOfARequestTargetForgeNoLogLine) {
    ServerAgent agent("http");
    AgentRun run(agent.folder, {"-daemon", "detach=false", "loglevel=29", "logtype=65537"});
    const std::string url =
        "http://127.0.0.1:" + std::to_string(agent.port) + "/%0D%0Aforged%20line";
    std::string reply;
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] {
            reply = Curl({"--path-as-is", "-X", "PUT", "-H", "Content-Type: application/json",
                          "--data", kPing, url});
            return EndsWithStatus(reply, "\n400");
        },
        30s))
        << reply << "\n"
        << agent.folder.Log();
    // The file is buffered; the stop flushes it.
    run.Signal(SIGTERM);
    ASSERT_TRUE(run.Wait(40s));
    const std::string log = agent.folder.Log();
    EXPECT_NE(std::string::npos, log.find("unknown URL [/??forged line]\r\n")) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(0u, line.rfind("forged", 0)) << line;
    }
}

}  // namespace
