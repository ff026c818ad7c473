// The send callbacks: the base's defaults, SimpleCallbackBase's logging and
// last send error, the ping callback, and the numbered text lists.
#include <gtest/gtest.h>

#include <list>
#include <regex>
#include <string>
#include <vector>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "rpc_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
using zvtest::AnyLogContains;
using zvtest::LinesContaining;

// The smallest task manager: the built-in handlers over a client processor
// that never runs.
class IdleTaskManager : public TaskManager {
public:
    explicit IdleTaskManager(QueueProcessor* processor) : TaskManager(processor, nullptr) {
        IdleTaskManager::RegisterTaskHandlers();
    }
    ~IdleTaskManager() override { DetachEvents(); }
    void RegisterTaskHandlers() override { RegisterDefaultHandlers(); }
};

// A result's text names the time since the session began and the
// throughput; the lines are compared without them.
std::string Timeless(std::string text) {
    static const std::regex timing(", (elapsed|throughput) \\[[^\\]]*\\] ([A-Za-z]+/)?sec");
    return std::regex_replace(text, timing, "");
}

// The captured lines containing the fragment, their texts made timeless.
std::vector<zvtest::LogLine> TimelessLines(const std::string& fragment) {
    std::vector<zvtest::LogLine> found;
    for (auto line : zvtest::CapturedLog()) {
        line.text = Timeless(line.text);
        if (line.text.find(Timeless(fragment)) != std::string::npos) found.push_back(line);
    }
    return found;
}

SessionResult_t ResultOf(const IDataExchange_ptr_t& data, std::int64_t code = 0) {
    return SessionResult_t(std::make_shared<SessionEntry_t>(data, "sess-1"),
                           code ? kSessionError : kSessionReceived, code, code ? "broken" : "");
}

IDataExchange_ptr_t XmlData(const CPropertyMap& content, const CPropertyMap& properties) {
    CPropertyMap withType = properties;
    withType.Set(kTaskDataTypeProperty, kTaskDataTypeXml);
    return PropertyMapToData(content, true, "result", withType, false);
}

IDataExchange_ptr_t ErrorData(const utf_string& message, DWORD code) {
    return XmlData(TaskManager::BuildXmlError("ctx", message, code),
                   CPropertyMap{{kTaskDataErrorProperty, "1"}});
}

class SendCallbacks : public rpctest::RpcTest {
protected:
    ClientQueueProcessorImpl processor{"CallbackQP"};
    IdleTaskManager manager{&processor};
    std::shared_ptr<SimpleCallbackBase> cb =
        std::make_shared<SimpleCallbackBase>(&manager, "Dev-1", "handler_x");
    SendTaskData task{cb};
};

TEST_F(SendCallbacks, BaseHoldsItsValuesAndThrowsWithoutTaskManager) {
    SendTaskCallbackBase base(nullptr, "Dev-1", "h");
    EXPECT_EQ(base.GetDeviceId(), "Dev-1");
    EXPECT_EQ(base.GetTargetHandler(), "h");
    ASSERT_TRUE(base.GetSentCompletedEvent());
    ASSERT_TRUE(base.GetTaskCompletedEvent());
    EXPECT_NE(base.GetSentCompletedEvent(), base.GetTaskCompletedEvent());
    EXPECT_EQ(ywCore::WaitForSingleEvent(base.GetSentCompletedEvent(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(ywCore::WaitForSingleEvent(base.GetTaskCompletedEvent(), 0), WAIT_TIMEOUT);
    const auto error = rpctest::Failure([&] { base.TaskManager(); });
    EXPECT_EQ(error.GetErrorCode(), 1781u);
    EXPECT_STREQ(error.what(),
                 "SendTaskCallbackBase::TaskManager() - Error: TaskManager pointer is NULL.");
    EXPECT_EQ(cb->TaskManager(), &manager);
    EXPECT_EQ(PingCallback(&manager, "Dev-2").GetTargetHandler(), "Ping_tm_");
}

TEST_F(SendCallbacks, BaseDefaultsWarnOnlyAboutFailures) {
    SendTaskCallbackBase base(nullptr, "Dev-1", "h");
    SendTaskData data(nullptr);
    const auto ok = ResultOf(XmlData({{"a", "1"}}, {}));
    const auto failed = ResultOf(nullptr, 5);
    EXPECT_FALSE(base.OnSent(data, "Dev-1", ok));
    EXPECT_FALSE(base.OnReceived(data, "Dev-1", ok, true));
    EXPECT_TRUE(zvtest::TakeLog().empty());
    EXPECT_FALSE(base.OnSent(data, "Dev-1", failed));
    EXPECT_FALSE(base.OnReceived(data, "Dev-1", failed, true));
    const auto lines = zvtest::TakeLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, ywCore::logger::warning);
    EXPECT_EQ(Timeless(lines[0].text),
              "device ID [Dev-1] failed to send data for task handler [h], result: " +
                  Timeless(failed.ToString()));
    EXPECT_EQ(Timeless(lines[1].text),
              "device ID [Dev-1] failed to send data for task handler [h], task completed [1], "
              "result: " +
                  Timeless(failed.ToString()));
}

TEST_F(SendCallbacks, LastSendErrorKeepsTheMostRecentFailure) {
    const auto ok = ResultOf(nullptr);
    EXPECT_TRUE(cb->OnSent(task, "Dev-1", ok));
    EXPECT_EQ(cb->GetLastErrorCode(), 0);
    const auto failed = ResultOf(nullptr, 110);
    zvtest::ClearLog();
    EXPECT_TRUE(cb->OnSent(task, "Dev-1", failed));
    EXPECT_EQ(cb->GetLastErrorCode(), 110);
    EXPECT_EQ(TimelessLines("device ID [Dev-1] failed to send data for task handler "
                            "[handler_x], error code [110], result: " +
                            failed.ToString())
                  .size(),
              1u);
    EXPECT_TRUE(cb->OnSent(task, "Dev-1", ok));
    EXPECT_EQ(cb->GetLastErrorCode(), 110) << "a later success does not clear it";
    EXPECT_TRUE(cb->OnSent(task, "Dev-1", ResultOf(nullptr, 7)));
    EXPECT_EQ(cb->GetLastErrorCode(), 7);
}

TEST_F(SendCallbacks, EveryReceivedResultIsStoredAndLogged) {
    struct Case {
        const char* name;
        SessionResult_t result;
        bool completed;
        std::uint64_t level;
        std::string line;
    };
    const auto failed = ResultOf(nullptr, 5);
    const auto plain = ResultOf(PropertyMapToData({{"x", "y"}}, true, "plain", {}, false));
    const auto xml = ResultOf(XmlData({{"k", "v"}}, {}));
    const auto errorZero = ResultOf(ErrorData("fine", 0));
    const auto errorSet = ResultOf(ErrorData("bad thing", 12));
    const Case cases[] = {
        {"failed", failed, true, ywCore::logger::warning,
         "device ID [Dev-1] failed to send data for task handler [handler_x], task completed "
         "[1], error code [5], result: " +
             failed.ToString()},
        {"plain", plain, false, ywCore::logger::verbose,
         "device ID [Dev-1] received data for task handler [handler_x], task completed [0], "
         "result: " +
             plain.ToString()},
        {"xml", xml, true, ywCore::logger::verbose,
         "device ID [Dev-1] received data for task handler [handler_x], task completed [1], "
         "result: " +
             xml.ToString()},
        {"error 0", errorZero, true, ywCore::logger::verbose,
         "device ID [Dev-1] received error for task handler [handler_x], task completed [1], "
         "error code [0], error message [fine], result: " +
             errorZero.ToString()},
        {"error 12", errorSet, false, ywCore::logger::warning,
         "device ID [Dev-1] received error for task handler [handler_x], task completed [0], "
         "error code [12], error message [bad thing], result: " +
             errorSet.ToString()},
    };
    std::size_t stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        task.OnSessionReceived("Dev-1", c.result, c.completed);
        EXPECT_EQ(task.GetReceivedCount(), ++stored);
        const auto lines = TimelessLines(c.line);
        ASSERT_EQ(lines.size(), 1u) << Timeless(c.line) << "\n"
                                    << ::testing::PrintToString(zvtest::LogTexts());
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].text, Timeless(c.line));
    }
}

TEST_F(SendCallbacks, ResultMapsArePrintedWithSecretsCensoredAndAtMostTwentyKeys) {
    // Result maps with data: "received XML data" and the map itself, on the
    // one line with "?" where the entries' line ends were.
    CPropertyMap content{
        {"user", "bob"}, {"Password", "hunter2"}, {"client_secret", "s3"}, {"apiKey", "k1"}};
    const auto small = ResultOf(XmlData(content, {{kTaskDataErrorProperty, "1"}}));
    cb->OnReceived(task, "Dev-1", small, true);
    const auto lines = LinesContaining("received XML data for task handler [handler_x]");
    ASSERT_EQ(lines.size(), 1u);
    const std::string text = Timeless(lines[0].text);
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("task completed [1], result: " + Timeless(small.ToString()) + "?"),
              std::string::npos);
    EXPECT_NE(text.find("handler_x key=[user], value=[bob]"), std::string::npos);
    EXPECT_NE(text.find("??handler_x key=[Password], value=[*censored*]"), std::string::npos);
    for (const char* secret : {"hunter2", "s3", "k1"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }

    CPropertyMap many;
    for (int i = 0; i < 25; ++i) many.Set("key" + std::to_string(100 + i), "v");
    cb->OnReceived(task, "Dev-1", ResultOf(XmlData(many, {{kTaskDataErrorProperty, "1"}})), false);
    EXPECT_TRUE(AnyLogContains("... Printed [20] of [25] key(s)"));
}

TEST_F(SendCallbacks, ErrorResultsAreLoggedOnlyWithVerboseLogging) {
    zvtest::StartLogCapture(ywCore::logger::warning | ywCore::logger::error);
    cb->OnReceived(task, "Dev-1", ResultOf(ErrorData("bad", 12)), true);
    cb->OnReceived(task, "Dev-1", ResultOf(ErrorData("fine", 0)), true);
    EXPECT_TRUE(zvtest::CapturedLog().empty());
}

TEST_F(SendCallbacks, UnreadableErrorDataIsStoredWithoutALineOfItsOwn) {
    CPropertyMap properties{{kTaskDataErrorProperty, "1"}, {kTaskDataTypeProperty, "xml"}};
    const auto corrupt = ResultOf(TextToData(*processor.GetDataCreator(), "<str_map><a>", true,
                                             "corrupt", properties, false));
    EXPECT_FALSE(cb->OnReceived(task, "Dev-1", corrupt, true));
    EXPECT_FALSE(AnyLogContains("for task handler [handler_x]"));
}

TEST_F(SendCallbacks, WithoutTaskManagerASuccessfulResultThrowsAndIsNotStored) {
    auto orphan = std::make_shared<SimpleCallbackBase>(nullptr, "Dev-1", "h");
    SendTaskData data(orphan);
    const auto error = rpctest::Failure([&] {
        data.OnSessionReceived("Dev-1", ResultOf(XmlData({{"a", "b"}}, {})), true);
    });
    EXPECT_EQ(error.GetErrorCode(), 1781u);
    EXPECT_EQ(data.GetReceivedCount(), 0u);
    data.OnSessionReceived("Dev-1", ResultOf(nullptr, 3), true);  // failures need no manager
    EXPECT_EQ(data.GetReceivedCount(), 1u);
}

TEST(AddResultsToPropertyMap, NumbersTheKeysAfterThePrefix) {
    CPropertyMap map{{"TMTASKID", "old"}, {"tmTaskID5", "stays"}, {"other", "o"}};
    AddResultsToPropertyMap(map, "tmTaskID", {"A", "", "C"});
    const CPropertyMap expected{{"TMTASKID", "A"},
                                {"tmTaskID1", ""},
                                {"tmTaskID2", "C"},
                                {"tmTaskID5", "stays"},
                                {"other", "o"}};
    EXPECT_EQ(map.GetMap(), expected.GetMap());
    EXPECT_EQ(map.find("tmTaskID")->first, "TMTASKID") << "the stored spelling stays";
    AddResultsToPropertyMap(map, "x", {});
    EXPECT_EQ(map.size(), expected.size());
}

}  // namespace
