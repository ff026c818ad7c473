// The proxy that serves several protocols behind one RPC server: which of its
// servers each operation reaches, in which order, and what it does with a
// protocol it has no server for.
#include "Agent.Service.Lib/ipc/RpcServerProxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "log_capture.h"

namespace {

// What the recording servers saw, in the order they saw it.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.push_back(entry);
        m_changed.notify_all();
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entries;
    }
    bool WaitFor(const std::string& entry) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& e : m_entries) {
                if (e == entry) return true;
            }
            return false;
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_entries;
};

// A protocol server that writes "<label>.<operation>" into the journal.
// Start(true) and WaitForShutdown block until Stop, as a real server does.
class RecordingServer : public IRpcServer {
public:
    RecordingServer(Journal& journal, std::string label, std::string protocol)
        : m_journal(journal), m_label(std::move(label)), m_protocol(std::move(protocol)) {}

    void Start(bool waitForShutdown) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopped = false;
        }
        m_journal.Add(m_label + ".Start(" + (waitForShutdown ? "1" : "0") + ")");
        if (throwOnStart) throw std::runtime_error("start failed");
        if (waitForShutdown) BlockUntilStopped();
    }
    void WaitForShutdown() override {
        m_journal.Add(m_label + ".WaitForShutdown");
        BlockUntilStopped();
    }
    void Stop() override {
        m_journal.Add(m_label + ".Stop");
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
        m_changed.notify_all();
    }
    utf_string ProtocolName() const override { return m_protocol; }
    void AddEndpoint(const utf_string& protocol, const utf_string& endpoint) override {
        m_journal.Add(m_label + ".AddEndpoint(" + protocol + "," + endpoint + ")");
    }
    bool RemoveEndpoint(const utf_string& protocol, const utf_string& endpoint) override {
        m_journal.Add(m_label + ".RemoveEndpoint(" + protocol + "," + endpoint + ")");
        return removeResult;
    }

    bool removeResult = true;
    bool throwOnStart = false;

private:
    void BlockUntilStopped() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_stopped; });
    }

    Journal& m_journal;
    const std::string m_label;
    const std::string m_protocol;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

// One row: the protocols of the servers in list order (labelled A, B, ...),
// what is done with the proxy, what the servers see, and a log line the
// proxy must write (text after the log-site prefix, with its level).
struct ProxyCase {
    const char* name;
    std::vector<std::string> protocols;
    std::function<void(RpcServerProxy&, Journal&)> act;
    std::vector<std::string> journal;
    std::string logged;
    std::uint64_t level;
    bool firstServerThrowsOnStart = false;
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
    *os << c.name;
}

// Stops the proxy from another thread once the journal shows the entry, so
// that a blocking call of the test thread returns.
std::future<void> StopWhenSeen(RpcServerProxy& proxy, Journal& journal, const std::string& seen) {
    return std::async(std::launch::async, [&proxy, &journal, seen] {
        ASSERT_TRUE(journal.WaitFor(seen)) << seen;
        journal.Add("test.Stop");
        proxy.Stop();
    });
}

const ProxyCase kCases[] = {
    // "alpha" orders before "Beta" without regard to case, though not byte
    // for byte; the list has Beta first, so Beta's protocol is waited on.
    {"StartWithoutWaitStartsAllInMapOrder",
     {"Beta", "alpha"},
     [](RpcServerProxy& p, Journal&) { p.Start(false); },
     {"B.Start(0)", "A.Start(0)"},
     "starting Ipc protocol [Beta], no waiting",
     ywCore::logger::info},
    {"StartWithWaitStartsTheWaitProtocolLastAndReturnsAfterItsStop",
     {"Beta", "alpha"},
     [](RpcServerProxy& p, Journal& j) {
         auto stopper = StopWhenSeen(p, j, "A.Start(1)");
         p.Start(true);
         j.Add("test.Started");
         stopper.get();
     },
     {"B.Start(0)", "A.Start(1)", "test.Stop", "B.Stop", "A.Stop", "test.Started"},
     "starting Ipc protocol [Beta], waiting for shutdown",
     ywCore::logger::info},
    // Stop walks the map alone; WaitForShutdown takes the wait protocol
    // (the list's first, Gamma) first and the others in map order.
    {"WaitForShutdownWaitsOnTheWaitProtocolFirstThenTheOthersInMapOrder",
     {"Gamma", "Beta", "alpha"},
     [](RpcServerProxy& p, Journal&) {
         p.Stop();
         p.WaitForShutdown();
     },
     {"C.Stop", "B.Stop", "A.Stop", "A.WaitForShutdown", "C.WaitForShutdown", "B.WaitForShutdown"},
     "called, number of servers [3], wait Ipc protocol [Gamma]",
     ywCore::logger::info},
    // The later server replaces the earlier under the first spelling; the
    // replaced one is never reached.
    {"SecondServerOfTheSameProtocolInOtherCaseReplacesTheFirst",
     {"ipc_mq_v1", "IPC_MQ_V1"},
     [](RpcServerProxy& p, Journal& j) {
         ASSERT_EQ(1u, p.Servers().size());
         EXPECT_EQ("ipc_mq_v1", p.Servers().begin()->first);
         auto stopper = StopWhenSeen(p, j, "B.Start(1)");
         p.Start(true);
         stopper.get();
         p.WaitForShutdown();
     },
     {"B.Start(1)", "test.Stop", "B.Stop", "B.WaitForShutdown"},
     "servers number [1], wait Ipc protocol [ipc_mq_v1]",
     ywCore::logger::info},
    {"EndpointReachesItsProtocolsServerWithTheNameUnchanged",
     {"ipc_mq_v1", "other"},
     [](RpcServerProxy& p, Journal&) {
         p.AddEndpoint("IPC_MQ_V1", "ep-1");
         EXPECT_TRUE(p.RemoveEndpoint("Other", "ep-2"));
     },
     {"A.AddEndpoint(IPC_MQ_V1,ep-1)", "B.RemoveEndpoint(Other,ep-2)"},
     "endpoint [ep-1], protocol name[IPC_MQ_V1]",
     ywCore::logger::verbose},
    {"EndpointOfAnUnknownProtocolIsLoggedOnAddAndRefusedOnRemove",
     {"ipc_mq_v1", "other"},
     [](RpcServerProxy& p, Journal&) {
         p.AddEndpoint("ipc_mq_v2", "ep-1");
         EXPECT_FALSE(p.RemoveEndpoint("ipc_mq_v2", "ep-1"));
         EXPECT_TRUE(
             zvtest::AnyLogContains("endpoint [ep-1] skipped, protocol name[ipc_mq_v2] "
                                    "not found"));
     },
     {},
     "endpoint [ep-1] not registered, protocol name[ipc_mq_v2], not found. Internal error! "
     "Plugin communication might not work.",
     ywCore::logger::error},
    {"EmptyListStartWithWaitLogsAndReturns",
     {},
     [](RpcServerProxy& p, Journal&) {
         p.Start(false);
         p.Start(true);
         p.Stop();
         p.WaitForShutdown();
     },
     {},
     "failed to wait on start Ipc protocol name []",
     ywCore::logger::error},
    {"ProtocolNameIsEmptyWithAWarning",
     {"ipc_mq_v1", "other"},
     [](RpcServerProxy& p, Journal&) { EXPECT_EQ("", p.ProtocolName()); },
     {},
     "protocol name is not supported!",
     ywCore::logger::warning},
    // No step catches: the servers after a failing one are not called.
    {"AServersExceptionLeavesTheWalkAtOnce",
     {"alpha", "Beta"},
     [](RpcServerProxy& p, Journal&) { EXPECT_THROW(p.Start(false), std::runtime_error); },
     {"A.Start(0)"},
     "starting Ipc protocol [alpha], no waiting",
     ywCore::logger::info,
     true},
};

class RpcServerProxyTest : public zvtest::FreshLogCaptureTest,
                           public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(RpcServerProxyTest, ReachesItsServersAsTheTableSays) {
    const ProxyCase& c = GetParam();
    Journal journal;
    RpcServers_t servers;
    for (std::size_t i = 0; i < c.protocols.size(); ++i) {
        auto server = std::make_shared<RecordingServer>(
            journal, std::string(1, static_cast<char>('A' + i)), c.protocols[i]);
        server->throwOnStart = i == 0 && c.firstServerThrowsOnStart;
        servers.push_back(server);
    }
    {
        RpcServerProxy proxy(servers);
        c.act(proxy, journal);
    }
    EXPECT_EQ(c.journal, journal.Entries());
    const auto lines = zvtest::LinesContaining(c.logged);
    ASSERT_FALSE(lines.empty()) << c.logged;
    EXPECT_EQ(c.level, lines.front().level);
    EXPECT_EQ(c.logged, lines.front().text);
}

INSTANTIATE_TEST_SUITE_P(Table, RpcServerProxyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProxyCase>& info) {
                             return std::string(info.param.name);
                         });

// The agent service serves two or more protocols through a proxy.
class ServiceOfTwoProtocols : public AgentRpcServiceIpc {
public:
    explicit ServiceOfTwoProtocols(Journal& journal) : m_journal(journal) {}
    void AddRpcServers(RpcServers_t& servers) const override {
        servers.push_back(std::make_shared<RecordingServer>(m_journal, "A", "ipc_mq_v1"));
        servers.push_back(std::make_shared<RecordingServer>(m_journal, "B", "other"));
    }

private:
    Journal& m_journal;
};

TEST(RpcServiceProxy, ServiceWithTwoServersServesThroughAProxy) {
    Journal journal;
    ServiceOfTwoProtocols service(journal);
    const RpcServerPtr_t server = service.MakeRpcServer();
    const auto proxy = std::dynamic_pointer_cast<RpcServerProxy>(server);
    ASSERT_NE(nullptr, proxy);
    proxy->AddEndpoint("other", "ep-1");
    EXPECT_EQ(std::vector<std::string>{"B.AddEndpoint(other,ep-1)"}, journal.Entries());
}

}  // namespace
