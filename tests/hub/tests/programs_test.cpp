// The zvtesthub and zvtestproxy programs: options, the line commands on
// standard input and the event lines on standard output, driven as a later
// end-to-end test drives them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "TestProxy.h"
#include "hub_test_support.h"

extern char** environ;

namespace {

using namespace hubtest;
using zvtesthub::RawClient;

// A program with pipes on its standard input and output; killed when the
// object goes and it still runs.
class Program {
public:
    explicit Program(std::vector<std::string> arguments) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << arguments[0];
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Program() {
        if (m_in >= 0) ::close(m_in);
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void CloseInput() {
        ::close(m_in);
        m_in = -1;
    }
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next output line; empty at the deadline or the end of output.
    std::string NextLine(std::chrono::milliseconds deadline = 5s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto at = m_buffer.find('\n');
            if (at != std::string::npos) {
                std::string line = m_buffer.substr(0, at);
                m_buffer.erase(0, at + 1);
                m_lines.push_back(line);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::string();
            pollfd fd{m_out, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(m_out, chunk, sizeof(chunk));
            if (n <= 0) return std::string();
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one starts with the prefix; returns it, or empty at
    // the deadline.
    std::string LineStarting(const std::string& prefix, std::chrono::milliseconds deadline = 5s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::string();
            const std::string line = NextLine(left);
            if (line.rfind(prefix, 0) == 0) return line;
            if (line.empty()) return std::string();
        }
    }
    // The answer to the last command ("ok ..." or "error ..."), past the
    // event lines before it.
    std::string Answer(std::chrono::milliseconds deadline = 5s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::string();
            const std::string line = NextLine(left);
            if (line.empty() || line.rfind("ok ", 0) == 0 || line.rfind("error ", 0) == 0) {
                return line;
            }
        }
    }
    // Reads lines until each of the lines has come, in any order; false at
    // the deadline.
    bool Saw(std::vector<std::string> lines, std::chrono::milliseconds deadline = 5s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!lines.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const std::string line = NextLine(left);
            if (line.empty()) return false;
            lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
        }
        return true;
    }
    // The port of the "ready <port>" line.
    unsigned short ReadyPort() {
        const std::string line = LineStarting("ready ");
        return line.empty() ? 0 : static_cast<unsigned short>(std::stoi(line.substr(6)));
    }
    // The exit status, or -1 when the program still runs at the deadline.
    int WaitExit(std::chrono::milliseconds deadline = 5s) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

std::vector<std::string> HubArguments(const HubFiles& files) {
    return {ZV_TESTHUB_PROGRAM, "--cert", files.ca, "--key", files.caKey, "--ca", files.ca};
}

std::string Url(unsigned short port, const std::string& clientId) {
    return "wss://127.0.0.1:" + std::to_string(port) + "/" + MsgPath() + "?clientId=" + clientId;
}

TEST(HubProgramTest, ScriptedHubReportsEventsAndFollowsCommands) {
    HubFiles files;
    auto arguments = HubArguments(files);
    arguments.insert(arguments.end(), {"--server-id", "PROGRAM.ZUR"});
    Program hub(arguments);
    const unsigned short port = hub.ReadyPort();
    ASSERT_NE(port, 0);

    RawClient client;
    ASSERT_TRUE(client.Connect(ClientFor(files, Url(port, "agent-9")), 5s)) << client.FailureText();
    EXPECT_EQ(hub.LineStarting("handshake "),
              "handshake 1 GET /zorvik/agentmanagement/msg?clientId=agent-9 HTTP/1.1");
    EXPECT_EQ(hub.LineStarting("open "), "open 1");

    ASSERT_TRUE(client.SendBinary(RegisterFrame()));
    EXPECT_EQ(hub.LineStarting("frame "), "frame 1 binary 0a020a00");
    ASSERT_TRUE(client.WaitForMessages(1, 5s));
    AgentWebSocketMessages::WebSocketMessage answer;
    ASSERT_TRUE(answer.ParseFromString(client.Messages()[0].payload));
    EXPECT_EQ(answer.register_client().serverid(), "PROGRAM.ZUR");

    hub.Send("reply m hex:0102");
    EXPECT_EQ(hub.Answer(), "ok reply");
    ASSERT_TRUE(client.SendBinary(CallFrame("agent-9.YWA", "x", "")));
    EXPECT_EQ(hub.LineStarting("call "), "call 1 agent-9.YWA 1 0");
    ASSERT_TRUE(client.WaitForMessages(2, 5s));
    AgentWebSocketMessages::Exchange reply;
    ASSERT_TRUE(ExchangeOf(client.Messages()[1], reply));
    EXPECT_EQ(reply.manifest(), "m");
    EXPECT_EQ(reply.data(), "\x01\x02");

    hub.Send("send-text 0 hello there");
    EXPECT_EQ(hub.Answer(), "ok send-text");
    ASSERT_TRUE(client.WaitForMessages(3, 5s));
    EXPECT_EQ(client.Messages()[2].payload, "hello there");

    hub.Send("push 7 m -");
    EXPECT_EQ(hub.Answer(), "error no such open connection");
    hub.Send("late x m -");
    EXPECT_EQ(hub.Answer(), "error not a number: x");
    hub.Send("bogus");
    EXPECT_EQ(hub.Answer(), "error unknown command: bogus");

    hub.Send("quit");
    EXPECT_EQ(hub.LineStarting("ok quit"), "ok quit");
    EXPECT_TRUE(client.WaitClosed(5s));
    EXPECT_EQ(hub.LineStarting("stopped"), "stopped");
    EXPECT_EQ(hub.WaitExit(), 0);
}

TEST(HubProgramTest, QueueHubHoldsAPollUntilItsProcessorSendsToTheDevice) {
    HubFiles files;
    auto arguments = HubArguments(files);
    arguments.insert(arguments.end(), {"--queue", "--hold-ms", "20000"});
    Program hub(arguments);
    const unsigned short port = hub.ReadyPort();
    ASSERT_NE(port, 0);
    RawClient client;
    ASSERT_TRUE(client.Connect(ClientFor(files, Url(port, "agent-9")), 5s)) << client.FailureText();

    const std::string poll = ywAsyncRpcCommon::QueueManifest_t{"1.0", {}, {}}.ToXml();
    ASSERT_TRUE(client.SendBinary(CallFrame("agent-9.YWA", poll, "")));
    EXPECT_EQ(hub.LineStarting("held "), "held 1 agent-9.YWA");
    EXPECT_TRUE(client.Messages().empty());

    hub.Send("queue-send agent-9.YWA object hex:cafe");
    // The answer to the command and the release race each other.
    EXPECT_TRUE(hub.Saw({"ok queue-send", "released 1 agent-9.YWA data"}));
    ASSERT_TRUE(client.WaitForMessages(1, 5s));
    AgentWebSocketMessages::Exchange reply;
    ASSERT_TRUE(ExchangeOf(client.Messages()[0], reply));
    EXPECT_EQ(reply.data(), "\xca\xfe");

    hub.Send("hold 50");
    EXPECT_EQ(hub.Answer(), "ok hold");
    // The end of input stops the hub as "quit" does.
    hub.CloseInput();
    EXPECT_EQ(hub.LineStarting("stopped"), "stopped");
    EXPECT_EQ(hub.WaitExit(), 0);
}

// An agent side that sends one task: a client queue processor with a task
// manager of the built-in handlers only.
class SendingTasks : public ywAsyncRpcCommon::TaskManager {
public:
    explicit SendingTasks(ywAsyncRpcCommon::QueueProcessor* processor)
        : TaskManager(processor, nullptr) {
        SendingTasks::RegisterTaskHandlers();
    }
    ~SendingTasks() override { DetachEvents(); }
    void RegisterTaskHandlers() override { RegisterDefaultHandlers(); }
};

TEST(HubProgramTest, TaskHubRecordsARegistrationAndSendsMessagesToTheRegisteredDevice) {
    HubFiles files;
    auto arguments = HubArguments(files);
    arguments.insert(arguments.end(), {"--tasks", "--hold-ms", "100"});
    Program hub(arguments);
    const unsigned short port = hub.ReadyPort();
    ASSERT_NE(port, 0);
    hub.Send("agent-message - MessageType=infraPing");
    EXPECT_EQ(hub.Answer(), "error no device has registered");

    ywAsyncRpcCommon::ClientQueueProcessorImpl processor("AgentQP");
    {
        SendingTasks agent(&processor);
        auto callback = std::make_shared<ywAsyncRpcCommon::SimpleCallbackBase>(
            &agent, "ZVTESTHUB.ZUR", "amsh_Agent2AMSRegisterHandler");
        const auto task = agent.CreateSendTask(callback);
        agent.Send(task->GetData().GetTaskId(),
                   ywAsyncRpcCommon::PropertyMapToData(ywAsyncRpcCommon::CPropertyMap{{"k", "v"}},
                                                       true, "request_agent_register",
                                                       ywAsyncRpcCommon::CPropertyMap(), false),
                   ywAsyncRpcCommon::TaskManager::rtCreate);
        ywAsyncRpcCommon::QueueManifest_t request;
        ywAsyncRpcCommon::byte_vector_t bytes;
        ywAsyncRpcCommon::SessionResults_t results;
        ASSERT_TRUE(processor.ProcessClientInput("ZVTESTHUB.ZUR", request, bytes, results));

        RawClient client;
        ASSERT_TRUE(client.Connect(ClientFor(files, Url(port, "agent-9")), 5s))
            << client.FailureText();
        ASSERT_TRUE(client.SendBinary(
            CallFrame("agent-9.YWA", request.ToXml(), std::string(bytes.begin(), bytes.end()))));
        EXPECT_EQ(hub.LineStarting("task-register "), "task-register agent-9.YWA {\"k\":\"v\"}");
        agent.RemoveSendTask(task->GetData().GetTaskId());
    }
    processor.Stop(1000);

    hub.Send("agent-message - MessageType=infraPing Timeout_ms=100");
    const std::string answer = hub.Answer();
    ASSERT_EQ(answer.compare(0, 17, "ok agent-message "), 0) << answer;
    // Nobody collects the message: its task fails at its time-out.
    EXPECT_EQ(hub.LineStarting("task-answer "), "task-answer " + answer.substr(17) + " 0 -");
    hub.Send("quit");
    EXPECT_EQ(hub.LineStarting("stopped"), "stopped");
    EXPECT_EQ(hub.WaitExit(), 0);
}

// A provisioning client comes without a certificate; its request is printed
// and a task to it is answered when it ends.
TEST(HubProgramTest, ProvisioningHubTakesAClientWithoutCertificateAndPrintsItsRequest) {
    HubFiles files;
    auto arguments = HubArguments(files);
    arguments.insert(arguments.end(), {"--provision", "--hold-ms", "100"});
    Program hub(arguments);
    const unsigned short port = hub.ReadyPort();
    ASSERT_NE(port, 0);
    hub.Send("provision-task - map task=identify");
    EXPECT_EQ(hub.Answer(), "error no device has asked to be provisioned");

    ywAsyncRpcCommon::ClientQueueProcessorImpl processor("ProvQP");
    {
        SendingTasks agent(&processor);
        auto callback = std::make_shared<ywAsyncRpcCommon::SimpleCallbackBase>(
            &agent, "ZVTESTHUB.ZUR", "dgsh_ProvisionTask");
        const auto task = agent.CreateSendTask(callback);
        agent.Send(task->GetData().GetTaskId(),
                   ywAsyncRpcCommon::PropertyMapToData(ywAsyncRpcCommon::CPropertyMap(), true,
                                                       "request_agent_provision",
                                                       ywAsyncRpcCommon::CPropertyMap(), false),
                   ywAsyncRpcCommon::TaskManager::rtCreate);
        ywAsyncRpcCommon::QueueManifest_t request;
        ywAsyncRpcCommon::byte_vector_t bytes;
        ywAsyncRpcCommon::SessionResults_t results;
        ASSERT_TRUE(processor.ProcessClientInput("ZVTESTHUB.ZUR", request, bytes, results));

        auto options = ClientFor(files, "wss://127.0.0.1:" + std::to_string(port) + "/" +
                                            zvtesthub::kHubPaths[2] + "?clientId=p-1");
        options.certificateFile.clear();
        options.privateKeyFile.clear();
        RawClient client;
        ASSERT_TRUE(client.Connect(options, 5s)) << client.FailureText();
        ASSERT_TRUE(client.SendBinary(
            CallFrame("p-1.YWPROV", request.ToXml(), std::string(bytes.begin(), bytes.end()))));
        const std::string line = hub.LineStarting("provision-request ");
        const std::string prefix = "provision-request p-1.YWPROV request_agent_provision {";
        EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        agent.RemoveSendTask(task->GetData().GetTaskId());
    }
    processor.Stop(1000);

    hub.Send("provision-task - Timeout_ms=100 map task=identify");
    EXPECT_EQ(hub.Answer(), "ok provision-task provision-1");
    // Nobody collects the task: it fails at its time-out, without results.
    EXPECT_EQ(hub.LineStarting("provision-answer "), "provision-answer provision-1 0 0");
    hub.Send("quit");
    EXPECT_EQ(hub.LineStarting("stopped"), "stopped");
    EXPECT_EQ(hub.WaitExit(), 0);
}

TEST(HubProgramTest, RefusesIncompleteOptions) {
    const struct {
        std::vector<std::string> arguments;
        const char* line;
    } cases[] = {
        {{ZV_TESTHUB_PROGRAM}, "error --cert, --key and --ca are needed"},
        {{ZV_TESTHUB_PROGRAM, "--hold-ms"}, "error missing value for --hold-ms"},
        {{ZV_TESTHUB_PROGRAM, "--loud"}, "error unknown option: --loud"},
        {{ZV_TESTPROXY_PROGRAM, "--user"}, "error missing value for --user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Program program(c.arguments);
        EXPECT_EQ(program.NextLine(), c.line);
        EXPECT_EQ(program.WaitExit(), 2);
    }
}

TEST(ProxyProgramTest, AnswersWrongCredentialsWith407AndTunnelsTheRightOnes) {
    HubFiles files;
    zvtesthub::TestHub hub(HubOptionsFor(files));
    hub.Start();
    Program proxy({ZV_TESTPROXY_PROGRAM, "--user", "u", "--password", "p"});
    const unsigned short port = proxy.ReadyPort();
    ASSERT_NE(port, 0);

    auto options = ClientFor(files, hub.Url(MsgPath(), "x"));
    options.proxy = "http://127.0.0.1:" + std::to_string(port);
    options.proxyUser = "u";
    options.proxyPassword = "wrong";
    RawClient refused;
    EXPECT_FALSE(refused.Connect(options, 5s));
    EXPECT_EQ(proxy.LineStarting("request "),
              "request 1 CONNECT 127.0.0.1:" + std::to_string(hub.Port()) + " HTTP/1.1");
    EXPECT_EQ(proxy.LineStarting("status "), "status 1 407");

    options.proxyPassword = "p";
    RawClient tunnelled;
    EXPECT_TRUE(tunnelled.Connect(options, 5s)) << tunnelled.FailureText();
    EXPECT_EQ(proxy.LineStarting("header 2 Proxy-Authorization"),
              "header 2 Proxy-Authorization: " + zvtesthub::BasicCredentials("u", "p"));
    EXPECT_EQ(proxy.LineStarting("status "), "status 2 200");
    EXPECT_EQ(proxy.LineStarting("tunnel "), "tunnel 2");

    proxy.Send("quit");
    EXPECT_EQ(proxy.LineStarting("ok quit"), "ok quit");
    EXPECT_EQ(proxy.LineStarting("stopped"), "stopped");
    EXPECT_EQ(proxy.WaitExit(), 0);
    EXPECT_TRUE(tunnelled.WaitClosed(5s));
}

}  // namespace
