// Result and error data of tasks: their form, how they are read back and
// how results are judged.
#include <gtest/gtest.h>

#include <regex>

#include "taskmanager_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

class TaskResultsTest : public TaskPairTest {};

// A result whose data object is error data with the given content.
SessionResult_t ErrorResult(const CPropertyMap& content) {
    return Received(
        MapData(content, "error", {{kTaskDataErrorProperty, "1"}, {kTaskDataTypeProperty, "xml"}}));
}

TEST_F(TaskResultsTest, ErrorDataCarriesMessageCodeTimesAndContext) {
    const std::regex timeForm(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d)");
    struct Case {
        const char* context;
        std::string message;
        DWORD code;
        std::string storedMessage;
    } const cases[] = {
        {"Where::It::Failed", "it failed", 22, "it failed"},
        {"", "", 18446744073709551615UL, "."},
        // Control characters, which XML cannot carry, become "?".
        {"Ctx", std::string("nul\0\x1B[0m\x01\tend\r\n", 15), 5, "nul??[0m?\tend\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const IDataExchange_ptr_t data =
            server.BuildTaskError(kClientId, c.context, c.message, c.code, "failure");
        EXPECT_EQ(data->GetName(), "failure");
        EXPECT_EQ(data->GetProperties().GetValue(kTaskDataErrorProperty), "1");
        EXPECT_EQ(data->GetProperties().GetValue(kTaskDataTypeProperty), "xml");
        EXPECT_TRUE(data->IsInMemory());
        const CPropertyMap content = ContentOf(data);
        EXPECT_EQ(content.GetValue(kTaskErrorKey), c.storedMessage);
        EXPECT_EQ(content.GetValue(kTaskErrorCodeKey), std::to_string(c.code));
        EXPECT_TRUE(std::regex_match(content.GetValue(kTaskErrorTimeUtcKey), timeForm));
        EXPECT_TRUE(std::regex_match(content.GetValue(kTaskErrorTimeKey), timeForm));
        EXPECT_EQ(content.Has(kTaskErrorContextKey), *c.context != '\0');
        if (*c.context) {
            EXPECT_EQ(content.GetValue(kTaskErrorContextKey), c.context);
        }
        EXPECT_EQ(content.size(), *c.context ? 5u : 4u);
    }
}

TEST_F(TaskResultsTest, SendTaskResultAddsOnlyTheResultProperties) {
    // An empty task ID writes no "taskID_tm_"; completed false leaves an
    // existing "taskCompleted_tm_" in place; nothing adds a handler name.
    const auto data = MapData({{"a", "1"}}, "result", {{kTaskCompletedProperty, "yes"}});
    const utf_string dataId = server.SendTaskResult(kClientId, "", data, false);
    EXPECT_FALSE(data->GetProperties().Has(kTaskIdProperty));
    EXPECT_EQ(data->GetProperties().GetValue(kTaskCompletedProperty), "yes");
    EXPECT_FALSE(data->GetProperties().Has(kTaskHandlerProperty));

    const utf_string completedId = server.SendTaskResultProperties(
        kClientId, "task-7", CPropertyMap(), true, "empty", {{"extra", "x"}});
    const auto queued = TakeQueued(serverQP, kClientId);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_NE(dataId, completedId);
    const auto empty = Named(queued, "empty");
    const CPropertyMap& properties = empty->GetProperties();
    EXPECT_EQ(properties.GetValue(kTaskIdProperty), "task-7");
    EXPECT_EQ(properties.GetValue(kTaskCompletedProperty), "1");
    EXPECT_EQ(properties.GetValue(kTaskDataTypeProperty), "xml");
    EXPECT_EQ(properties.GetValue("extra"), "x");
    // An empty map is a data object without content, read as an empty map.
    EXPECT_EQ(empty->Length(), 0u);
    CPropertyMap read{{"stale", "1"}};
    EXPECT_TRUE(TaskManager::AsXmlDataFile(empty, read, false));
    EXPECT_TRUE(read.empty());
}

TEST_F(TaskResultsTest, XmlDataIsReadOnlyWithTheXmlType) {
    CPropertyMap map;
    EXPECT_FALSE(TaskManager::AsXmlDataFile(nullptr, map, false));
    EXPECT_TRUE(AnyLogContains("failed, data is missing (NULL)"));

    // The type compares without regard to case.
    EXPECT_TRUE(TaskManager::AsXmlDataFile(
        MapData({{"k", "v"}}, "d", {{kTaskDataTypeProperty, "XML"}}), map, false));
    EXPECT_EQ(map.GetValue("k"), "v");

    zvtest::ClearLog();
    EXPECT_FALSE(TaskManager::AsXmlDataFile(MapData({{"k", "v"}}), map, true));
    EXPECT_FALSE(AnyLogContains("is not [xml]"));
    EXPECT_FALSE(TaskManager::AsXmlDataFile(MapData({{"k", "v"}}), map, false));
    EXPECT_TRUE(AnyLogContains("failed, data type [] is not [xml]"));

    // Content that is no property map fails also when quiet.
    auto broken = std::make_shared<CMemoryData>("broken");
    broken->GetBuffer() = {'<', 'x'};
    broken->GetProperties().Set(kTaskDataTypeProperty, "xml");
    zvtest::ClearLog();
    EXPECT_FALSE(TaskManager::AsXmlDataFile(broken, map, true));
    EXPECT_TRUE(AnyLogContains("failed to parse data"));

    // A failed session is never read.
    EXPECT_FALSE(TaskManager::AsXmlResult(
        Received(MapData({{"k", "v"}}, "d", {{kTaskDataTypeProperty, "xml"}}), 5), map, true));
    EXPECT_TRUE(AnyLogContains("result error [5], message ["));
}

TEST_F(TaskResultsTest, ErrorDataIsMarkedByThePresenceOfItsKey) {
    EXPECT_FALSE(TaskManager::IsTaskDataError(nullptr));
    EXPECT_FALSE(TaskManager::IsTaskDataError(MapData({})));
    EXPECT_TRUE(TaskManager::IsTaskDataError(MapData({}, "d", {{kTaskDataErrorProperty, "0"}})));
    const auto error = MapData({}, "d", {{kTaskDataErrorProperty, "1"}});
    EXPECT_TRUE(TaskManager::IsTaskResultError(Received(error)));
    EXPECT_FALSE(TaskManager::IsTaskResultError(Received(error, 3)));
}

TEST_F(TaskResultsTest, ErrorCodeTextIsReadAsUnsigned64BitNumber) {
    struct Case {
        const char* text;
        DWORD code;
    } const cases[] = {
        {"12", 12},
        {"+12", 12},
        {"-1", 18446744073709551615UL},
        {"18446744073709551615", 18446744073709551615UL},
        {"18446744073709551616", 9},
        {"12 ", 9},
        {"", 9},
        {"0x10", 9},
        {"0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TaskManager::GetTaskErrorCode({{kTaskErrorCodeKey, c.text}}), c.code);
    }
    EXPECT_EQ(TaskManager::GetTaskErrorCode({{"other", "5"}}), 0u);
}

TEST_F(TaskResultsTest, ResultsAreJudgedByTheirSessionAndTheirErrorCode) {
    struct Case {
        const char* name;
        SessionResult_t result;
        bool passes;
    } const cases[] = {
        {"plain data", Received(MapData({{"k", "v"}})), true},
        {"failed session", Received(MapData({{"k", "v"}}), 4), false},
        {"no entry", SessionResult_t(nullptr, kSessionReceived, 0, ""), false},
        {"error code 0", ErrorResult(TaskManager::BuildXmlError("c", "m", 0)), true},
        {"error code 1", ErrorResult(TaskManager::BuildXmlError("c", "m", 1)), false},
        {"code not a number", ErrorResult({{kTaskErrorCodeKey, "x"}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPropertyMap map{{"caller", "kept"}};
        EXPECT_EQ(TaskManager::ProcessResultImpl(c.result, map), c.passes);
        EXPECT_EQ(TaskManager::ProcessResults({c.result}), c.passes);
    }
    // The caller's map takes the error only when the result fails by it.
    CPropertyMap map{{"caller", "kept"}};
    EXPECT_FALSE(TaskManager::ProcessResultImpl(
        ErrorResult(TaskManager::BuildXmlError("ctx", "bad", 7)), map));
    EXPECT_FALSE(map.Has("caller"));
    EXPECT_EQ(map.GetValue(kTaskErrorCodeKey), "7");
    EXPECT_EQ(map.GetValue(kTaskErrorKey), "bad");
}

TEST_F(TaskResultsTest, UnreadableErrorDataIsAFailure) {
    auto corrupt = std::make_shared<CMemoryData>("error");
    corrupt->GetBuffer() = {'<', 's', 't', 'r', '_', 'm', 'a', 'p', '>', '<'};
    corrupt->GetProperties().Set(kTaskDataErrorProperty, "1");
    corrupt->GetProperties().Set(kTaskDataTypeProperty, "xml");
    CPropertyMap map{{"caller", "replaced"}};
    zvtest::ClearLog();
    EXPECT_FALSE(TaskManager::ProcessResultImpl(Received(corrupt), map));
    EXPECT_FALSE(map.Has("caller"));
    EXPECT_EQ(map.GetValue(kTaskErrorKey), "error data could not be read");
    EXPECT_EQ(map.GetValue(kTaskErrorCodeKey), "22");
    EXPECT_EQ(map.GetValue(kTaskErrorContextKey), "TaskManager::ProcessResultImpl");
    const auto closing = zvtest::LinesContaining("returns [0], Sent Result Data: ");
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].level, ywCore::logger::warning);
    EXPECT_FALSE(TaskManager::ProcessResults({Received(corrupt)}));
}

TEST_F(TaskResultsTest, ErrorMapsInLogLinesHaveTheirSecretsCensored) {
    CPropertyMap error = TaskManager::BuildXmlError("ctx", "bad", 3);
    error.Set("userPassword", "hunter2");
    error.Set("api_secret", "s3cret");
    CPropertyMap map;
    zvtest::ClearLog();
    EXPECT_FALSE(TaskManager::ProcessResultImpl(ErrorResult(error), map));
    const auto lines = zvtest::LinesContaining("error: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::warning);
    EXPECT_FALSE(AnyLogContains("hunter2"));
    EXPECT_FALSE(AnyLogContains("s3cret"));
    EXPECT_TRUE(AnyLogContains("key=[userPassword], value=[*censored*]"));
    EXPECT_TRUE(AnyLogContains("key=[taskError_tm_], value=[bad]"));
}

TEST_F(TaskResultsTest, ListsPassOnlyWhenEveryResultPasses) {
    EXPECT_TRUE(TaskManager::ProcessResults({}));
    const SessionResults_t mixed{Received(MapData({{"k", "v"}})),
                                 ErrorResult(TaskManager::BuildXmlError("c", "m", 2)),
                                 Received(MapData({{"k", "v"}}))};
    zvtest::ClearLog();
    EXPECT_FALSE(TaskManager::ProcessResults(mixed));
    // Every result was judged, the failure did not stop the loop.
    EXPECT_EQ(zvtest::LinesContaining("], Sent Result Data: ").size(), 3u);
}

TEST_F(TaskResultsTest, ResultsAreReadAsPropertyMapsAndJudgedByTheirCode) {
    CPropertyMap map;
    EXPECT_FALSE(TaskManager::ProcessResultAsPropertyMapImpl(Received(MapData({}), 9), map));
    EXPECT_TRUE(AnyLogContains("Invalid stream, error code [9], returns [0]"));
    EXPECT_FALSE(TaskManager::ProcessResultAsPropertyMapImpl(Received(MapData({}, "plain")), map));
    EXPECT_TRUE(AnyLogContains("not a valid XML file [plain], returns [0]"));

    const auto answer = MapData({{"k", "v"}}, "answer", {{kTaskDataTypeProperty, "xml"}});
    EXPECT_TRUE(TaskManager::ProcessResultAsPropertyMapImpl(Received(answer), map));
    EXPECT_EQ(map.GetValue("k"), "v");
    EXPECT_TRUE(AnyLogContains("received XML file [answer], error code [0], returns [1]"));

    // Error data with a code fails; the map keeps what was read.
    CPropertyMap error;
    EXPECT_FALSE(TaskManager::ProcessResultAsPropertyMapImpl(
        ErrorResult(TaskManager::BuildXmlError("c", "m", 4)), error));
    EXPECT_EQ(error.GetValue(kTaskErrorKey), "m");
}

}  // namespace
