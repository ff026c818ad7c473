// The connection controller: its target statistics, the choice of the next
// messaging target, the client factories and attempts, the files-hub gate,
// the stall check and the server device ID it tells the router.
#include "Agent.Service.Lib/connections/ConnectionController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/connections/AgentClientWork.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/errors/exceptions.h"
#include "idle_exchange_client.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using Controller = ConnectionController_t;
using ProvisionClientLib::ConnectionInfo_t;
using ProvisionClientLib::ConnectionsList_t;
using ProvisionClientLib::ConnectionTarget_t;
using ywAsyncRpcCommon::IAsyncExchangeClient;
using ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t;
using ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent;
using Clock = std::chrono::steady_clock;

ConnectionInfo_t Info(const std::string& server, const std::string& host, const std::string& ip,
                      const std::string& priority = "0", const std::string& device = "dev") {
    return ConnectionInfo_t(host, ip, "443", "https", priority, device, "1", server);
}

// Appended one by one, so that the list keeps what the controller must sort
// out itself (the list's own building drops duplicates).
ConnectionsList_t List(const std::vector<ConnectionInfo_t>& infos) {
    ConnectionsList_t list;
    for (const auto& info : infos) list.push_back(info);
    return list;
}

// Address and priority of a server's targets, in their order.
std::vector<std::string> Entries(Controller& controller, const std::string& server) {
    std::vector<std::string> entries;
    const auto stats = controller.GetGroupStats();
    const auto group = stats.find(server);
    if (group == stats.end()) return entries;
    for (const auto& entry : group->second.targetStats) {
        entries.push_back(entry.second.target.address + "/" + std::to_string(entry.first));
    }
    return entries;
}

// A client that is connected from its Start on; records what it is asked.
class FakeClient : public rpctest::IdleExchangeClient {
public:
    FakeClient() { bound = false; }
    FakeClient(const ConnectionTarget_t& target, const utf_string& clientId)
        : target(target), clientId(clientId) {
        bound = false;
    }
    void Start(DWORD timeout, ywCore::event_handle_t event) {
        startTimeout = timeout;
        startEvent = std::move(event);
        NotifyStatusEvent(this, StatusEvent::Start);
        bound = true;
    }
    utf_string call_ping_impl(long, ywCore::event_handle_t) override { return "pong"; }

    ConnectionTarget_t target;
    utf_string clientId;
    DWORD startTimeout = 0;
    ywCore::event_handle_t startEvent;
};

// A loop that never runs: the controller only asks it about its client.
class FakeLoop : public ProvisionClientLib::AsyncRpcClientLoopImpl {
public:
    explicit FakeLoop(const utf_string& clientId) : AsyncRpcClientLoopImpl(clientId) {}
    std::int64_t GetClientPoll_ms() override { return 1000; }
    std::int64_t GetReconnectTimeout_ms() override { return 1000; }
    ywAsyncRpcCommon::QueueProcessor& GetQueueProcessor() override {
        throw std::logic_error("the loop is not run");
    }
    // Makes `client` the loop's current client, for `serverId` at `address`.
    void Give(const IAsyncExchangeClient_ptr_t& client, const utf_string& serverId,
              const utf_string& address = "hub.example") {
        ConnectionTarget_t target;
        target.address = address;
        target.port = "443";
        target.protocol = "https";
        target.deviceID = "dev";
        target.ServerID = "A";
        SetClient({client, serverId, target});
    }
    Controller::Manufacture_fn manufacture;

protected:
    ManufactureResult_t ManufactureAsyncClient() override { return {}; }
    void DisposeFailedClient(const IAsyncExchangeClient_ptr_t&) override {}
};

// Draws the same delay every time.
struct FixedDelay {
    std::int32_t ms;
    int draws = 0;
    std::int32_t Draw() {
        ++draws;
        return ms;
    }
};

class ConnectionControllerTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        controller.SetLoopFactory(
            [this](IConnectionHost&, const utf_string& clientId, Controller::Manufacture_fn fn) {
                auto loop = std::make_shared<FakeLoop>(clientId);
                loop->manufacture = std::move(fn);
                loops.push_back(loop);
                return loop;
            });
        // Every hub's factories build fake clients through the real factory
        // template.
        controller.SetFactoriesSource(
            [this](Controller::HubType_t hub, DWORD poll, ywCore::event_handle_t shutdown) {
                ++sourceCalls;
                switch (hub) {
                    case Controller::Messaging:
                        return controller.GetClientFactories<Controller::Messaging, FakeClient>(
                            poll, shutdown);
                    case Controller::Files:
                        return controller.GetClientFactories<Controller::Files, FakeClient>(
                            poll, shutdown);
                    default:
                        return controller.GetClientFactories<Controller::Ping, FakeClient>(
                            poll, shutdown);
                }
            });
    }
    void TearDown() override {
        controller.StopClientLoops();
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }

    // Starts the fake loops; the messaging loop's current client is `client`.
    void StartLoops(const IAsyncExchangeClient_ptr_t& client, const utf_string& serverId = "") {
        controller.StartClientLoops(*TaskExecuter::instance(), "dev");
        loops.at(0)->Give(client, serverId);
    }
    void SetWaits(std::int64_t interhubS, std::int64_t priority = 100) {
        auto configuration = controller.GetConfiguration();
        configuration.interhubWaitTimeoutS = interhubS;
        configuration.webSocketsPriority = priority;
        controller.SetConfiguration(configuration);
    }

    // Declared first, so that the clients and loops below, whose status
    // reports reach it up to their destruction, go before it.
    Controller controller{
        [this](const IAsyncExchangeClient_ptr_t& client) { created.push_back(client); }};
    std::vector<IAsyncExchangeClient_ptr_t> created;
    std::vector<std::shared_ptr<FakeLoop>> loops;
    std::atomic<int> sourceCalls{0};
};

// ---- reconciling -----------------------------------------------------------

TEST_F(ConnectionControllerTest, ReconcilingBuildsOneEntryPerDistinctEndpoint) {
    // Host and IP address: two entries, the host first; the same endpoint
    // listed again (other letter case, other priority) is kept once.
    controller.SetConnectionTargets(
        List({Info("A", "h.example", "10.0.0.1", "5"), Info("A", "H.EXAMPLE", "", "9"),
              Info("B", "", "10.0.0.2")}));
    EXPECT_EQ(Entries(controller, "A"), (std::vector<std::string>{"h.example/5", "10.0.0.1/5"}));
    EXPECT_EQ(Entries(controller, "B"), (std::vector<std::string>{"10.0.0.2/0"}));
    EXPECT_EQ(controller.GetConnectionTargets().size(), 3u);
}

TEST_F(ConnectionControllerTest, ReconcilingKeepsUsageAndDropsWhatIsGone) {
    controller.SetConnectionTargets(
        List({Info("A", "a1", "", "1"), Info("A", "a2", "", "2"), Info("B", "b", "")}));
    FixedDelay delay{0};
    const auto result = controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay);
    ASSERT_EQ(result.target.address, "a2");  // the higher priority of the first server
    const auto used = controller.GetGroupStats().at("A").targetStats.begin()->second.lastUsed;
    ASSERT_NE(used, Controller::kNeverUsed);

    // a1 moves ahead of a2, which keeps its last use; B has no target left.
    controller.SetConnectionTargets(List({Info("A", "a1", "", "7"), Info("A", "a2", "", "2")}));
    EXPECT_EQ(Entries(controller, "A"), (std::vector<std::string>{"a1/7", "a2/2"}));
    const auto stats = controller.GetGroupStats();
    EXPECT_EQ(stats.count("B"), 0u);
    const auto& targets = stats.at("A").targetStats;
    EXPECT_EQ(targets.begin()->second.lastUsed, Controller::kNeverUsed);
    EXPECT_EQ(std::next(targets.begin())->second.lastUsed, used);
    EXPECT_EQ(stats.at("A").lastUsed, used);

    // a2 removed; an empty list empties the statistics.
    controller.SetConnectionTargets(List({Info("A", "a1", "", "7")}));
    EXPECT_EQ(Entries(controller, "A"), (std::vector<std::string>{"a1/7"}));
    controller.SetConnectionTargets(ConnectionsList_t());
    EXPECT_TRUE(controller.GetGroupStats().empty());
}

TEST_F(ConnectionControllerTest, NonNumericPriorityCountsAsZeroAndTheWholeListIsApplied) {
    controller.SetConnectionTargets(
        List({Info("A", "first", "", "abc"), Info("A", "second", "", "3"), Info("C", "c", "")}));
    EXPECT_EQ(Entries(controller, "A"), (std::vector<std::string>{"second/3", "first/0"}));
    EXPECT_EQ(Entries(controller, "C"), (std::vector<std::string>{"c/0"}));
}

// ---- server device ID and address list -------------------------------------

TEST_F(ConnectionControllerTest, ServerDeviceIdComesFromStoredValueLoopOrFirstTarget) {
    EXPECT_EQ(controller.GetAmsDeviceId(), "");
    controller.SetConnectionTargets(
        List({Info("A", "h1", "", "0", ""), Info("A", "h2", "", "0", "abc"),
              Info("A", "h3", "", "0", "def")}));
    EXPECT_EQ(controller.GetAmsDeviceId(), "abc.ZUR");
    controller.SetAmsDeviceId("stored.ZUR");
    EXPECT_EQ(controller.GetAmsDeviceId(), "stored.ZUR");

    // With the stored value empty a messaging loop answers, even with the
    // empty server ID of a loop that has no client yet.
    controller.SetAmsDeviceId("");
    controller.StartClientLoops(*TaskExecuter::instance(), "dev");
    EXPECT_EQ(controller.GetAmsDeviceId(), "");
    loops.at(0)->Give(std::make_shared<FakeClient>(), "srv.ZUR");
    EXPECT_EQ(controller.GetAmsDeviceId(), "srv.ZUR");

    controller.ClearConnections();
    controller.StopClientLoops();
    EXPECT_EQ(controller.GetAmsDeviceId(), "");
}

TEST_F(ConnectionControllerTest, TargetAddressListIsDistinctAndSortedWithoutCase) {
    controller.SetConnectionTargets(
        List({Info("A", "h1", "", "0", "B"), Info("A", "h2", "", "0", "a"),
              Info("A", "h3", "", "0", "b"), Info("A", "h4", "", "0", "")}));
    EXPECT_EQ(controller.GetTargetAddressList(), "a,B");
}

TEST_F(ConnectionControllerTest, RouterSendsToTheServerDeviceIdOfTheConfiguredTarget) {
    TaskExecuter::SetDeviceID("0f8fad5b-d9cb-469f-a165-70867728950e");
    TaskExecuter& te = *TaskExecuter::instance();
    te.GetConnectionController().SetConnectionTargets(List({Info("A", "h", "", "0", "abc")}));
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageId("7d444840-9dc0-11d1-b245-5ffdce74fad2");
    message.SetSourceEndpointId(te.DeviceID());
    message.SetTargetEndpointId("srv.ZUR");
    message.SetRecipientId("ZUR");
    message.SetMessageType("Event");
    te.RouteMessage(message, false, true);
    EXPECT_TRUE(zvtest::AnyLogContains("ZUR deviceID [abc.ZUR]"));
}

// ---- the delay policy ------------------------------------------------------

TEST_F(ConnectionControllerTest, DelayBoundsAreClampedToTheirRanges) {
    const struct {
        std::int64_t meanS;
        double spread;
        std::int32_t lower, upper;
    } rows[] = {
        {60, 0.5, 30000, 90000},                 // the defaults
        {1, 0.25, 750, 1250},                    //
        {10, 2.0, 0, 20000},                     // spread above 1 counts as 1
        {10, -0.5, 10000, 10000},                // negative spread counts as 0
        {-5, 0.5, 0, 0},                         // negative mean counts as 0
        {3000000, 0.5, 1500000000, 2147483647},  // beyond 32 bits: the largest count
        {5000000, 0.5, 2147483647, 2147483647},
    };
    for (const auto& row : rows) {
        Controller::Configuration configuration;
        configuration.serverTimeoutMeanS = row.meanS;
        configuration.serverTimeoutSpread = row.spread;
        const auto policy = Controller::UniformDelayPolicy::FromConfiguration(configuration, 7);
        EXPECT_EQ(policy.Lower(), row.lower) << row.meanS << " " << row.spread;
        EXPECT_EQ(policy.Upper(), row.upper) << row.meanS << " " << row.spread;
    }
}

TEST_F(ConnectionControllerTest, DelayDrawsCoverTheWholeRangeAndFollowTheSeed) {
    Controller::UniformDelayPolicy policy(3, 6, 12345);
    std::vector<int> seen(4, 0);
    for (int i = 0; i < 400; ++i) {
        const auto d = policy.Draw();
        ASSERT_GE(d, 3);
        ASSERT_LE(d, 6);
        ++seen[d - 3];
    }
    for (int count : seen) EXPECT_GT(count, 0);
    // A seed that reduces to 0 is taken as 1.
    Controller::UniformDelayPolicy zero(0, 1000000, 0), full(0, 1000000, 2147483647u),
        one(0, 1000000, 1);
    for (int i = 0; i < 5; ++i) {
        const auto d = one.Draw();
        EXPECT_EQ(zero.Draw(), d);
        EXPECT_EQ(full.Draw(), d);
    }
}

// ---- the messaging choice --------------------------------------------------

TEST_F(ConnectionControllerTest, FreshServersAreUsedAtOnceThenAfterTheDelay) {
    controller.SetConnectionTargets(
        List({Info("B", "b", "", "0", "devB"), Info("A", "a", "", "0", "devA")}));
    FixedDelay delay{300};
    const auto first = controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay);
    const auto usedA = controller.GetGroupStats().at("A").lastUsed;
    ASSERT_TRUE(first.client);
    EXPECT_EQ(first.target.address, "a");
    EXPECT_EQ(first.serverId, "devA.ZUR");
    const auto second = controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay);
    ASSERT_TRUE(second.client);
    EXPECT_EQ(second.target.address, "b");
    EXPECT_EQ(second.serverId, "devB.ZUR");

    // Nothing usable: the call waits until A's last use + D, gives no client.
    zvtest::ClearLog();
    const auto third = controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay);
    EXPECT_FALSE(third.client);
    EXPECT_TRUE(third.serverId.empty());
    EXPECT_GE(Clock::now() - usedA, std::chrono::milliseconds(300));
    const auto waits = zvtest::LinesContaining("Nothing chosen, waiting for ");
    ASSERT_EQ(waits.size(), 1u);
    const int waited = std::stoi(waits[0].text.substr(waits[0].text.find("for ") + 4));
    EXPECT_GT(waited, 0);
    EXPECT_LE(waited, 300);
    EXPECT_TRUE(zvtest::AnyLogContains("ms.", zvtest::Part::Text));

    // The wait lasts until A is usable, not a fraction of a millisecond less
    // (its loop would ask again and again until then).
    const auto fourth = controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay);
    ASSERT_TRUE(fourth.client);
    EXPECT_EQ(fourth.target.address, "a");
    EXPECT_GE(Clock::now() - usedA, std::chrono::milliseconds(300));
    EXPECT_EQ(created.size(), 3u);  // every client went through the hook
}

TEST_F(ConnectionControllerTest, TargetsOfOneServerTakeTurnsAtTheirDelay) {
    controller.SetConnectionTargets(List({Info("A", "host", "10.0.0.1")}));
    const auto d = std::chrono::milliseconds(150);
    FixedDelay delay{150};
    std::vector<std::pair<std::string, Controller::time_point>> chosen;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (chosen.size() < 3 && Clock::now() < deadline) {
        const auto result = controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay);
        if (!result.client) continue;
        // When the controller counts it as used.
        const auto stats = controller.GetGroupStats();
        for (const auto& entry : stats.at("A").targetStats) {
            if (entry.second.target.address == result.target.address) {
                chosen.emplace_back(result.target.address, entry.second.lastUsed);
            }
        }
    }
    ASSERT_EQ(chosen.size(), 3u);
    EXPECT_EQ(chosen[0].first, "host");
    EXPECT_EQ(chosen[1].first, "10.0.0.1");
    EXPECT_EQ(chosen[2].first, "host");
    EXPECT_GE(chosen[1].second - chosen[0].second, d);
    EXPECT_GE(chosen[2].second - chosen[0].second, 2 * d);
}

TEST_F(ConnectionControllerTest, ChosenLineShowsTargetIdsAndStatistics) {
    controller.SetConnectionTargets(
        List({Info("A", "a", "", "4", "devA"), Info("B", "b", "10.1.1.1", "0", "devB")}));
    FixedDelay delay{0};
    controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay);
    const auto stats = controller.GetGroupStats();
    const auto ns = [](Controller::time_point t) { return std::to_string(Nanoseconds(t)); };
    const auto& a = stats.at("A");
    const auto& b = stats.at("B");
    const std::string target =
        "priority [4], target [a], port [443], protocol [https], deviceID [devA], ServerID [A]";
    // The statistics' line feeds show as "?": the line stays one line.
    const std::string expected =
        "Chosen [" + target +
        "], clientID [dev.YWA], serverID [devA.ZUR]; targets: ?{ \"A\" : " + ns(a.lastUsed) +
        "?- " + target + " : " + ns(a.targetStats.begin()->second.lastUsed) +
        "?}?{ \"B\" : " + ns(b.lastUsed) +
        "?- priority [0], target [b], port [443], protocol [https], deviceID [devB], ServerID "
        "[B] : " +
        ns(Controller::kNeverUsed) +
        "?- priority [0], target [10.1.1.1], port [443], protocol [https], deviceID [devB], "
        "ServerID [B] : " +
        ns(Controller::kNeverUsed) + "?}";
    EXPECT_EQ(zvtest::LinesContaining("Chosen [").at(0).text, expected);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Connected: Connection type [WebSockets=1], client device ID [dev.YWA], server device ID "
        "[devA.ZUR], connection priority [100], iteration [1]"));
}

TEST_F(ConnectionControllerTest, WaitingChoiceHoldsNoLockAndEndsOnShutdown) {
    controller.SetConnectionTargets(List({Info("A", "a", "")}));
    FixedDelay delay{60000};
    ASSERT_TRUE(controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay).client);
    auto client = std::make_shared<FakeClient>();
    StartLoops(client);

    ywCore::manualresetevent shutdown(false);
    std::atomic<bool> ended{false};
    auto waiting = std::async(std::launch::async, [&] {
        try {
            controller.ManufactureMessagingClient(1000, shutdown.GetHandle(), "dev.YWA", delay);
        } catch (const w32_exception& e) {
            ended = true;
            return e.GetErrorCode();
        }
        ended = true;
        return DWORD(0);
    });
    ASSERT_TRUE(
        zvtest::WaitUntil([] { return zvtest::AnyLogContains("Nothing chosen, waiting for "); }));
    // A status report and the other operations go through while it waits
    // (the deadline is far below the drawn delay).
    auto report = std::async(std::launch::async, [&] {
        controller.OnConnectionStatus(Controller::Messaging, client.get(), Controller::WebSockets,
                                      StatusEvent::Connected);
        return controller.GetAmsDeviceId();
    });
    const bool reported = report.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool stillWaiting = !ended.load();
    shutdown.set();
    EXPECT_TRUE(reported);
    EXPECT_TRUE(stillWaiting);
    EXPECT_EQ(report.get(), "");
    EXPECT_EQ(controller.GetMessagingStatus(), Controller::Connected);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 9u);  // the wait's shutdown
}

TEST_F(ConnectionControllerTest, NoTargetsIsARuntimeError) {
    FixedDelay delay{0};
    try {
        controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No connection targets available.");
    }
    EXPECT_EQ(delay.draws, 0);
}

// ---- factories and attempts ------------------------------------------------

TEST_F(ConnectionControllerTest, RealFactoryHooksStartsAndForwardsStatus) {
    ywCore::manualresetevent shutdown(false);
    const auto factories = controller.GetClientFactories<Controller::Messaging, FakeClient>(
        1234, shutdown.GetHandle());
    ASSERT_EQ(factories.size(), 1u);
    EXPECT_EQ(factories.begin()->first, 100);
    EXPECT_EQ(factories.begin()->second.first, Controller::WebSockets);
    ConnectionTarget_t target;
    target.address = "a";
    const auto client = factories.begin()->second.second(target, "dev.YWA");
    auto* fake = dynamic_cast<FakeClient*>(client.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->target.address, "a");
    EXPECT_EQ(fake->clientId, "dev.YWA");
    EXPECT_EQ(fake->startTimeout, 1234u);
    EXPECT_EQ(fake->startEvent, shutdown.GetHandle());
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], client);
    std::ostringstream address;
    address << static_cast<const void*>(client.get());
    EXPECT_TRUE(zvtest::AnyLogContains("Client [" + address.str() +
                                       "] of type [Messaging,WebSockets=1] now reports status "
                                       "[Start]."));

    // Without a hook the factory fails; the attempts turn that into code 6.
    Controller bare{Controller::OnClientCreated_t()};
    const auto hookless = bare.GetClientFactories<Controller::Files, FakeClient>(1000, nullptr);
    try {
        Controller::ManufactureClient(target, hookless, true, "dev.YWAF", "x.AMSF");
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 6u);
    }
}

TEST_F(ConnectionControllerTest, NoWebsocketPriorityFailsEveryKindOfClient) {
    SetWaits(5, 0);
    controller.SetConnectionTargets(List({Info("A", "a", "")}));
    auto client = std::make_shared<FakeClient>();
    StartLoops(client);
    controller.OnConnectionStatus(Controller::Messaging, client.get(), Controller::WebSockets,
                                  StatusEvent::Connected);
    ConnectionTarget_t target;
    target.deviceID = "t";
    FixedDelay delay{0};
    const std::function<void()> calls[] = {
        [&] { controller.ManufactureMessagingClient(1000, nullptr, "dev.YWA", delay); },
        [&] { controller.ManufactureFilesClient(1000, nullptr, "dev.YWAF"); },
        [&] { controller.ManufactureTestClient(target, 1000, nullptr); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 6u);
            EXPECT_EQ(std::string(e.what()).rfind("failed to create message client, client "
                                                  "device ID [",
                                                  0),
                      0u)
                << e.what();
        }
    }
    EXPECT_TRUE(zvtest::AnyLogContains(
        "failed to create message client, client device ID [], server device ID [t]"));
    EXPECT_TRUE(created.empty());
}

TEST_F(ConnectionControllerTest, FailingAttemptsAreRepeatedOnlyInASecondPass) {
    ConnectionTarget_t target;
    const struct {
        const char* name;
        bool throws;
        bool secondPass;
        int calls;
    } rows[] = {
        {"throwing, two passes", true, true, 2},
        {"throwing, one pass", true, false, 1},
        {"no client, two passes", false, true, 1},
    };
    for (const auto& row : rows) {
        int calls = 0;
        Controller::ClientFactories_t factories;
        factories.emplace(1, std::make_pair(Controller::WebSockets,
                                            Controller::ClientFactory_t(
                                                [&](const ConnectionTarget_t&, const utf_string&) {
                                                    ++calls;
                                                    if (row.throws)
                                                        throw std::runtime_error("refused");
                                                    return IAsyncExchangeClient_ptr_t();
                                                })));
        EXPECT_THROW(Controller::ManufactureClient(target, factories, row.secondPass, "c", "s"),
                     w32_exception)
            << row.name;
        EXPECT_EQ(calls, row.calls) << row.name;
    }
}

TEST_F(ConnectionControllerTest, ALowerPriorityClientIsGivenUpForAnotherPass) {
    ConnectionTarget_t target;
    std::vector<std::shared_ptr<FakeClient>> lower;
    int higherCalls = 0;
    Controller::ClientFactories_t factories;
    factories.emplace(1, std::make_pair(Controller::WebSockets,
                                        Controller::ClientFactory_t(
                                            [&](const ConnectionTarget_t&, const utf_string&) {
                                                lower.push_back(std::make_shared<FakeClient>());
                                                return IAsyncExchangeClient_ptr_t(lower.back());
                                            })));
    factories.emplace(9, std::make_pair(Controller::WebSockets,
                                        Controller::ClientFactory_t(
                                            [&](const ConnectionTarget_t&, const utf_string&) {
                                                ++higherCalls;
                                                return IAsyncExchangeClient_ptr_t();
                                            })));
    const auto client = Controller::ManufactureClient(target, factories, true, "c", "s");
    ASSERT_EQ(lower.size(), 2u);
    EXPECT_EQ(higherCalls, 2);
    EXPECT_EQ(lower[0]->unbinds.load(), 1);
    EXPECT_EQ(client, lower[1]);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Reconnecting to higher priority from: Connection type [WebSockets=1], client device ID "
        "[c], server device ID [s], connection priority [1], iteration [1]"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("Connected: Connection type [WebSockets=1], client device "
                               "ID [c], server device ID [s], connection priority [1], "
                               "iteration [2]"));
}

// ---- the files-hub gate ----------------------------------------------------

TEST_F(ConnectionControllerTest, FilesClientWaitsForTheMessagingHubUntilItsTimeout) {
    SetWaits(1);
    const auto start = Clock::now();
    const auto result = controller.ManufactureFilesClient(1000, nullptr, "dev.YWAF");
    EXPECT_FALSE(result.client);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(999));
    EXPECT_TRUE(zvtest::AnyLogContains("Messaging hub did not connect within timeout."));
    EXPECT_EQ(sourceCalls.load(), 0);
}

TEST_F(ConnectionControllerTest, MessagingConnectionOpensTheGateToItsTarget) {
    SetWaits(60);
    auto client = std::make_shared<FakeClient>();
    StartLoops(client, "srv.ZUR");
    auto waiting = std::async(std::launch::async, [this] {
        return controller.ManufactureFilesClient(1000, nullptr, "dev.YWAF");
    });
    controller.OnConnectionStatus(Controller::Messaging, client.get(), Controller::WebSockets,
                                  StatusEvent::Connected);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = waiting.get();
    ASSERT_TRUE(result.client);
    EXPECT_EQ(result.target.address, "hub.example");
    EXPECT_EQ(result.serverId, "dev.AMSF");
    EXPECT_EQ(dynamic_cast<FakeClient&>(*result.client).clientId, "dev.YWAF");
    EXPECT_TRUE(zvtest::AnyLogContains("Files Hub creation allowed."));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "target [hub.example], port [443], clientID [dev.YWAF], serverID [dev.AMSF]"));
    EXPECT_TRUE(zvtest::AnyLogContains("Status changed to: Messaging [Connected], Files ["));
}

TEST_F(ConnectionControllerTest, OnlyTheLoopsCurrentClientsChangeTheStatus) {
    SetWaits(1);
    auto messaging = std::make_shared<FakeClient>();
    auto other = std::make_shared<FakeClient>();
    StartLoops(messaging);
    auto files = std::make_shared<FakeClient>();
    loops.at(1)->Give(files, "dev.AMSF");
    const auto report = [this](Controller::HubType_t hub, const std::shared_ptr<FakeClient>& c,
                               StatusEvent event) {
        controller.OnConnectionStatus(hub, c.get(), Controller::WebSockets, event);
    };
    const auto changes = [] { return zvtest::LinesContaining("Status changed to: ").size(); };

    report(Controller::Messaging, messaging, StatusEvent::Start);
    EXPECT_EQ(controller.GetMessagingStatus(), Controller::Connecting);
    report(Controller::Messaging, messaging, StatusEvent::Connected);
    report(Controller::Messaging, messaging, StatusEvent::Connected);
    EXPECT_EQ(zvtest::LinesContaining("Files Hub creation allowed.").size(), 2u);
    EXPECT_EQ(changes(), 2u);  // not for the repeated report
    report(Controller::Files, files, StatusEvent::Connected);
    EXPECT_TRUE(
        zvtest::AnyLogContains("Status changed to: Messaging [Connected], Files "
                               "[Connected]."));
    EXPECT_EQ(controller.GetFilesStatus(), Controller::Connected);

    // Another client's reports, of either hub, change nothing.
    report(Controller::Messaging, other, StatusEvent::Disconnected);
    report(Controller::Files, other, StatusEvent::Destroyed);
    EXPECT_EQ(controller.GetMessagingStatus(), Controller::Connected);
    EXPECT_EQ(controller.GetFilesStatus(), Controller::Connected);
    EXPECT_EQ(changes(), 3u);
    EXPECT_TRUE(controller.ManufactureFilesClient(1000, nullptr, "dev.YWAF").client);

    // The current client's disconnection closes the gate again.
    report(Controller::Messaging, messaging, StatusEvent::Disconnected);
    EXPECT_TRUE(
        zvtest::AnyLogContains("Status changed to: Messaging [NotConnected], Files "
                               "[Connected]."));
    EXPECT_TRUE(zvtest::AnyLogContains("Files Hub creation disabled."));
    EXPECT_FALSE(controller.ManufactureFilesClient(1000, nullptr, "dev.YWAF").client);
}

TEST_F(ConnectionControllerTest, StoppingTheLoopsClosesTheGateAndIgnoresLaterReports) {
    SetWaits(1);
    auto messaging = std::make_shared<FakeClient>();
    StartLoops(messaging);
    controller.OnConnectionStatus(Controller::Messaging, messaging.get(), Controller::WebSockets,
                                  StatusEvent::Connected);
    controller.StopClientLoops();
    EXPECT_FALSE(controller.ManufactureFilesClient(1000, nullptr, "dev.YWAF").client);
    controller.OnConnectionStatus(Controller::Messaging, messaging.get(), Controller::WebSockets,
                                  StatusEvent::Disconnected);
    EXPECT_EQ(controller.GetMessagingStatus(), Controller::Connected);  // kept as it was
}

// ---- the loops and the stall check -----------------------------------------

TEST_F(ConnectionControllerTest, LoopsAreBuiltForBothHubsWithTheirSuffixes) {
    const auto built = controller.StartClientLoops(*TaskExecuter::instance(), "dev");
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built.front()->GetDeviceID(), "dev.YWA");
    EXPECT_EQ(built.back()->GetDeviceID(), "dev.YWAF");
    // The messaging loop's function chooses a target, the files loop's one
    // waits for the gate.
    EXPECT_THROW(loops.at(0)->manufacture(1000, nullptr, "dev.YWA"), std::runtime_error);
    SetWaits(0);
    EXPECT_FALSE(loops.at(1)->manufacture(1000, nullptr, "dev.YWAF").client);
    EXPECT_TRUE(zvtest::AnyLogContains("Messaging hub did not connect within timeout."));

    // The agent's own controller builds the agent's client loops.
    auto& own = TaskExecuter::instance()->GetConnectionController();
    const auto agentLoops = own.StartClientLoops(*TaskExecuter::instance(), "dev");
    ASSERT_EQ(agentLoops.size(), 2u);
    for (const auto& loop : agentLoops)
        EXPECT_TRUE(std::dynamic_pointer_cast<AgentClientWork>(loop));
    own.StopClientLoops();
}

TEST_F(ConnectionControllerTest, StallCheckLooksAtTheFilesLoopOnlyWhenMessagingIsActive) {
    EXPECT_FALSE(controller.CheckFailedClientLoops(0));
    EXPECT_TRUE(zvtest::AnyLogContains("Client loops are not started."));

    StartLoops(std::make_shared<FakeClient>(), "srv.ZUR");
    EXPECT_FALSE(controller.CheckFailedClientLoops(3600));
    EXPECT_TRUE(zvtest::AnyLogContains("elapsed since last activity [", zvtest::Part::Text));
    EXPECT_TRUE(zvtest::AnyLogContains("for clientId [dev.YWAF]"));

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zvtest::ClearLog();
    EXPECT_TRUE(controller.CheckFailedClientLoops(0.01));
    const auto stalled =
        zvtest::LinesContaining("AsyncLoop stalled - elapsed since last activity [");
    ASSERT_EQ(stalled.size(), 1u);
    EXPECT_EQ(stalled[0].level, ywCore::logger::error);
    EXPECT_NE(
        stalled[0].text.find("] sec(s), maximum allowed [0.01] for clientId [dev.YWA], ServerId "
                             "[srv.ZUR]"),
        std::string::npos)
        << stalled[0].text;
    EXPECT_FALSE(zvtest::AnyLogContains("dev.YWAF"));

    EXPECT_TRUE(Controller::CheckFailedClientLoop(nullptr, 3600));
}

TEST(ConnectionControllerText, TypesAreWrittenByNameOrNumber) {
    const auto text = [](auto value) {
        std::ostringstream out;
        out << value;
        return out.str();
    };
    EXPECT_EQ(text(Controller::Messaging), "Messaging");
    EXPECT_EQ(text(Controller::Files), "Files");
    EXPECT_EQ(text(Controller::Ping), "Ping");
    EXPECT_EQ(text(static_cast<Controller::HubType_t>(7)), "??? 7");
    EXPECT_EQ(text(Controller::WebSockets), "WebSockets=1");
    EXPECT_EQ(text(static_cast<Controller::ConnectionType_t>(4)), "?=4");
    EXPECT_EQ(text(Controller::NotConnected), "NotConnected");
    EXPECT_EQ(text(Controller::Connecting), "Connecting");
    EXPECT_EQ(text(Controller::Connected), "Connected");
    EXPECT_EQ(text(static_cast<Controller::HubStatus_t>(5)), "??? 5");
    EXPECT_EQ(text(StatusEvent::Start), "Start");
    EXPECT_EQ(text(StatusEvent::Destroyed), "Destroyed");
    EXPECT_EQ(text(static_cast<StatusEvent>(9)), "??? 9");
}

}  // namespace
