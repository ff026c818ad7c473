// The JSON a plug-in builds from property maps for its own messages, and
// how it reads the agent's "SetLogLevel" message and its level names.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Agent.Plugin.Client/Agent2PluginTaskHandler.h"
#include "Agent.Plugin.Client/SetLogLevelMessage.h"
#include "core/logging/logger.h"
#include "core/text/rjson.h"

namespace {

using ZorvikAgentPluginClient::SetLogLevelMessage;
using ZorvikAgentPluginClientImpl::PropertyMapToJson;

ywAsyncRpcCommon::CPropertyMap Map(
    std::initializer_list<std::pair<const char*, const char*>> entries) {
    ywAsyncRpcCommon::CPropertyMap map;
    for (const auto& entry : entries) map.Set(entry.first, entry.second);
    return map;
}

TEST(PropertyMapToJson, EveryValueIsAStringInTheMapsOrder) {
    EXPECT_EQ("{}", PropertyMapToJson(ywAsyncRpcCommon::CPropertyMap()));
    EXPECT_EQ("{}", PropertyMapToJson(ywAsyncRpcCommon::CPropertyMap(), true));
    const auto map = Map({{"timeout", "2000"},
                          {"_agent_deviceID", "null"},
                          {"Beta", "true"},
                          {"alpha", "say \"hi\"\\\n"}});
    EXPECT_EQ(
        "{\"_agent_deviceID\":\"null\",\"alpha\":\"say \\\"hi\\\"\\\\\\n\",\"Beta\":\"true\","
        "\"timeout\":\"2000\"}",
        PropertyMapToJson(map));
    // What it writes reads back as the same texts.
    const auto back = zv::rjson::parse(PropertyMapToJson(map)).to_map();
    EXPECT_EQ("say \"hi\"\\\n", back.at("alpha"));
}

TEST(PropertyMapToJson, UnquoteLeavesOnlyLiteralsAndPlainNumbersBare) {
    const struct {
        const char* value;
        const char* written;
    } rows[] = {
        {"null", "null"},     {"true", "true"},         {"false", "false"}, {"2000", "2000"},
        {"0", "0"},           {"12.50", "12.50"},       {"0.5", "0.5"},     {"True", "\"True\""},
        {"NULL", "\"NULL\""}, {"-1", "\"-1\""},         {"1e3", "\"1e3\""}, {"1.", "\"1.\""},
        {".5", "\".5\""},     {"1.2.3", "\"1.2.3\""},   {"", "\"\""},       {" 7", "\" 7\""},
        {"007", "\"007\""},   {"a\"12", "\"a\\\"12\""},
    };
    for (const auto& row : rows) {
        const std::string json = PropertyMapToJson(Map({{"12", row.value}}), true);
        // The key stays a string whatever it holds.
        EXPECT_EQ(std::string("{\"12\":") + row.written + "}", json) << row.value;
        EXPECT_NO_THROW(zv::rjson::parse(json)) << json;
    }
}

ywAsyncRpcCommon::AgentMessage_t LogLevelMessage(const std::string& type, const std::string& data) {
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageType(type);
    message.SetMessageData(data);
    return message;
}

TEST(SetLogLevelMessage, ReadsTheLevelOrNamesTheFault) {
    const struct {
        const char* type;
        const char* data;
        const char* error;  // null: read
        const char* name;
        SetLogLevelMessage::Level_t level;
    } rows[] = {
        {"setloglevel", "{\"logLevel\":\"DEBUG\",\"other\":1}", nullptr, "DEBUG",
         SetLogLevelMessage::DEBUG},
        {"SetLogLevel", "{\"logLevel\":null}", nullptr, "", SetLogLevelMessage::INFO},
        {"SetLogLevel", "{\"logLevel\":\"noisy\"}", nullptr, "noisy", SetLogLevelMessage::INFO},
        {"SetLogLevelX", "{\"logLevel\":\"DEBUG\"}", "Invalid message type.", "", {}},
        {"SetLogLevel",
         "{\"logLevel\":2}",
         "JSON value is not a string.  Cannot convert it to a string.",
         "",
         {}},
        {"SetLogLevel", "{\"loglevel\":\"DEBUG\"}", "Key not found", "", {}},
        {"SetLogLevel", "[\"DEBUG\"]", "Not an object", "", {}},
        {"SetLogLevel", "", "The document is empty.", "", {}},
        {"SetLogLevel",
         "{\"logLevel\":\"INFO\"} x",
         "The document root must not be followed by other values.",
         "",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.type) + " " + row.data);
        const auto message = LogLevelMessage(row.type, row.data);
        if (row.error == nullptr) {
            const SetLogLevelMessage read(message);
            EXPECT_EQ(row.name, read.GetLevelName());
            EXPECT_EQ(row.level, read.GetLevel());
            continue;
        }
        try {
            SetLogLevelMessage read(message);
            ADD_FAILURE() << "read";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(row.error, e.what());
        }
    }
    EXPECT_EQ("SetLogLevel", SetLogLevelMessage::GetMessageType());
}

TEST(SetLogLevelMessage, ParseLevelTakesWholeNamesOnly) {
    const struct {
        const char* name;
        int level;
    } rows[] = {{"fatal", 0}, {"Error", 1},   {"warn", 2}, {"WARNING", 3}, {"info", 3},
                {"debug", 4}, {"VERBOSE", 5}, {"off", 6},  {"", 3},        {"ALL", 3}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.level, SetLogLevelMessage::ParseLevel(row.name)) << row.name;
    }
}

TEST(ApplyLogLevel, SetsTheLoggerOrLeavesItForAnUnknownName) {
    auto* logger = ywCore::logger::instance();
    bool enabled = false;
    std::uint64_t expected = 0x10;
    ASSERT_TRUE(ywCore::ParseLog4NetLevelName("DEBUG", enabled, expected));
    logger->set_log_levels(0x10);
    logger->set_enabled(false);
    EXPECT_TRUE(ZorvikAgentPluginClient::ApplyLogLevel("debug"));
    EXPECT_EQ(expected, logger->get_log_levels());
    EXPECT_EQ(enabled, logger->is_enabled());
    EXPECT_FALSE(ZorvikAgentPluginClient::ApplyLogLevel("NOISY"));
    EXPECT_EQ(expected, logger->get_log_levels());
    EXPECT_EQ(enabled, logger->is_enabled());
    ywCore::logger::destroy();
}

}  // namespace
