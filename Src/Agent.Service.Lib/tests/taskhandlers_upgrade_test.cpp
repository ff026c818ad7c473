// The agent's upgrade from a verified installer package: the rate limit, the
// wait for the registration task, the request to the discovery plug-in and
// what its reply leads to, over a fake agent whose router plays the plug-in
// and a pool whose shut-down the test sets. The waits are lowered.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/handlers/AgentUpgradeTaskHandler.h"
#include "Agent.Service.Lib/upgrade/AgentUpgradeWork.h"
#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/threading/IThreadpool.h"
#include "install_signer.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

namespace fs = boost::filesystem;
using ywAsyncRpcCommon::AgentMessage_t;

constexpr const char* kAgentId = "0d9c8b7a-6f5e-4d3c-8b2a-1f0e9d8c7b6a";
constexpr const char* kServerId = "5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8b.ZUR";
const std::string kPackage = "#!/bin/sh\necho upgraded\n";

// The plug-in's reply to the upgrade request.
struct Reply {
    const char* status;
    std::string data;
};

// The agent: a scripted rate limit, its own response queue, and a router
// that records the request and, when told, answers it as the discovery
// plug-in would.
class FakeUpgradeAgent : public IAgentUpgradeAgent {
public:
    std::pair<bool, double> IsAgentUpdaterAllowed() override { return allowed; }
    utf_string DeviceID() override { return kAgentId; }
    ywAsyncRpcCommon::IMessageResponseQueue& GetResponseQueue() override { return queue; }
    void RouteMessage(AgentMessage_t& message) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_routed.push_back(message);
        }
        if (reply) {
            AgentMessage_t answer;
            ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(message, answer, true);
            answer.SetResponseStatus(reply->status);
            answer.SetMessageData(reply->data);
            queue.PostResponse(message.GetMessageId(), answer);
        }
    }
    std::vector<AgentMessage_t> Routed() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_routed;
    }
    void ClearRouted() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_routed.clear();
    }

    std::pair<bool, double> allowed{true, 0.0};
    const Reply* reply = nullptr;
    ywAsyncRpcCommon::MessageResponseQueue queue;

private:
    std::mutex m_lock;
    std::vector<AgentMessage_t> m_routed;
};

// A pool that runs nothing; its shut-down event is the test's.
class ShutdownPool : public ywCore::IThreadpool {
public:
    void submitwork(ywCore::IThreadwork*) override {}
    void submitwork(const ywCore::threadwork_ptr_t&) override {}
    std::size_t GetQueueSize() override { return 0; }
    bool IsStarted() override { return true; }
    ywCore::event_handle_t GetShutdownEvent() override { return stopped.GetHandle(); }
    int start() override { return 0; }
    bool shutdown(DWORD) override { return true; }

    ywCore::manualresetevent stopped;
};

class AgentUpgradeWorkTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::StartLogCapture();
        fs::create_directories(Staging());
        zvtest::WriteFile(Installer(), kPackage);
    }
    fs::path Staging() const { return folder.path() / "staging"; }
    std::string Installer() const { return (Staging() / "agent.rpm").string(); }
    AgentUpgradeInstaller_t Verified(const std::string& path) const {
        return {std::make_shared<ywAsyncRpcCommon::FileHolder_t>(path, false), Staging(),
                installtest::Sha256Hex(kPackage)};
    }
    static ywAsyncRpcCommon::ReceivedTask_ptr_t OpenTask() {
        return std::make_shared<ywAsyncRpcCommon::ReceivedTask_t>(nullptr, kServerId,
                                                                  "ah_RegisterTask");
    }
    std::shared_ptr<AgentUpgradeWork> Work(const std::string& taskId,
                                           ywAsyncRpcCommon::ReceivedTask_ptr_t task = nullptr,
                                           const std::string& path = std::string()) {
        auto work = std::make_shared<AgentUpgradeWork>(Verified(path.empty() ? Installer() : path),
                                                       std::move(task), kServerId, taskId, agent,
                                                       AgentUpgradeWaits_t{waitSliceMs, replyMs});
        work->SetThreadpoolPtr(&pool);
        return work;
    }
    // The log texts of the lines that name the task.
    static std::vector<std::string> TaskLines(const std::string& taskId) {
        return zvtest::TextsOf(zvtest::LinesContaining("TaskID [" + taskId + "]"));
    }

    zvtest::TempFolder folder;
    FakeUpgradeAgent agent;
    ShutdownPool pool;
    DWORD waitSliceMs = 200;
    // Replies come at once or not at all.
    DWORD replyMs = 100;
};

TEST_F(AgentUpgradeWorkTest, TheDiscoveryPluginIsAskedWithTheRequestOfTheTableAndTheDigest) {
    Work("T1")->execute();
    const auto routed = agent.Routed();
    ASSERT_EQ(routed.size(), 1u);
    const AgentMessage_t& request = routed[0];
    EXPECT_EQ(request.size(), 9u) << request.ToString(false);
    EXPECT_EQ(request.GetMessageId().size(), 36u);
    EXPECT_FALSE(request.GetValue("CreationTime").empty());
    EXPECT_EQ(request.GetSourceEndpointId(), kAgentId);
    EXPECT_EQ(request.GetSenderId(), "AgentService");
    EXPECT_EQ(request.GetTargetEndpointId(), kAgentId);
    EXPECT_EQ(request.GetRecipientId(), "Discovery");
    EXPECT_EQ(request.GetMessageType(), "AgentUpgrade");
    EXPECT_EQ(request.GetTimeout(), "300");
    const std::string digest = installtest::Sha256Hex(kPackage);
    ASSERT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(request.GetMessageData(), "{\"AgentPath\":\"" + zv::directories::GetProgramPath() +
                                            "\",\"InstallerFileName\":\"" + Installer() +
                                            "\",\"sha256\":\"" + digest + "\"}");
    // No task: nothing to wait for; no reply came.
    EXPECT_EQ(TaskLines("T1"),
              std::vector<std::string>{
                  "deviceID [" + std::string(kServerId) +
                  "], TaskID [T1], task was not found, starting upgrade service..."});
    EXPECT_TRUE(zvtest::AnyLogContains("pluginId [Discovery], sending agent upgrade message: "));
    // The waiter was filed under the request's id and is gone again.
    EXPECT_EQ(agent.queue.Get(request.GetMessageId(), false), nullptr);
}

TEST_F(AgentUpgradeWorkTest, AWorkRefusedByTheRateLimitLogsTheElapsedTimeAndSendsNothing) {
    const struct {
        double seconds;
        const char* shown;
    } cases[] = {{3.5, "00:00:03.500000"}, {2.0, "00:00:02"}, {3723.25, "01:02:03.250000"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string taskId = "R" + std::to_string(++n);
        agent.allowed = {false, c.seconds};
        Work(taskId, OpenTask())->execute();
        EXPECT_EQ(TaskLines(taskId),
                  std::vector<std::string>{"deviceID [" + std::string(kServerId) + "], TaskID [" +
                                           taskId +
                                           "] work was ignored: already in progress, "
                                           "elapsed [" +
                                           c.shown + "] sec(s)"});
    }
    EXPECT_TRUE(agent.Routed().empty());
}

TEST_F(AgentUpgradeWorkTest, TheWorkWaitsInSlicesUntilTheRegistrationTaskIsFinished) {
    // Finished before the work starts: no wait at all.
    auto finished = OpenTask();
    finished->GetData().SetCanceled();
    auto work = Work("F", finished);
    work->execute();
    EXPECT_EQ(work->GetTask(), nullptr);
    EXPECT_TRUE(TaskLines("F").empty());
    EXPECT_EQ(agent.Routed().size(), 1u);

    // Open for three slices: the task ends once the third time-out is logged.
    auto open = OpenTask();
    std::thread finisher([&open] {
        zvtest::WaitUntil(
            [] { return zvtest::LinesContaining("TaskID [O], waiting for task").size() == 3; },
            std::chrono::seconds(20));
        open->GetData().SetCanceled();
    });
    Work("O", open)->execute();
    finisher.join();
    const std::string prefix = "deviceID [" + std::string(kServerId) + "], TaskID [O], ";
    const std::string waiting = prefix + "waiting for task to complete, wait code [";
    EXPECT_EQ(TaskLines("O"),
              (std::vector<std::string>{waiting + "258]", waiting + "258]", waiting + "258]",
                                        waiting + "0]",
                                        prefix + "task completed, starting upgrade service..."}));
    EXPECT_EQ(agent.Routed().size(), 2u);
}

TEST_F(AgentUpgradeWorkTest, AShutDownDuringTheTaskWaitEndsTheWorkWithCodeOneAndNoRequest) {
    pool.stopped.set();
    try {
        Work("S", OpenTask())->execute();
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 1u);
        EXPECT_STREQ(e.what(), "AgentUpgradeWork - Failed to wait for task completion");
    }
    EXPECT_TRUE(agent.Routed().empty());
}

TEST_F(AgentUpgradeWorkTest, ThePackageIsNamedOnlyWhileItIsTheFileThatWasVerified) {
    const fs::path outside = folder.path() / "outside.rpm";
    zvtest::WriteFile(outside.string(), kPackage);
    const struct {
        const char* what;
        std::function<void()> change;  // before the work starts
        std::string path;              // the holder's, when not the staged file
        bool sent;
    } cases[] = {
        {"unchanged", [] {}, "", true},
        {"other bytes", [this] { zvtest::WriteFile(Installer(), kPackage + "#"); }, "", false},
        {"removed", [this] { fs::remove(Installer()); }, "", false},
        {"a link to a file of the same bytes",
         [this, outside] {
             fs::remove(Installer());
             fs::create_symlink(outside, Installer());
         },
         "", false},
        {"a folder in its place",
         [this] {
             fs::remove(Installer());
             fs::create_directory(Installer());
         },
         "", false},
        {"outside the staging folder", [] {}, outside.string(), false},
        {"below the staging folder",
         [this] {
             fs::create_directories(Staging() / "sub");
             zvtest::WriteFile((Staging() / "sub" / "agent.rpm").string(), kPackage);
         },
         (Staging() / "sub" / "agent.rpm").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Staging());
        fs::create_directories(Staging());
        zvtest::WriteFile(Installer(), kPackage);
        c.change();
        agent.ClearRouted();
        const std::string path = c.path.empty() ? Installer() : c.path;
        zvtest::ClearLog();
        Work("V", nullptr, path)->execute();
        EXPECT_EQ(agent.Routed().size(), c.sent ? 1u : 0u);
        const auto refused =
            zvtest::LinesContaining("installer file [" + path +
                                    "] changed or moved after verification, upgrade not started");
        ASSERT_EQ(refused.size(), c.sent ? 0u : 1u);
        if (!c.sent) {
            EXPECT_EQ(refused[0].level, ywCore::logger::error);
        }
    }
}

TEST_F(AgentUpgradeWorkTest, APackageReplacedWhileTheTaskIsOpenIsNotNamedToThePlugin) {
    auto open = OpenTask();
    std::thread replacer([this, &open] {
        zvtest::WaitUntil([] { return zvtest::AnyLogContains("TaskID [W], waiting for task"); },
                          std::chrono::seconds(20));
        // Replaced the way a writer would: a new file renamed over it.
        zvtest::WriteFile(Installer() + ".new", "#!/bin/sh\necho other\n");
        fs::rename(Installer() + ".new", Installer());
        open->GetData().SetCanceled();
    });
    Work("W", open)->execute();
    replacer.join();
    EXPECT_TRUE(agent.Routed().empty());
    EXPECT_TRUE(zvtest::AnyLogContains("installer file [" + Installer() +
                                       "] changed or moved after verification"));
}

TEST_F(AgentUpgradeWorkTest, ANonZeroErrorCodeInAValidReplyIsLoggedAsAWarning) {
    const std::string failed = "], Agent Update failed with error code [";
    const struct {
        Reply reply;
        const char* warning;  // the code as shown; null: no warning line
    } cases[] = {
        {{"ValidResponse", "{\"errorCode\":0,\"errorMessage\":\"started\"}"}, nullptr},
        {{"ValidResponse", "{\"errorMessage\":\"no code\"}"}, nullptr},
        {{"ValidResponse", ""}, nullptr},
        {{"", "{\"errorCode\":null}"}, nullptr},
        {{"ValidResponse", "[1,2]"}, nullptr},
        {{"ValidResponse", "{\"errorCode\":255}"}, "0xff"},
        {{"validresponse", " {\"errorCode\":-1} "}, "0xffffffff"},
        {{"ValidResponse", "{\"ErrorCode\":7}"}, nullptr},
        {{"DeliveryFailed", "{\"errorCode\":5}"}, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.data);
        const std::string taskId = "E" + std::to_string(++n);
        agent.reply = &c.reply;
        Work(taskId)->execute();
        EXPECT_TRUE(
            zvtest::AnyLogContains("pluginId [Discovery], agent upgrade message wait code [0]"));
        const auto lines = zvtest::LinesContaining(taskId + failed);
        if (c.warning) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, ywCore::logger::warning);
            EXPECT_EQ(lines[0].text, "deviceID [" + std::string(kServerId) + "], TaskID [" +
                                         taskId + failed + c.warning + "]");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    EXPECT_EQ(
        zvtest::LinesContaining("pluginId [Discovery], agent upgrade response message: ").size(),
        sizeof(cases) / sizeof(cases[0]));
}

TEST_F(AgentUpgradeWorkTest, AReplyThatDoesNotParseOrNamesNoInt32EndsTheWorkWithItsError) {
    const std::string notNumber = "JSON value is not a number.  Cannot convert it to a int32_t.";
    const struct {
        const char* data;
        std::string error;
    } cases[] = {
        {"{\"errorCode\":1.5}", notNumber},        {"{\"errorCode\":1e3}", notNumber},
        {"{\"errorCode\":4294967296}", notNumber}, {"{\"errorCode\":\"5\"}", notNumber},
        {" \t", "The document is empty."},         {"{} {}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const Reply reply{"ValidResponse", c.data};
        agent.reply = &reply;
        try {
            Work("P")->execute();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            if (!c.error.empty()) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
    }
    EXPECT_FALSE(zvtest::AnyLogContains("Agent Update failed with error code ["));
}

TEST_F(AgentUpgradeWorkTest, WithoutAReplyOrWhenThePoolStopsOnlyTheWaitCodeIsLogged) {
    Work("N")->execute();
    EXPECT_TRUE(
        zvtest::AnyLogContains("pluginId [Discovery], agent upgrade message wait code [258]"));

    pool.stopped.set();
    Work("X")->execute();
    EXPECT_TRUE(
        zvtest::AnyLogContains("pluginId [Discovery], agent upgrade message wait code [1]"));
    EXPECT_FALSE(zvtest::AnyLogContains("agent upgrade response message: "));
    EXPECT_EQ(agent.Routed().size(), 2u);
}

TEST(AgentUpgradeTaskHandlerTest, LogsTheMessageAndNeverAnswers) {
    zvtest::StartLogCapture();
    const struct {
        const char* responseTo;
        const char* status;
        const char* messageId;
        std::uint64_t level;
    } cases[] = {
        {"", "", "m1", ywCore::logger::warning},
        {"7d444840-9dc0-11d1-b245-5ffdce74fad2", "ValidResponse", "m2", ywCore::logger::info},
        {"7d444840-9dc0-11d1-b245-5ffdce74fad2", "DeliveryFailed", "m3", ywCore::logger::warning},
        {"7d444840-9dc0-11d1-b245-5ffdce74fad2", "", "", ywCore::logger::warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messageId);
        zvtest::ClearLog();
        AgentMessage_t request;
        request.SetMessageId(c.messageId);
        request.SetMessageType("AgentUpgrade");
        request.SetResponseTo(c.responseTo);
        request.SetResponseStatus(c.status);
        AgentMessage_t response;
        AgentUpgradeTaskHandler handler;
        EXPECT_FALSE(handler.IsResponseAllowed(request));
        EXPECT_FALSE(handler.GetResponseMessage(request, response, nullptr));
        EXPECT_TRUE(response.empty());
        const auto lines =
            zvtest::LinesContaining("AgentUpgrade message was received: MessageID [");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
    }
}

}  // namespace
