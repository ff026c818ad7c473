// The work that brings up the local HTTP(S) server: its outcomes, its
// retries after a failed start and how its pause ends.
#include "Agent.Service.Lib/service/HttpServerWork.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/httpserver/server.h"
#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "core/logging/EventLogger.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "httpserver_test_support.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_eventsLock;
std::vector<std::string> g_events;

void NoOpen(const char*, int, int) {}
void RecordEvent(int, const char* text) {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.emplace_back(text ? text : "");
}
void NoClose() {}

std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    return g_events;
}

// A pool that runs each work at once on the submitting thread and has no
// shutdown event.
class PoolWithoutShutdownEvent : public ywCore::IThreadpool {
public:
    void submitwork(ywCore::IThreadwork* work) override {
        AttachWork(work);
        work->execute();
        CompleteWork(work);
        work->SetThreadpoolPtr(nullptr);
    }
    void submitwork(const ywCore::threadwork_ptr_t& work) override { submitwork(work.get()); }
    std::size_t GetQueueSize() override { return 0; }
    bool IsStarted() override { return true; }
    ywCore::event_handle_t GetShutdownEvent() override { return nullptr; }
    int start() override { return 0; }
    bool shutdown(DWORD) override { return true; }
};

class HttpServerWorkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
        InstallCertificateServices();
        m_previousBackend = ywCore::SetSystemLogBackend({&NoOpen, &RecordEvent, &NoClose});
        // FIPS off before the first server sets up its OpenSSL providers.
        auto document = agenttest::Document(agenttest::Executer(""));
        TaskExecuter::instance()->ProcessConfigXml(document);
        std::lock_guard<std::mutex> lock(g_eventsLock);
        g_events.clear();
    }
    void TearDown() override {
        m_pool.shutdown(10000);
        boost::system::error_code ec;
        boost::filesystem::remove_all(httptest::CertificateStore(), ec);
        ywCertMgmt::clientcertificatecache::destroy();
        ywCertMgmt::CertificateAgentConfig::destroy();
        ywCore::SetSystemLogBackend(m_previousBackend);
        AgentRpcService::destroy();
        TaskExecuter::destroy();
        ywCore::logger::destroy();
    }
    // The provisioning agent with the HTTP server switched on over the
    // given protocol, on the port.
    static void Enabled(const std::string& protocol, std::uint16_t port) {
        auto document = agenttest::Document(agenttest::Executer(
            "<ExecutionMode>provision</ExecutionMode><HttpServer>true</HttpServer>"
            "<HttpServerProtocol>" +
            protocol + "</HttpServerProtocol>"));
        TaskExecuter::instance()->ProcessConfigXml(document);
        TaskExecuter::instance()->SetHttpServerPort(port);
        // HTTPS serves with the agent certificate.
        if (protocol == "https") {
            ASSERT_TRUE(httptest::InstallAgentCertificate());
        }
    }
    static std::size_t FailedStarts() {
        return zvtest::LinesContaining(
                   "Failed to start Zorvik Astrel Agent (provisioning) HTTP(S) server: ")
            .size();
    }
    // Submits a fresh work; true once it has ended within the deadline.
    bool RunToEnd(DWORD retryPauseMs, std::chrono::milliseconds deadline = 10s) {
        auto work = std::make_shared<HttpServerWork>(retryPauseMs);
        m_pool.submitwork(work);
        const auto done = work->GetCompletionEvent();
        work.reset();
        return ywCore::WaitForSingleEvent(done, static_cast<DWORD>(deadline.count())) == 0;
    }

    ywCore::ThreadpoolDynamic m_pool{"HttpTest", 1, 2, 16, nullptr};
    ywCore::SystemLogBackend_t m_previousBackend{};
};

TEST_F(HttpServerWorkTest, DisabledServerEndsTheWorkWithoutAnEvent) {
    m_pool.start();
    ASSERT_TRUE(RunToEnd(50));
    EXPECT_EQ(1u, zvtest::LinesContaining("HTTP(S) server is not enabled").size());
    EXPECT_EQ(1u, zvtest::LinesContaining("attempting to start HTTP(S) server ...").size());
    EXPECT_TRUE(zvtest::WaitUntil([] { return zvtest::AnyLogContains("completed"); }));
    EXPECT_TRUE(Events().empty());
}

TEST_F(HttpServerWorkTest, ATakenPortIsRetriedUntilItIsFree) {
    const struct {
        const char* protocol;
        const char* sslFlag;
    } cases[] = {{"https", "1"}, {"http", "0"}};
    m_pool.start();
    for (const auto& c : cases) {
        zvtest::ClearLog();
        auto holder = std::make_shared<http::server3::server>("0::0", 0, ".", 1, false);
        const std::uint16_t port = holder->port();
        Enabled(c.protocol, port);
        auto work = std::make_shared<HttpServerWork>(20);
        m_pool.submitwork(work);
        const auto done = work->GetCompletionEvent();
        work.reset();
        ASSERT_TRUE(zvtest::WaitUntil([] { return FailedStarts() >= 2; }, 10s)) << c.protocol;
        EXPECT_TRUE(zvtest::AnyLogContains("initiating server retry"));
        EXPECT_TRUE(Events().empty());
        holder.reset();
        ASSERT_EQ(0u, ywCore::WaitForSingleEvent(done, 10000)) << c.protocol;
        const auto events = Events();
        ASSERT_EQ(1u, events.size()) << c.protocol;
        const std::string prefix =
            "Zorvik Astrel Agent (provisioning) HTTP(S) server was started, "
            "port [" +
            std::to_string(port) + "], SSL flag [" + c.sslFlag + "], OpenSSL version [";
        EXPECT_EQ(prefix + OpenSSL_version(OPENSSL_VERSION) + "]", events[0]);
        {
            std::lock_guard<std::mutex> lock(g_eventsLock);
            g_events.clear();
        }
        AgentRpcService::instance()->StopHttpServer();
    }
}

TEST_F(HttpServerWorkTest, PoolShutdownEndsThePauseAtOnce) {
    http::server3::server holder("0::0", 0, ".", 1, false);
    Enabled("http", holder.port());
    m_pool.start();
    auto work = std::make_shared<HttpServerWork>(600000);
    m_pool.submitwork(work);
    work.reset();
    ASSERT_TRUE(zvtest::WaitUntil([] { return FailedStarts() == 1; }, 10s));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_pool.shutdown(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(1u, zvtest::LinesContaining("wait failed, error [0x0]").size());
    EXPECT_EQ(1u, zvtest::LinesContaining("attempting to start HTTP(S) server ...").size());
}

TEST_F(HttpServerWorkTest, APoolWithoutShutdownEventGivesUpAfterTheFirstFailure) {
    http::server3::server holder("0::0", 0, ".", 1, false);
    Enabled("http", holder.port());
    PoolWithoutShutdownEvent pool;
    const auto before = std::chrono::steady_clock::now();
    pool.submitwork(std::make_shared<HttpServerWork>(600000));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(1u, FailedStarts());
    EXPECT_EQ(1u, zvtest::LinesContaining("wait failed, error [0xffffffff]").size());
}

}  // namespace
