// Messages for a plug-in that is still starting, routed as the task
// handlers route the server's messages: they wait for its registration
// without holding the agent's worker pool, go to the plug-in in order once
// it has registered, and end as a message whose plug-in could not be had
// when the wait is over, the agent stops, or too many wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/Limits.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "controller_test_support.h"
#include "core/errors/ErrorText.h"
#include "core/threading/IThreadpool.h"

namespace {

using namespace std::chrono_literals;
using probetest::AgentWithPlugins;
using probetest::InstallProbe;
using probetest::ProbeManifest;

constexpr const char* kType = "probeHold";

std::string Sections(long registerWaitMs) {
    return "<worker_process_manager><agent_register_timeout>" + std::to_string(registerWaitMs) +
           "</agent_register_timeout></worker_process_manager>"
           "<plugin_restart_timer><firstRetryTime>0.2</firstRetryTime></plugin_restart_timer>";
}

// A request of the server for plug-in "p" with the data.
ywAsyncRpcCommon::AgentMessage_t ForPlugin(const std::string& data) {
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageId(zv::uuid::ToText(zv::uuid::Generate()));
    message.SetCreationTime(
        ywAsyncRpcCommon::ToMessageTimeText(ywAsyncRpcCommon::UtcNowWholeSeconds()));
    message.SetSourceEndpointId("SRVA.ZUR");
    message.SetSenderId("ZUR");
    message.SetTargetEndpointId(TaskExecuter::instance()->DeviceID());
    message.SetRecipientId("p");
    message.SetMessageType(kType);
    message.SetMessageData(data);
    message.SetTimeout("30");
    return message;
}

std::string Data(int i) {
    return "wait-" + std::to_string(100 + i);
}

class PluginMessageWait : public AgentWithPlugins {
protected:
    void Command(const std::string& line) { zvtest::WriteFile(probes.str("command"), line); }

    // Routes messages for "p" (data from first on) from works of the agent's
    // pool, as the server's messages come: `works` works of `each` messages,
    // routed in order within a work. Returns the count of routed messages,
    // which the works raise as they go.
    std::shared_ptr<std::atomic<int>> RouteFromPool(int works, int each, int first = 0) {
        auto routed = std::make_shared<std::atomic<int>>(0);
        for (int w = 0; w < works; ++w) {
            TaskExecuter::instance()->SubmitWork(std::make_shared<ywCore::ThreadWorkFunc_t>(
                "RouteForPlugin", [routed, w, each, first](ywCore::event_handle_t) {
                    for (int i = 0; i < each; ++i) {
                        auto message = ForPlugin(Data(first + w * each + i));
                        TaskExecuter::instance()->RouteMessage(message, true, false);
                        ++*routed;
                    }
                }));
        }
        return routed;
    }
    // The data of the messages of the type the probes received, in order.
    std::vector<std::string> Received() const {
        std::vector<std::string> data;
        std::istringstream in(zvtest::ReadFile(probes.str("messages")));
        for (std::string line; std::getline(in, line);) {
            if (line.find(std::string("\"type\":\"") + kType + "\"") == std::string::npos) continue;
            const auto at = line.find("\"MessageData\":\"wait-");
            if (at != std::string::npos) data.push_back(line.substr(at + 15, 8));
        }
        return data;
    }
    // The data of the messages the router handed to the plug-in, in order.
    static std::vector<std::string> Sent() {
        std::vector<std::string> data;
        for (const auto& text : zvtest::TextsOf(zvtest::LinesContaining("sending plugin [p] "))) {
            const auto at = text.find("wait-");
            if (at != std::string::npos) data.push_back(text.substr(at, 8));
        }
        return data;
    }
    // Ends the probe that ignored its registration, so that the next start,
    // which registers, comes after the restart delay.
    void LetRegister() {
        Command("");
        const auto pid = static_cast<pid_t>(Controller("p")->GetProcessId());
        ASSERT_NE(0, pid);
        ASSERT_EQ(0, ::kill(pid, SIGKILL));
    }
    // The failure lines of the router for "p" that hold the text.
    static std::size_t Failures(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line :
             zvtest::TextsOf(zvtest::LinesContaining("plugin [p] failure, error ["))) {
            if (line.find(text) != std::string::npos) ++n;
        }
        return n;
    }
    static std::size_t FailureResponses() {
        return zvtest::LinesContaining(
                   "sending response [MessageData: DeliveryFailed, message was not persisted], "
                   "message: ")
            .size();
    }
};

// Forty messages for a plug-in that does not register hold no pool thread:
// every routing call returns, and a work of the agent's own still runs at
// once. When the plug-in registers, each reaches it.
TEST_F(PluginMessageWait, WaitingMessagesHoldNoPoolThreadAndAllArriveOnceThePluginRegisters) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Command("noregister");
    Start("", Sections(30000));
    const auto routed = RouteFromPool(40, 1);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return routed->load() == 40; }, 5000ms));
    auto own = std::make_shared<std::atomic<bool>>(false);
    TaskExecuter::instance()->SubmitWork(std::make_shared<ywCore::ThreadWorkFunc_t>(
        "AgentOwn", [own](ywCore::event_handle_t) { *own = true; }));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return own->load(); }, 5000ms));
    ASSERT_TRUE(probes.WaitCount("register-ignored", 1));
    EXPECT_EQ(40u, Controller("p")->WaitingMessages());
    EXPECT_TRUE(Received().empty());

    LetRegister();
    ASSERT_TRUE(probes.WaitCount("registered", 1));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Received().size() == 40; }, 15000ms))
        << Received().size();
    std::vector<std::string> expected, got = Received();
    for (int i = 0; i < 40; ++i) expected.push_back(Data(i));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(expected, got);
    EXPECT_EQ(0u, Controller("p")->WaitingMessages());
    EXPECT_EQ(0u, Failures(""));
}

// Messages routed one after the other reach the plug-in in that order, also
// one routed after the registration, which comes after them.
TEST_F(PluginMessageWait, WaitingMessagesGoOnInTheOrderTheyCame) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Command("noregister");
    Start("", Sections(30000));
    const auto routed = RouteFromPool(1, 20);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return routed->load() == 20; }, 5000ms));
    ASSERT_TRUE(probes.WaitCount("register-ignored", 1));
    LetRegister();
    ASSERT_TRUE(probes.WaitCount("registered", 1));
    const auto later = RouteFromPool(1, 1, 20);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Received().size() == 21; }, 15000ms))
        << Received().size();
    std::vector<std::string> expected;
    for (int i = 0; i <= 20; ++i) expected.push_back(Data(i));
    EXPECT_EQ(expected, Sent());
    // Handed on in order is not yet arrived in order: the send works run on
    // the pool side by side.
    EXPECT_EQ(expected, Received());
    EXPECT_EQ(1, later->load());
}

// A wait that ends without the registration fails each waiting message as a
// message fails whose own wait for the plug-in ended: the router's failure
// line with the wait's error, and the delivery failure response. So does
// the agent's stop, with the code of a wait that the stop ended.
TEST_F(PluginMessageWait, EndedWaitsFailEachMessageAsADirectWaitFails) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Command("noregister");
    WorkerProcessManager& manager = Start("", Sections(3000));
    const auto routed = RouteFromPool(1, 2);
    // Well within the wait, also on a loaded machine.
    ASSERT_TRUE(zvtest::WaitUntil([&] { return routed->load() == 2; }, 2000ms));
    EXPECT_EQ(0u, Failures("wait failed ["));
    ASSERT_TRUE(zvtest::WaitUntil([] { return Failures("wait failed [") == 2; }, 10000ms));
    EXPECT_EQ(2u, Failures(" - pluginId [p], timeout [3000], wait failed [258L]"));
    // Each failure line comes before its response is sent.
    EXPECT_TRUE(zvtest::WaitUntil([] { return FailureResponses() == 2; }, 5000ms))
        << FailureResponses();

    // The same text as a caller's own wait gives, after the signature.
    std::string direct;
    try {
        manager.GetWorkerProcessProxy("p", false);
    } catch (const ywException& e) {
        direct = e.what();
    }
    ASSERT_NE(std::string::npos, direct.find(" - pluginId [p], timeout [3000], wait failed [258L]"))
        << direct;

    // The agent stops while two more wait.
    zvtest::TakeLog();
    const auto stopped = RouteFromPool(1, 2, 2);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return stopped->load() == 2; }, 2000ms));
    ASSERT_EQ(2u, Controller("p")->WaitingMessages());
    manager.Stop(5000);
    EXPECT_EQ(2u, Failures(" - pluginId [p], timeout [3000], wait failed [1L]"));
    EXPECT_TRUE(zvtest::WaitUntil([] { return FailureResponses() == 2; }, 5000ms))
        << FailureResponses();
}

// Past its bound the queue takes no further message: that one fails at once
// with the limit named and the delivery failure response; those waiting
// stay.
TEST_F(PluginMessageWait, AMessagePastTheBoundFailsAtOnce) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Command("noregister");
    Start("", Sections(60000));
    const int bound = static_cast<int>(kMaxMessagesWaitingForPlugin);
    const auto routed = RouteFromPool(1, bound + 1);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return routed->load() == bound + 1; }, 10000ms));
    EXPECT_EQ(kMaxMessagesWaitingForPlugin, Controller("p")->WaitingMessages());
    const std::string limit =
        "messages waiting for the registration of plugin [p] exceed the "
        "limit of [" +
        std::to_string(bound) + "] messages";
    EXPECT_EQ(1u, Failures(limit));
    EXPECT_EQ(1u, Failures(Data(bound)));
    EXPECT_EQ(1u, FailureResponses());
}

// A message that reaches a plug-in's controller after the plug-in was
// unloaded (the router still held the controller) fails at once: no
// registration or expiry comes for it any more, and the controller may be
// gone right after.
TEST_F(PluginMessageWait, AMessageForAnUnloadedPluginFailsAtOnce) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Command("noregister");
    WorkerProcessManager& manager = Start("", Sections(60000));
    const auto controller = Controller("p");
    ASSERT_TRUE(manager.UnloadPlugin("p", 2000));
    int failures = 0;
    int deliveries = 0;
    WorkerProcessProxy_t proxy;
    const auto admission = controller->ProxyOrWait(
        60000, false,
        [&]() -> PluginMessageQueue::Delivery_t {
            return [&](const WorkerProcessProxy_t* ready, const std::exception_ptr& error) {
                ++deliveries;
                if (!ready && error) ++failures;
                return ywCore::event_handle_t();
            };
        },
        proxy);
    EXPECT_EQ(PluginMessageQueue::Admission_t::kQueued, admission);
    EXPECT_EQ(1, deliveries);
    EXPECT_EQ(1, failures);
    EXPECT_EQ(0u, controller->WaitingMessages());
}

}  // namespace
