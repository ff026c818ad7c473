// The service object over the stand-ins: start, stop, waits, the alive
// block, the endpoints and the HTTP server switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/httpserver/server.h"
#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "log_capture.h"

namespace {

using agenttest::Executer;

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ywCore::logger::destroy();
        zvtest::StartLogCapture(0x1F);
        InstallCertificateServices();
        agenttest::WriteAgentConfig(Executer("<ExecutionMode>provision</ExecutionMode>"));
    }
    void TearDown() override {
        AgentRpcService::destroy();
        TaskExecuter::destroy();
        ywCore::logger::destroy();
    }
    AgentRpcService& Service() { return *AgentRpcService::instance(); }
    static bool ShmExists(const std::string& endpoint, mode_t* mode = nullptr) {
        struct stat info {};
        if (::stat(("/dev/shm/Zorvik.Global" + endpoint).c_str(), &info) != 0) return false;
        if (mode) *mode = info.st_mode & 0777;
        return true;
    }
};

TEST_F(ServiceTest, RunsUntilStoppedWithItsAliveBlockAndAFreshEndpoint) {
    Service().Start(true, 30000);
    const std::string endpoint = Service().GetLrpcEndpoint();
    EXPECT_TRUE(std::regex_match(endpoint, std::regex("YWA[0-9a-f]{32}"))) << endpoint;
    mode_t mode = 0;
    EXPECT_TRUE(ShmExists(endpoint, &mode));
    EXPECT_EQ(0600u, mode);
    EXPECT_EQ(258u, Service().Wait(0));
    EXPECT_TRUE(TaskExecuter::instance()->GetWorkerProcessManager().IsRunning());

    EXPECT_EQ(0u, Service().Stop(30000));
    EXPECT_EQ(0u, Service().Wait(0));
    EXPECT_FALSE(ShmExists(endpoint));
    EXPECT_FALSE(TaskExecuter::instance()->GetWorkerProcessManager().IsRunning());
    EXPECT_GE(zvtest::LinesContaining("completed with error code [").size(), 2u);
}

TEST_F(ServiceTest, StopRequestedBeforeTheWaitStillLetsStartReturnThenTearsDown) {
    Service().SelfStop();
    Service().Start(true, 30000);
    EXPECT_EQ(0u, Service().Wait(10000));
    EXPECT_FALSE(ShmExists(Service().GetLrpcEndpoint()));
    EXPECT_EQ(0u, Service().Stop(30000));
}

// A service whose start is interrupted by a stop request from another
// thread (the signal thread or an exit cleaner) at a chosen step.
class InterruptedService : public AgentRpcServiceIpc {
public:
    enum class At { RpcServerStarted, AliveBlock };
    explicit InterruptedService(At at) : m_at(at) {}
    ~InterruptedService() override { m_thread.StopThread(30000); }
    void StartRpcServer() override {
        AgentRpcServiceIpc::StartRpcServer();
        if (m_at == At::RpcServerStarted) StopFromElsewhere();
    }
    void CreateAliveMutex(DWORD unused, DWORD retryMs, std::function<void()> onRetry) override {
        if (m_at == At::AliveBlock) StopFromElsewhere();
        AgentRpcServiceIpc::CreateAliveMutex(unused, retryMs, std::move(onRetry));
        // A stop has returned: a signal may end the process now, before the
        // service thread tears anything down.
        struct stat info {};
        if (m_at == At::AliveBlock)
            m_blockAfterStop =
                ::stat(("/dev/shm/Zorvik.Global" + GetLrpcEndpoint()).c_str(), &info) == 0;
    }
    bool BlockMadeAfterStop() const { return m_blockAfterStop; }

private:
    void StopFromElsewhere() {
        std::thread([this] { SelfStop(); }).join();
    }
    const At m_at;
    bool m_blockAfterStop = false;
};

TEST_F(ServiceTest, StopRequestedDuringTheStartLetsStartReturnThenTearsDown) {
    for (const auto at :
         {InterruptedService::At::RpcServerStarted, InterruptedService::At::AliveBlock}) {
        InterruptedService service(at);
        service.Start(true, 30000);
        EXPECT_EQ(0u, service.Wait(10000));
        EXPECT_FALSE(ShmExists(service.GetLrpcEndpoint()));
        EXPECT_EQ(nullptr, service.GetRpcServer());
        EXPECT_FALSE(service.BlockMadeAfterStop());
        EXPECT_EQ(0u, service.Stop(30000));
        TaskExecuter::destroy();
    }
}

TEST_F(ServiceTest, StopWithNoTimeLeftStillGivesEachStepASecond) {
    Service().Start(true, 30000);
    zvtest::ClearLog();
    EXPECT_EQ(0u, Service().Stop(0));
    const auto stopCommon = zvtest::LinesContaining("wait_ms [1000]");
    ASSERT_FALSE(stopCommon.empty());
    EXPECT_NE(std::string::npos, stopCommon.front().site.find("StopCommon"));
    // Each task manager of the agent state's stop gets its second as well.
    EXPECT_GE(zvtest::LinesContaining("timeout [1000], flags [7]").size(), 2u);
    EXPECT_EQ(0u, Service().Wait(0));
}

// A service whose RPC server cannot be made.
class ServiceWithoutRpcServer : public AgentRpcServiceIpc {
public:
    ~ServiceWithoutRpcServer() override { m_thread.StopThread(30000); }
    void AddRpcServers(RpcServers_t& /*servers*/) const override {}
};

TEST_F(ServiceTest, NoRpcServerStopsTheAgentStateAndFailsTheStartWithWaitCodeOne) {
    ServiceWithoutRpcServer service;
    try {
        service.Start(true, 30000);
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(0xFFFFFFFFu, e.GetErrorCode());
        EXPECT_STREQ("failed to wait [30000] ms for service to start, wait code [1]", e.what());
    }
    EXPECT_TRUE(service.IsStopRequested());
    EXPECT_TRUE(zvtest::AnyLogContains("failed to create server"));
    EXPECT_TRUE(zvtest::AnyLogContains("], timeout [5000], started flag [1]"));
    EXPECT_FALSE(ShmExists(service.GetLrpcEndpoint()));
    EXPECT_EQ(0u, TaskExecuter::instance()->GetWorkerProcessManager().GetLastThreadId());
}

TEST_F(ServiceTest, RepeatedTearDownIsHarmless) {
    Service().Start(false, 30000);
    Service().SelfStop();
    Service().SelfStop();
    EXPECT_EQ(0u, Service().Wait(10000));
    EXPECT_EQ(0u, Service().Stop(30000));
    EXPECT_FALSE(zvtest::AnyLogContains("failed ["));
}

// A service whose start stays in its alive-block step until the test lets
// it go on, so that a start wait can run out whatever the machine's load.
class GatedService : public AgentRpcServiceIpc {
public:
    ~GatedService() override {
        Open();
        m_thread.StopThread(30000);
    }
    void CreateAliveMutex(DWORD unused, DWORD retryMs, std::function<void()> onRetry) override {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_changed.wait(lock, [this] { return m_open; });
        }
        AgentRpcServiceIpc::CreateAliveMutex(unused, retryMs, std::move(onRetry));
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};

TEST_F(ServiceTest, StartThatIsNotUpInTimeThrowsWithTheWaitCode) {
    GatedService service;
    try {
        service.Start(true, 50);
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(0xFFFFFFFFu, e.GetErrorCode());
        EXPECT_STREQ("failed to wait [50] ms for service to start, wait code [258]", e.what());
    }
    // Let go, the service comes up in the background and stops as usual.
    service.Open();
    EXPECT_EQ(0u, service.Stop(30000));
    TaskExecuter::destroy();
}

TEST_F(ServiceTest, DeviceIdOverrideOutlivesALaterReadingOfTheConfiguration) {
    agenttest::WriteAgentConfig(Executer("<deviceID>from-file</deviceID>"));
    Service().SetDeviceIdOverride("from-command-line");
    Service().Impl().ProcessConfig();
    EXPECT_EQ("from-command-line", TaskExecuter::instance()->DeviceID());
    TaskExecuter::instance()->ProcessConfig();
    EXPECT_EQ("from-command-line", TaskExecuter::instance()->DeviceID());
    EXPECT_TRUE(zvtest::AnyLogContains("deviceID [from-file]"));
}

// Starts the holder of the alive block and waits until it owns it.
pid_t StartHolder(const std::string& name, int holdMs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::string hold = std::to_string(holdMs);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::execl(ZV_ALIVE_HOLDER, ZV_ALIVE_HOLDER, name.c_str(), hold.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char text[6] = {};
    std::size_t got = 0;
    while (got < 5) {
        const ssize_t n = ::read(fds[0], text + got, 5 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    return std::string(text) == "ready" ? pid : -1;
}

int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST_F(ServiceTest, AliveBlockWaitsForTheEarlierOwnerWithinItsWindow) {
    Service().Impl().ProcessConfig();
    const std::string name = "Global" + Service().GetLrpcEndpoint();

    pid_t holder = StartHolder(name, 3000);
    ASSERT_GT(holder, 0);
    Service().Impl().SetAliveMutexWindowForTests(600);
    EXPECT_ANY_THROW(Service().Impl().CreateAliveMutex(0, 200, nullptr));
    EXPECT_TRUE(zvtest::AnyLogContains("failed to create mutex [" + name + "]"));
    ::kill(holder, SIGKILL);
    Reap(holder);

    holder = StartHolder(name, 1000);
    ASSERT_GT(holder, 0);
    Service().Impl().SetAliveMutexWindowForTests(30000);
    int retries = 0;
    Service().Impl().CreateAliveMutex(0, 200, [&] { ++retries; });
    EXPECT_GE(retries, 1);
    EXPECT_EQ(0, Reap(holder));
    EXPECT_TRUE(ShmExists(Service().GetLrpcEndpoint()));
    Service().Impl().StopRpcServer();
    EXPECT_FALSE(ShmExists(Service().GetLrpcEndpoint()));
}

TEST_F(ServiceTest, HttpServerFollowsItsSettingAndTheStopFlag) {
    TaskExecuter& te = *TaskExecuter::instance();
    EXPECT_FALSE(Service().StartHttpServer());

    auto document = agenttest::Document(Executer("<HttpServer>true</HttpServer>"));
    te.ProcessConfigXml(document);
    te.SetHttpServerPort(70000);
    try {
        Service().StartHttpServer();
        ADD_FAILURE() << "port 70000 was taken";
    } catch (const w32_exception& e) {
        EXPECT_EQ(22u, e.GetErrorCode());
        EXPECT_STREQ("invalid HTTP server port [70000]", e.what());
    }

    // A port in use fails like the real server.
    http::server3::server holder("0::0", 0, ".", 1, false);
    te.SetHttpServerPort(holder.port());
    EXPECT_ANY_THROW(Service().StartHttpServer());

    Service().Impl().StopRpcServer();
    zvtest::ClearLog();
    EXPECT_FALSE(Service().StartHttpServer());
    EXPECT_TRUE(zvtest::AnyLogContains("exiting, Stop flag [1], returns flag [0]"));
}

TEST_F(ServiceTest, EndpointsWithoutRpcServerAreRefusedQuietly) {
    Service().AddIpcEndpoint("ipc_mq_v1", "YWAabc");
    EXPECT_TRUE(zvtest::AnyLogContains(
        "No RpcServer! Internal error. Plugin communication might not work."));
    EXPECT_FALSE(Service().RemoveIpcEndpoint("ipc_mq_v1", "YWAabc"));
}

TEST(EpFromDeviceID, UuidTextsAreKeptOthersGetAFreshRandomOne) {
    EXPECT_EQ("YWA0f8fad5bd9cb469fa16570867728950e",
              AgentRpcService::EpFromDeviceID("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_EQ("YWA0F8FAD5BD9CB469FA16570867728950E",
              AgentRpcService::EpFromDeviceID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    EXPECT_EQ("YWA{0f8fad5bd9cb469fa16570867728950e}",
              AgentRpcService::EpFromDeviceID("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    EXPECT_EQ("YWA0f8fad5bd9cb469fa16570867728950e",
              AgentRpcService::EpFromDeviceID("0f8fad5bd9cb469fa16570867728950e"));
    for (const char* id :
         {"", "abc", "0f8fad5b-d9cb-469f-a165-70867728950ex", "0f8fad5b-d9cb-469f-a16570867728950e",
          "{0f8fad5b-d9cb-469f-a165-70867728950e"}) {
        const std::string first = AgentRpcService::EpFromDeviceID(id);
        EXPECT_TRUE(std::regex_match(first, std::regex("YWA[0-9a-f]{32}"))) << id << " " << first;
        EXPECT_NE(first, AgentRpcService::EpFromDeviceID(id)) << id;
    }
}

}  // namespace
