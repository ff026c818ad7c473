// The provisioning executer: its start and the threads it makes, the client
// IDs of its client loops, the waits for connected clients and for the
// request works, and the outcome it records.
#include <dirent.h>

#include <set>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "Provision.Client.Lib/provisioning/ProvisionClientWork.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "core/text/lessiPred.h"
#include "counting_client.h"
#include "os_release.h"
#include "provision_test_support.h"

namespace {

using namespace provtest;
using provtest::CountingClient;
using ywAsyncRpcCommon::param_map_t;

constexpr DWORD kAllBitsSet = static_cast<DWORD>(-1);

std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return count;
}

using ProvisionExecuterTest = ExecuterTest;

// The agent reaches the provider and the TLS settings before a daemon
// forks: none of that may start a thread, which the fork would not carry
// into the daemon.
TEST_F(ProvisionExecuterTest, OnlyStartMakesThreads) {
    ProvisionTaskExecuter::destroy();
    const std::size_t before = ThreadCount();
    auto& executer = Executer();
    executer.GetProvider().fips = false;
    executer.GetProvider().initialize();
    executer.SetOpenSSLSettings({"tls11", "ALL"});
    EXPECT_EQ(executer.GetOpenSSLSettings().GetSecureProtocolMethod(), "tls11");
    executer.SetWebSocketsPriority(50);
    executer.SetAgentDistroInfo({{"pkg_distro", "debian"}});
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_FALSE(ProvisionQueueProcessor::exists());

    executer.Start(false, 17790);
    EXPECT_TRUE(executer.IsStarted());
    EXPECT_TRUE(ProvisionQueueProcessor::exists());
    EXPECT_GT(ThreadCount(), before);
}

// The process's clean-up destroys the executer, whose task manager is
// registered with the queue processor, before the queue processor, even
// though the queue processor is made later, by Start.
bool g_processorAtProbe = false;
void Probe() {
    g_processorAtProbe = ProvisionQueueProcessor::exists() && ProvisionTaskExecuter::exists();
}

TEST_F(ProvisionExecuterTest, ProcessCleanupDestroysTheExecuterBeforeTheQueueProcessor) {
    ProvisionTaskExecuter::destroy();
    // A clean-up list that starts empty.
    ywCore::RunSingletonCleanups();
    Executer().GetProvider().fips = false;
    // Listed after the executer and before Start: it runs before the
    // executer goes, and after whatever Start lists.
    ywCore::RegisterSingletonCleanup(&Probe);
    Executer().Start(false, 17790);
    AddDevice("present.YWPROV").Connect();
    ASSERT_TRUE(ProvisionQueueProcessor::instance()->IsClientConnected("present.YWPROV"));
    devices.clear();
    ywCore::RunSingletonCleanups();
    EXPECT_TRUE(g_processorAtProbe);
    EXPECT_FALSE(ProvisionTaskExecuter::exists());
    EXPECT_FALSE(ProvisionQueueProcessor::exists());
}

// The clients the executer still holds at exit were made with the process's
// OpenSSL provider (in FIPS mode its own library context): the provider must
// still be there when the executer's clean-up stops them, also when it was
// first asked for after the executer was made, as the agent state does.
bool g_providerAtUnbind = false;

class ProviderProbeClient : public CountingClient {
public:
    void Unbind() override {
        g_providerAtUnbind = ProvisionClientLib::TlsProvider::exists();
        CountingClient::Unbind();
    }
};

TEST_F(ProvisionExecuterTest, ProcessCleanupKeepsTheProviderUntilTheExecutersClientsAreStopped) {
    EndProvisioning();
    ywCore::RunSingletonCleanups();
    ProvisionTaskExecuter::instance();
    Executer().GetProvider().fips = false;
    Executer().GetProvider().initialize();
    const auto client = std::make_shared<ProviderProbeClient>();
    // The hand-over unbinds once; the clean-up stops it again.
    Executer().GetDeferredErrorClients().Submit(client, 3600);
    ASSERT_EQ(client->unbinds.load(), 1);
    g_providerAtUnbind = false;
    ywCore::RunSingletonCleanups();
    EXPECT_EQ(client->unbinds.load(), 2);
    EXPECT_TRUE(g_providerAtUnbind);
    EXPECT_FALSE(ProvisionTaskExecuter::exists());
}

TEST_F(ProvisionExecuterTest, SecondStartOnlyLogs) {
    Executer().Start(true, 1111);
    Executer().Start(false, 2222);
    EXPECT_TRUE(Executer().IsHttpServerMode());
    EXPECT_EQ(Executer().GetHttpServerPort(), 1111);
    EXPECT_EQ(
        zvtest::LinesContaining("httpServer flag [1], httpServerPort [1111], started flag [0]")
            .size(),
        1u);
    EXPECT_EQ(
        zvtest::LinesContaining("httpServer flag [0], httpServerPort [2222], started flag [1]")
            .size(),
        1u);
    EXPECT_EQ(zvtest::LinesContaining("httpServerPort [1111] (1111 -> 17790)").size(), 1u);
}

TEST_F(ProvisionExecuterTest, EveryClientLoopGetsANewProvisioningClientId) {
    Executer().Start(true, 17790);
    Executer().CreateAsyncClient("dev-1", "ignored");
    const utf_string first = Executer().GetClientId();
    Executer().CreateAsyncClient("dev-2", "ignored");
    const utf_string second = Executer().GetClientId();
    EXPECT_NE(first, second);
    for (const auto& id : {first, second}) {
        EXPECT_EQ(ywAsyncRpcCommon::GetDeviceIDSuffix(id), ".YWPROV") << id;
        EXPECT_EQ(id.size(), 36u + 7u) << id;
    }
    EXPECT_EQ(Executer().GetDeviceID(), "dev-2");
    // HTTP-server mode: the server calls in, no loop is made.
    EXPECT_TRUE(zvtest::LinesContaining("ProvisionClientWork").empty());
}

TEST_F(ProvisionExecuterTest, NoWaitLoopsFailsAtOnceWithOneWarning) {
    Executer().Start(false, 17790);
    AddDevice("present.YWPROV").Connect();
    zvtest::ClearLog();
    EXPECT_FALSE(Executer().CreateRequestProvisionWork(0, 60000, nullptr));
    EXPECT_EQ(Executer().GetProvisionState(), 258u);
    const auto warnings = zvtest::LinesContaining("no clients were connected");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "no clients were connected, used timeout [60000] ms");
    EXPECT_EQ(Executer().Wait(0, nullptr), 0u);
    EXPECT_TRUE(HubRequests().empty());
}

TEST_F(ProvisionExecuterTest, EveryConnectedClientGetsOneRequestInDeviceIdOrder) {
    Executer().Start(false, 17790);
    // Held requests: the works stay until the test lets the hub go.
    Hub().keep = true;
    for (const char* id : {"c.YWPROV", "a.YWPROV", "b.YWPROV"}) AddDevice(id).StartPumping();
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return ProvisionQueueProcessor::instance()->GetClientCount() == 3; }, 10s));
    zvtest::ClearLog();

    ASSERT_TRUE(Executer().CreateRequestProvisionWork(1, 5000, nullptr));

    std::vector<std::string> order;
    for (const auto& line : zvtest::LinesContaining("], handler [dgsh_ProvisionTask]")) {
        // The callbacks' own lines, made as the works are.
        if (line.text.rfind("deviceID [", 0) == 0) order.push_back(line.text);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"deviceID [a.YWPROV], handler [dgsh_ProvisionTask]",
                                        "deviceID [b.YWPROV], handler [dgsh_ProvisionTask]",
                                        "deviceID [c.YWPROV], handler [dgsh_ProvisionTask]"}));
    ASSERT_TRUE(zvtest::WaitUntil([] { return HubRequests().size() == 3; }, 10s));
    EXPECT_EQ(Executer().GetProvisionWorkCount(), 3);
    EXPECT_EQ(Executer().WaitProvisionWork(50, nullptr), 258u);

    // Each work ends when its completion wait runs out (at least 5 s).
    EXPECT_EQ(Executer().WaitProvisionWork(20000, nullptr), 0u);
    EXPECT_EQ(Executer().GetProvisionWorkCount(), 0);
    EXPECT_EQ(zvtest::LinesContaining("exception. Error code: 0x102").size(), 3u);
}

TEST_F(ProvisionExecuterTest, HttpServerModeTakesOnlyAProvisioningClient) {
    Executer().Start(true, 17790);
    AddDevice("agent.YWA").StartPumping();
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return ProvisionQueueProcessor::instance()->GetClientCount() == 1; }, 10s));
    EXPECT_FALSE(Executer().CreateRequestProvisionWork(1, 300, nullptr));
    EXPECT_EQ(Executer().GetProvisionState(), 258u);

    AddDevice("server.ywprov").StartPumping();
    ASSERT_TRUE(Executer().CreateRequestProvisionWork(1, 5000, nullptr));
    ASSERT_TRUE(zvtest::WaitUntil([] { return !HubRequests().empty(); }, 10s));
    EXPECT_EQ(HubRequests(),
              std::vector<std::string>{"agent@server.ywprov:request_agent_provision"});
    EXPECT_EQ(Executer().WaitProvisionWork(10000, nullptr), 0u);
}

TEST_F(ProvisionExecuterTest, RpcFailureEndsTheWaitAndKeepsTheState) {
    Executer().Start(false, 17790);
    Executer().ResetProvision();
    se_exception_initializer guard;
    guard.HandleString("hub went away", __FILE__, __LINE__);
    Executer().OnRpcException("loop", 0x80004005L, &guard);
    EXPECT_EQ(Executer().Wait(5000, nullptr), 1u);
    EXPECT_EQ(Executer().GetProvisionState(), 6u);
    EXPECT_EQ(Executer().GetProvisionCode(), 0x80004005L);
    EXPECT_EQ(Executer().GetErrorText().rfind("Error code [0x80004005], context [loop] : ", 0), 0u)
        << Executer().GetErrorText();
}

// A failure of the client loop ends the pass that waits for clients; the
// next pass starts from a clean attempt.
TEST_F(ProvisionExecuterTest, RpcFailureEndsAConnectPassEarly) {
    Executer().Start(false, 17790);
    std::thread failure([] {
        std::this_thread::sleep_for(200ms);
        Executer().OnRpcException("loop", 5, nullptr);
    });
    const ywCore::BestResStopwatch stopwatch(true);
    EXPECT_FALSE(Executer().CreateRequestProvisionWork(1, 20000, nullptr));
    failure.join();
    EXPECT_LT(stopwatch.Elapsed(), 10.0);
    EXPECT_EQ(Executer().GetProvisionCode(), 5);

    std::thread late([] {
        std::this_thread::sleep_for(200ms);
        Executer().OnRpcException("loop", 7, nullptr);
    });
    // The second pass resets what the first recorded and waits again.
    EXPECT_FALSE(Executer().CreateRequestProvisionWork(2, 1500, nullptr));
    late.join();
    EXPECT_EQ(Executer().GetProvisionCode(), 0);
    EXPECT_TRUE(Executer().GetErrorText().empty());
    EXPECT_EQ(Executer().GetProvisionState(), 258u);
}

// The caller's wake-up event ends the wait for clients at once and records
// no outcome, so that the caller's own wait reports the wake-up; a failed
// server call still ends the wait when a wake-up event is given.
TEST_F(ProvisionExecuterTest, WakeUpEventEndsTheWaitForClientsWithoutAnOutcome) {
    Executer().Start(false, 17790);
    ywCore::manualresetevent wakeUp;
    std::thread waker([&wakeUp] {
        std::this_thread::sleep_for(200ms);
        wakeUp.set();
    });
    const ywCore::BestResStopwatch stopwatch(true);
    EXPECT_FALSE(Executer().CreateRequestProvisionWork(2, 60000, wakeUp.GetHandle()));
    waker.join();
    EXPECT_LT(stopwatch.Elapsed(), 10.0);
    EXPECT_EQ(Executer().GetProvisionState(), 6u);
    EXPECT_EQ(Executer().Wait(5000, wakeUp.GetHandle()), 3u);

    ywCore::manualresetevent quiet;
    std::thread failure([] {
        std::this_thread::sleep_for(200ms);
        Executer().OnRpcException("loop", 5, nullptr);
    });
    const ywCore::BestResStopwatch second(true);
    EXPECT_FALSE(Executer().CreateRequestProvisionWork(1, 60000, quiet.GetHandle()));
    failure.join();
    EXPECT_LT(second.Elapsed(), 10.0);
    EXPECT_EQ(Executer().GetProvisionCode(), 5);
}

// Once a task recorded success, a failing request of another client must
// not turn the attempt into a failure.
TEST_F(ProvisionExecuterTest, RecordedSuccessIsKeptUntilTheNextAttempt) {
    Executer().ResetProvision();
    Executer().SignalProvisionEvent(0, param_map_t{{"provision_code", "0"}}, {});
    zvtest::ClearLog();
    Executer().SignalProvisionEvent(kAllBitsSet, param_map_t(), {});
    EXPECT_EQ(Executer().GetProvisionState(), 0u);
    param_map_t results;
    EXPECT_EQ(Executer().GetProvisionResults(results), 1u);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "provision outcome already recorded [0x0], ignoring [0xffffffffffffffff]"));
    // Nor does the connection the server drops after provisioning.
    Executer().OnRpcException("loop", 0x2746, nullptr);
    EXPECT_EQ(Executer().GetProvisionCode(), 0);
    EXPECT_EQ(Executer().GetErrorText(), "");
    EXPECT_EQ(Executer().Wait(0, nullptr), 0u);
    const auto dropped = zvtest::LinesContaining(
        "provision outcome already recorded [0x0], ignoring connection failure [0x2746]");
    ASSERT_EQ(1u, dropped.size());
    EXPECT_EQ(static_cast<std::uint64_t>(ywCore::logger::info), dropped[0].level);

    Executer().ResetProvision();
    Executer().SignalProvisionEvent(kAllBitsSet, param_map_t(), {});
    EXPECT_EQ(Executer().GetProvisionState(), kAllBitsSet);
    EXPECT_EQ(Executer().Wait(0, nullptr), 0u);
}

// Stop empties the files and ends the clients kept for a later disposal,
// whose keep time may outlast the process; the outcome stays.
TEST_F(ProvisionExecuterTest, StopEmptiesTheFilesAndTheKeptClientsOnly) {
    Executer().Start(false, 17790);
    Executer().ResetProvision();
    auto file = std::make_shared<ywAsyncRpcCommon::CMemoryData>();
    Executer().SignalProvisionEvent(22, param_map_t{{"a", "1"}}, {file});
    Executer().OnRpcException("loop", 9, nullptr);
    EXPECT_EQ(Executer().GetProvisionFiles().size(), 1u);
    auto kept = std::make_shared<CountingClient>();
    const std::weak_ptr<CountingClient> watch = kept;
    Executer().GetDeferredErrorClients().Submit(kept, 600);
    kept.reset();
    Executer().Stop(1000);
    EXPECT_FALSE(Executer().IsStarted());
    EXPECT_TRUE(Executer().GetProvisionFiles().empty());
    EXPECT_EQ(Executer().GetDeferredErrorClients().Count(), 0u);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(Executer().GetProvisionState(), 22u);
    EXPECT_EQ(Executer().GetProvisionCode(), 9);
    param_map_t results;
    EXPECT_EQ(Executer().GetProvisionResults(results), 1u);
}

TEST_F(ProvisionExecuterTest, SettingsDefaults) {
    std::set<DWORD> seen;
    for (int i = 0; i < 50; ++i) {
        const DWORD value = Executer().GetReconnectTimeout_ms();
        EXPECT_GE(value, 3750u);
        EXPECT_LE(value, 6250u);
        seen.insert(value);
    }
    EXPECT_GT(seen.size(), 1u);
    EXPECT_EQ(Executer().GetAgentDistro("centos"), "centos");
    // The default the callers pass is the build's distribution, which the
    // build machine's os-release names; a "pkg_distro" set later wins.
    EXPECT_EQ(Executer().GetAgentDistro(ProvisionClientLib::kDefaultAgentDistro),
              zvtest::BuildMachineDistro());
    Executer().SetAgentDistroInfo({{"PKG_DISTRO", "suse"}});
    EXPECT_EQ(Executer().GetAgentDistro("centos"), "suse");
    EXPECT_EQ(Executer().GetAgentDistro(ProvisionClientLib::kDefaultAgentDistro), "suse");
    EXPECT_EQ(Executer().GetProxyInfo().GetMode(), ywAsyncRpcCommon::ProxyInfo_t::disabled);
    EXPECT_EQ(Executer().GetDefaultProvisionWait_ms(), 60000u);
}

// The executer and its client loops use the one provisioning queue
// processor, whose queues are never throttled, and its task manager answers
// the built-in tasks.
TEST_F(ProvisionExecuterTest, TaskManagerAndClientLoopShareTheQueueProcessor) {
    Executer().Start(false, 17790);
    ProvisionClientLib::ProvisionClientWork loop(Executer(), "loop.YWPROV");
    EXPECT_EQ(&loop.GetQueueProcessor(), Executer().GetTaskManager().GetQueueProcessor());
    EXPECT_EQ(&loop.GetQueueProcessor(), ProvisionQueueProcessor::instance());
    auto send = ProvisionQueueProcessor::instance()->GetSendQueue("q.YWPROV");
    auto receive = ProvisionQueueProcessor::instance()->GetReceiveQueue("q.YWPROV");
    EXPECT_EQ(send->GetBandwidth(), 0u);
    EXPECT_FALSE(send->HasDataEvent());
    EXPECT_EQ(receive->GetBandwidth(), 0u);
    EXPECT_NE(Executer().GetTaskManager().GetTaskHandler(ywAsyncRpcCommon::kCommandHandlerName),
              nullptr);
}

// The server's ping reaches the provisioning task manager's built-in
// handler, which completes it.
TEST_F(ProvisionExecuterTest, ServerPingIsAnsweredByTheDefaultHandler) {
    Executer().Start(false, 17790);
    auto& hub = AddDevice("hub.YWPROV");
    hub.StartPumping();
    auto callback =
        std::make_shared<ywAsyncRpcCommon::PingCallback>(&hub.Tasks(), AgentAt(hub.DeviceId()));
    const auto task = hub.Tasks().CreateSendTask(callback);
    const utf_string taskId = task->GetData().GetTaskId();
    hub.Tasks().Send(
        taskId,
        ywAsyncRpcCommon::PropertyMapToData(ywAsyncRpcCommon::CPropertyMap(), true, "ping",
                                            ywAsyncRpcCommon::CPropertyMap(), false),
        ywAsyncRpcCommon::TaskManager::rtCreate);
    ASSERT_EQ(ywCore::WaitForSingleEvent(callback->GetTaskCompletedEvent(), 10000), 0u);
    ywAsyncRpcCommon::SessionResults_t results;
    ASSERT_EQ(task->GetData().GetReceivedResults(results, true), 1u);
    EXPECT_EQ(results.front().GetErrorCode(), 0);
    EXPECT_FALSE(ywAsyncRpcCommon::TaskManager::IsTaskResultError(results.front()));
    hub.Tasks().RemoveSendTask(taskId);
}

}  // namespace

// A provisioning task still open when the executer goes (the process ends
// between "identify" and the server's next step) loses its handler with the
// executer's task manager: reporting to an executer being destroyed must not
// make a new one.
TEST_F(ProvisionExecuterTest, AnOpenTaskEndingWithTheExecuterMakesNoNewExecuter) {
    Executer().Start(false, 17790);
    auto& hub = AddDevice("hub.YWPROV");
    hub.StartPumping();
    auto callback = std::make_shared<ywAsyncRpcCommon::SimpleCallbackBase>(
        &hub.Tasks(), AgentAt(hub.DeviceId()), "ah_ProvisionTask");
    const auto task = hub.Tasks().CreateSendTask(callback);
    const utf_string taskId = task->GetData().GetTaskId();
    hub.Tasks().Send(taskId,
                     ywAsyncRpcCommon::PropertyMapToData(
                         ywAsyncRpcCommon::CPropertyMap{{"task", "identify"}}, true,
                         "provision_task", ywAsyncRpcCommon::CPropertyMap(), false),
                     ywAsyncRpcCommon::TaskManager::rtCreate);
    // "identify" is answered without completing the task: the agent keeps it.
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            ywAsyncRpcCommon::SessionResults_t results;
            return task->GetData().GetReceivedResults(results, false) == 1;
        },
        10s));
    ASSERT_TRUE(Executer().GetTaskManager().GetReceivedTask(taskId));
    hub.StopPumping();

    ProvisionTaskExecuter::destroy();
    EXPECT_FALSE(ProvisionTaskExecuter::exists());
    EXPECT_TRUE(zvtest::AnyLogContains("], no provisioning executer, provision code ["));
}
