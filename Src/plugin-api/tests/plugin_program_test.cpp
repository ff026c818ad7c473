// The program object's command line, log set-up and signal mask, the
// messages it creates and sends, and its messaging loop on a thread of its
// own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "expect_w32.h"
#include "plugin-api/Plugin.h"
#include "plugin_test_support.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using namespace pluginapitest;
using ZorvikAgentPluginClientImpl::TaskExecuter;
using zv::agent::MessageFile;
using zv::agent::MessagePtr;

class PluginProgramTest : public PluginApiTest {};

TEST_F(PluginProgramTest, ConstructionBlocksTheProcessSignals) {
    sigset_t none;
    sigemptyset(&none);
    ASSERT_EQ(0, ::pthread_sigmask(SIG_SETMASK, &none, nullptr));
    impl = Make(Arguments());
    sigset_t mask;
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, nullptr, &mask));
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGPIPE}) EXPECT_EQ(1, sigismember(&mask, s)) << s;
    // A thread started later inherits the mask.
    int pipeBlocked = -1;
    std::thread([&] {
        sigset_t inherited;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &inherited);
        pipeBlocked = sigismember(&inherited, SIGPIPE);
    }).join();
    EXPECT_EQ(1, pipeBlocked);
}

TEST_F(PluginProgramTest, LogFileDefaultsToTheProgramInTheLogsFolder) {
    ::unsetenv("zviagent_logs");
    auto args = Arguments();
    impl = Make(args);
    const std::string logs = zv::directories::GetLogsDirectory();
    ASSERT_NE(nullptr, ::getenv("zviagent_logs"));
    EXPECT_EQ(logs, ::getenv("zviagent_logs"));
    // The running program's file name, not the one its first argument gives.
    const auto program = boost::filesystem::read_symlink("/proc/self/exe").filename();
    EXPECT_EQ((boost::filesystem::path(logs) / program).string(),
              ywCore::logger::instance()->get_base_filename());
    impl.reset();

    zvtest::TempFolder folder("plugin-logs");
    args.push_back("logfilename=" + folder.str("given"));
    impl = Make(args);
    EXPECT_EQ(folder.str("given"), ywCore::logger::instance()->get_base_filename());
}

TEST_F(PluginProgramTest, ArgumentsAreFoundLowerCased) {
    auto args = Arguments();
    args.push_back("Extra=Value");
    impl = Make(args);
    std::string value = "unchanged";
    EXPECT_TRUE(impl->GetArgument("EXTRA", value));
    EXPECT_EQ("Value", value);
    EXPECT_TRUE(impl->GetArgument("Ep", value));
    EXPECT_EQ(agentEndpoint, value);
    value = "unchanged";
    EXPECT_FALSE(impl->GetArgument("missing", value));
    EXPECT_EQ("unchanged", value);
}

TEST_F(PluginProgramTest, MissingEndpointOrIdStartsNothing) {
    struct Row {
        std::vector<std::string> args;
        const char* error;
    };
    const Row rows[] = {
        {{"/opt/test/MyPlugin", "ep=YWA1", "loglevel=31", "logtype=0"},
         "device ID (id) was not provided as commandline argument"},
        {{"/opt/test/MyPlugin", "id=" + clientId, "loglevel=31", "logtype=0"},
         "endpoint (ep) was not provided as commandline argument"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        impl = Make(row.args);
        ExpectW32([&] { impl->Run(); }, 6, row.error);
        zv::agent::Plugin::DoneCb done = [](zv::agent::Plugin&) { ADD_FAILURE() << "done"; };
        std::vector<const char*> argv;
        for (const auto& a : row.args) argv.push_back(a.c_str());
        zv::agent::Plugin plugin(static_cast<int>(argv.size()), argv.data());
        ExpectW32([&] { plugin.RunAsync(done); }, 6, row.error);
        EXPECT_FALSE(zvtest::AnyLogContains("Plugin about to run"));
        // The executer's wait before an endpoint was set up.
        EXPECT_EQ(TaskExecuter::kNotConnected, TaskExecuter::instance()->Wait(0));
        impl.reset();
    }
}

TEST_F(PluginProgramTest, MessagesAreAddressedFromTheRegistration) {
    auto& plugin = Recorded();
    std::int32_t zero = 0;
    for (const MessagePtr& message :
         {plugin.CreateMessage("Early", "Portal"), plugin.CreateMessage("Early", zero, "Portal")}) {
        EXPECT_EQ("", message->GetSourceEndpointId());
        EXPECT_EQ("", message->GetSenderId());
        EXPECT_EQ("", message->GetTargetEndpointId());
        EXPECT_EQ("Portal", message->GetRecipientId());
        EXPECT_EQ("Early", message->GetMessageType());
        EXPECT_EQ("300", message->GetAgentMessage().GetTimeout());
        EXPECT_EQ(36u, message->GetMessageId().size());
        EXPECT_FALSE(zv::agent::IsNilId(message->GetMessageId()));
        EXPECT_NO_THROW(ywAsyncRpcCommon::FromMessageTimeText(
            message->GetAgentMessage().GetValue("CreationTime")));
        EXPECT_FALSE(message->GetAgentMessage().Has("MessageData"));
    }
    TaskExecuter::instance()->SetupRegistrationInfo(ywAsyncRpcCommon::CPropertyMap{
        {"_AGENT_deviceID", "agent-dev"}, {"_pluginId", "MyPlugin"}, {"_ams_deviceID", "srv"}});
    const MessagePtr toServer = plugin.CreateMessage("Up", "Portal");
    EXPECT_EQ("agent-dev", toServer->GetSourceEndpointId());
    EXPECT_EQ("MyPlugin", toServer->GetSenderId());
    EXPECT_EQ("srv", toServer->GetTargetEndpointId());
    const MessagePtr local = plugin.CreateMessage("Up", zero, "AgentService");
    EXPECT_EQ("agent-dev", local->GetTargetEndpointId());
    EXPECT_EQ(local->GetSourceEndpointId(), local->GetTargetEndpointId());
    EXPECT_EQ("AgentService", local->GetRecipientId());
    EXPECT_NE(toServer->GetMessageId(), local->GetMessageId());

    ExpectW32([&] { plugin.CreateResponse(MessagePtr()); }, 6, "Null parameter.");
    ExpectW32([&] { plugin.Send(MessagePtr()); }, 6, "Null parameter.");
    const MessagePtr response = plugin.CreateResponse(toServer);
    EXPECT_EQ(toServer->GetMessageId(), response->GetResponseTo());
    ExpectW32([&] { plugin.CreateResponse(*response); }, 6,
              "Cannot create a response to response.");
}

TEST_F(PluginProgramTest, SendHandsFileDeletionToTheDataObjects) {
    auto& plugin = Recorded();
    zvtest::TempFolder folder("plugin-send");
    const std::string keep = folder.str("keep.txt");
    const std::string drop = folder.str("drop.txt");
    zvtest::WriteFile(keep, "k");
    zvtest::WriteFile(drop, "d");
    {
        MessagePtr message = plugin.CreateMessage("Upload", "Portal");
        message->GetFiles().push_back(MessageFile::CreateDeleteOnClose(drop));
        message->GetFiles().push_back(MessageFile(keep));
        plugin.Send(message);
        EXPECT_FALSE(message->GetFiles()[0].GetDeleteOnClose());
        EXPECT_FALSE(message->GetFiles()[1].GetDeleteOnClose());
    }
    // The message's own handles are gone; the data objects keep the file.
    EXPECT_TRUE(boost::filesystem::exists(drop));
    {
        const auto messages = Sent();
        ASSERT_EQ(1u, messages.size());
        const auto& data = messages[0].GetFiles();
        ASSERT_EQ(2u, data.size());
        EXPECT_EQ("drop.txt", data[0]->GetName());
        EXPECT_TRUE(data[0]->IsDeleteOnClose());
        EXPECT_EQ("keep.txt", data[1]->GetName());
        EXPECT_FALSE(data[1]->IsDeleteOnClose());
    }
    EXPECT_EQ(1u, zvtest::LinesContaining("Plugin message sending [ [Upload], id [").size());
    sent.clear();
    EXPECT_FALSE(boost::filesystem::exists(drop));
    EXPECT_TRUE(boost::filesystem::exists(keep));
}

// The caller that keeps its message keeps it whole; one that passed its
// last pointer on has its message taken over by the send.
TEST_F(PluginProgramTest, SendTakesOverOnlyAMessageNobodyElseHolds) {
    auto& plugin = Recorded();
    const MessagePtr kept = plugin.CreateMessage("Kept", "Portal");
    kept->SetMessageData("kept data");
    plugin.Send(kept);
    EXPECT_EQ("kept data", kept->GetMessageData());
    MessagePtr given = plugin.CreateMessage("Given", "Portal");
    plugin.Send(std::move(given));
    EXPECT_EQ((std::vector<bool>{false, true}), handedOver);
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ("kept data", Sent()[0].GetMessageData());
}

// The loop's thread runs against an alive block of the test's own; no agent
// ever answers.
class PluginAsyncTest : public PluginApiTest {
protected:
    void SetUp() override {
        PluginApiTest::SetUp();
        alive.Create("Global" + agentEndpoint, {});
        args = Arguments();
        for (const auto& a : args) argv.push_back(a.c_str());
    }
    std::unique_ptr<zv::agent::Plugin> MakePlugin() {
        return std::make_unique<zv::agent::Plugin>(static_cast<int>(argv.size()), argv.data());
    }
    ywAsyncRpcCommon::AliveMutex alive;
    std::vector<std::string> args;
    std::vector<const char*> argv;
};

TEST_F(PluginAsyncTest, SecondRunAsyncIsRefusedBeforeStartingAgain) {
    auto plugin = MakePlugin();
    std::promise<void> done;
    plugin->RunAsync([&](zv::agent::Plugin&) { done.set_value(); });
    ExpectW32([&] { plugin->RunAsync({}); }, 6, "RunAsync was already called");
    EXPECT_EQ(1u, zvtest::LinesContaining("endpoint [" + agentEndpoint + "]").size());
    plugin->Stop();
    EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(0)));
}

// Two threads asking at once: one loop starts, the other call is refused,
// never a second start over the first thread.
TEST_F(PluginAsyncTest, RunAsyncFromTwoThreadsAtOnceStartsOneLoop) {
    auto plugin = MakePlugin();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<int> refused{0};
    const auto call = [&] {
        start.wait();
        try {
            plugin->RunAsync({});
        } catch (const w32_exception& e) {
            if (e.GetErrorCode() == 6 && std::string(e.what()) == "RunAsync was already called") {
                ++refused;
            }
        }
    };
    std::thread first(call);
    std::thread second(call);
    go.set_value();
    first.join();
    second.join();
    EXPECT_EQ(1, refused.load());
    EXPECT_EQ(1u, zvtest::LinesContaining("endpoint [" + agentEndpoint + "]").size());
    plugin->Stop();
}

TEST_F(PluginAsyncTest, StopOrDestructionFromTheDoneCallbackDoesNotJoinItself) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        auto plugin = MakePlugin();
        std::promise<std::thread::id> done;
        plugin->RunAsync([&](zv::agent::Plugin& p) {
            if (destroy) {
                plugin.reset();
            } else {
                p.Stop();
            }
            done.set_value(std::this_thread::get_id());
        });
        TaskExecuter::instance()->StopWaiting();
        auto ended = done.get_future();
        ASSERT_EQ(std::future_status::ready, ended.wait_for(std::chrono::seconds(30)));
        EXPECT_NE(std::this_thread::get_id(), ended.get());
        plugin.reset();
        EXPECT_EQ(1u, zvtest::LinesContaining("Plugin exits").size());
        ResetAll();
        zvtest::ClearLog();
    }
}

TEST_F(PluginAsyncTest, DestroyingARunningPluginEndsItsLoop) {
    auto plugin = MakePlugin();
    std::atomic<bool> done{false};
    plugin->RunAsync([&](zv::agent::Plugin&) { done = true; });
    const auto start = std::chrono::steady_clock::now();
    auto destroyed = std::async(std::launch::async, [&] { plugin.reset(); });
    const auto status = destroyed.wait_for(std::chrono::seconds(6));
    EXPECT_EQ(std::future_status::ready, status);
    if (status != std::future_status::ready) TaskExecuter::instance()->StopWaiting();
    destroyed.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_TRUE(done);
    EXPECT_TRUE(zvtest::AnyLogContains("Plugin exits"));
}

// A send before the agent's first exchange comes back as failed: the file
// that the message gave away travels with its data object and goes with it.
// A message handed over (its last pointer passed on) comes back whole too.
TEST_F(PluginAsyncTest, SendThroughTheClientComesBackFailed) {
    zvtest::TempFolder folder("plugin-async-send");
    const std::string drop = folder.str("drop.txt");
    zvtest::WriteFile(drop, "d");
    auto plugin = MakePlugin();
    std::mutex lock;
    std::vector<std::string> failed;
    std::promise<void> both;
    plugin->AddMessageFailedCallback([&](MessagePtr message) {
        std::lock_guard<std::mutex> guard(lock);
        failed.push_back(message->GetMessageType() + " " + message->GetMessageId() + " " +
                         message->GetMessageData());
        if (failed.size() == 2) both.set_value();
        return true;
    });
    plugin->RunAsync({});
    MessagePtr message = plugin->CreateMessage("Upload", "Portal");
    message->GetFiles().push_back(MessageFile::CreateDeleteOnClose(drop));
    plugin->Send(message);
    MessagePtr given = plugin->CreateMessage("Given", "Portal");
    given->SetMessageData("given data");
    const std::string givenId = given->GetMessageId();
    plugin->Send(std::move(given));
    auto back = both.get_future();
    ASSERT_EQ(std::future_status::ready, back.wait_for(std::chrono::seconds(30)));
    {
        std::lock_guard<std::mutex> guard(lock);
        std::sort(failed.begin(), failed.end());
        EXPECT_EQ((std::vector<std::string>{"Given " + givenId + " given data",
                                            "Upload " + message->GetMessageId() + " "}),
                  failed);
    }
    message.reset();
    plugin.reset();
    EXPECT_FALSE(boost::filesystem::exists(drop));
}

}  // namespace
