// The bodies of the database key's exchange with the agent, the reading of
// the agent's answer and the check of the key it returns.
#include <gtest/gtest.h>

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/security/securestring.h"
#include "core/text/codecs.h"
#include "core/text/rjson.h"
#include "jobengine/agent/PluginData.h"

namespace {

// The Base64 text of `count` bytes of the value `fill`.
std::string PluginKeyText(std::size_t count, unsigned char fill) {
    return ywCore::Base64Encode(std::vector<unsigned char>(count, fill), false);
}

TEST(AgentPluginData, BodiesAreCompactAndExact) {
    const JobEngine::GetPluginData get;
    EXPECT_EQ(get.to_json_string(), "{\"PluginDataSec\":[\"EbtCoqxjr_8d1521g89k7m\"]}");
    EXPECT_TRUE(get.to_json().is_object());

    const std::string key = PluginKeyText(48, 0x5a);
    ASSERT_EQ(key.size(), 64u);
    const JobEngine::SetPluginData set(key);
    EXPECT_EQ(set.to_json_string(),
              "{\"PluginDataSec\":{\"EbtCoqxjr_8d1521g89k7m\":\"" + key + "\"}}");
    EXPECT_TRUE(set.to_json().is_object());
    EXPECT_EQ(set.GetData(), key);
}

TEST(AgentPluginData, AnswersAreReadIntoTheKeyText) {
    enum class Fails { No, Basic, InvalidArgument };
    const struct {
        const char* name;
        const char* answer;
        Fails fails;
        const char* expected;  // the key text, or the error's text
    } cases[] = {
        // The agent's answer always holds both sections.
        {"AgentAnswerWithTheKey",
         R"({"PluginData":{},"PluginDataSec":{"EbtCoqxjr_8d1521g89k7m":"QUJD"}})", Fails::No,
         "QUJD"},
        {"AgentAnswerWithoutTheKey", R"({"PluginData":{},"PluginDataSec":{}})", Fails::No, ""},
        {"OtherMembersAreIgnored",
         R"({"PluginData":{"a":"b"},"x":5,"PluginDataSec":{"EbtCoqxjr_8d1521g89k7m":"QUJD"}})",
         Fails::No, "QUJD"},
        {"NullSection", R"({"PluginDataSec":null})", Fails::No, ""},
        {"OtherEntriesOnly", R"({"PluginDataSec":{"another":"QUJD"}})", Fails::No, ""},
        {"EntryNameInAnotherCase", R"({"PluginDataSec":{"ebtcoqxjr_8d1521g89k7m":"QUJD"}})",
         Fails::No, ""},
        {"RepeatedEntryKeepsTheLast",
         R"({"PluginDataSec":{"EbtCoqxjr_8d1521g89k7m":"QUJD","EbtCoqxjr_8d1521g89k7m":"REVG"}})",
         Fails::No, "REVG"},
        {"NullEntry", R"({"PluginDataSec":{"EbtCoqxjr_8d1521g89k7m":null}})", Fails::No, ""},
        // The agent's error answers carry only the code and text.
        {"AgentErrorAnswer",
         R"({"errorCode":-1,"errorMessage":"Failed to load Agent config file"})", Fails::Basic,
         "Key not found"},
        {"AgentSetAnswer", R"({"errorCode":0,"errorMessage":""})", Fails::Basic, "Key not found"},
        {"ArrayAnswer", R"([{"PluginDataSec":{}}])", Fails::Basic, "Not an object"},
        {"SectionIsAnArray", R"({"PluginDataSec":["EbtCoqxjr_8d1521g89k7m"]})",
         Fails::InvalidArgument, "JSON value is not an object."},
        {"EntryIsANumber", R"({"PluginDataSec":{"EbtCoqxjr_8d1521g89k7m":5}})",
         Fails::InvalidArgument, "JSON value is not a string.  Cannot convert it to a string."},
        {"AnotherEntryIsAnObject", R"({"PluginDataSec":{"EbtCoqxjr_8d1521g89k7m":"QUJD","x":{}}})",
         Fails::InvalidArgument, "JSON value is not a string.  Cannot convert it to a string."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zv::rjson answer = zv::rjson::parse(c.answer);
        switch (c.fails) {
            case Fails::No:
                EXPECT_EQ(JobEngine::PluginData(answer).GetData(), c.expected);
                break;
            case Fails::Basic:
                try {
                    JobEngine::PluginData data(answer);
                    ADD_FAILURE() << "no exception";
                } catch (const zv::basic_exception<std::string>& e) {
                    EXPECT_STREQ(e.what(), c.expected);
                }
                break;
            case Fails::InvalidArgument:
                try {
                    JobEngine::PluginData data(answer);
                    ADD_FAILURE() << "no exception";
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), c.expected);
                }
                break;
        }
    }
}

// A received key text in an answer.
JobEngine::PluginData ReceivedKeyAnswer(const std::string& keyText) {
    zv::rjson answer = zv::rjson::object();
    zv::rjson section = zv::rjson::object();
    section.add(JobEngine::kDbKeyEntryName, keyText);
    answer.add("PluginDataSec", section);
    return JobEngine::PluginData(answer);
}

TEST(AgentPluginData, KeyCheckWantsFortyEightBytesAndTheHeldKey) {
    const std::string key = PluginKeyText(48, 0x11);
    const std::string other = PluginKeyText(48, 0x22);
    enum class Held { None, Empty, Same, Other };
    const struct {
        const char* name;
        std::string received;
        Held held;
        bool valid;
    } cases[] = {
        {"FortySevenBytes", PluginKeyText(47, 0x11), Held::None, false},
        {"FortyNineBytes", PluginKeyText(49, 0x11), Held::None, false},
        {"FortySevenBytesWithAnEmptyHeldKey", PluginKeyText(47, 0x11), Held::Empty, false},
        {"FortyEightBytesNoHeldKey", key, Held::None, true},
        {"FortyEightBytesEmptyHeldKey", key, Held::Empty, true},
        {"FortyEightBytesSameHeldKey", key, Held::Same, true},
        {"FortyEightBytesOtherHeldKey", key, Held::Other, false},
        // Decodes to the same bytes, but is not the same text.
        {"SameKeyWithALineBreak", key.substr(0, 32) + "\n" + key.substr(32), Held::Same, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JobEngine::PluginData data = ReceivedKeyAnswer(c.received);
        ywCore::securestring held;
        if (c.held == Held::Same) held = ywCore::securestring(key.c_str());
        if (c.held == Held::Other) held = ywCore::securestring(other.c_str());
        EXPECT_EQ(data.IsValidKey(c.held == Held::None ? nullptr : &held), c.valid);
        // The received text itself is left as it was.
        EXPECT_EQ(data.GetData(), c.received);
    }
}

// Once deciphered for the comparison, the held key's clear text is wiped
// whether the received key is taken or refused; the key itself stays held.
TEST(AgentPluginData, KeyCheckWipesTheHeldClearTextWhateverItsOutcome) {
    const std::string key = PluginKeyText(48, 0x33);
    const struct {
        const char* name;
        std::string received;
        bool valid;
    } cases[] = {
        {"Accepted", key, true},
        {"RefusedOtherKey", PluginKeyText(48, 0x44), false},
        {"RefusedSameBytesOtherText", key.substr(0, 32) + "\n" + key.substr(32), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ywCore::securestring held(key.c_str());
        held.decrypt();
        ASSERT_EQ(held.str(), key);
        EXPECT_EQ(ReceivedKeyAnswer(c.received).IsValidKey(&held), c.valid);
        EXPECT_EQ(held.str(), "");
        EXPECT_EQ(held.decrypted().str(), key);
    }
}

TEST(AgentPluginData, KeyTextOutsideTheAlphabetFailsWithTheDecodersError) {
    ywCore::securestring held;
    EXPECT_THROW(ReceivedKeyAnswer(std::string(63, 'A') + "*").IsValidKey(&held),
                 boost::archive::iterators::dataflow_exception);
}

}  // namespace
