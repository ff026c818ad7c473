// Any bytes as JSON string text: escapes as the JSON writer's, each
// sequence that is not UTF-8 replaced by U+FFFD, whether the bytes come at
// once or one by one.
#include <gtest/gtest.h>

#include <string>

#include "Agent.Discovery.Plugin/JsonTextEscaper.h"
#include "core/text/JsonMembers.h"
#include "core/text/rjson.h"

namespace {

using Appender = std::function<void(const char*, std::size_t)>;

std::string Escaped(const std::string& bytes, bool bytewise) {
    std::string out;
    zvDiscovery::JsonTextEscaper<Appender> escaper(
        [&out](const char* data, std::size_t size) { out.append(data, size); });
    if (bytewise) {
        for (const char c : bytes) escaper.Add(&c, 1);
    } else {
        escaper.Add(bytes.data(), bytes.size());
    }
    escaper.Finish();
    return out;
}

const std::string kFffd = "\xEF\xBF\xBD";

TEST(JsonTextEscaper, InvalidSequencesBecomeOneReplacementEachAndTheRestIsKept) {
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } rows[] = {
        {"bytes no character starts with",
         "A\xFF\xFE"
         "B",
         "A" + kFffd + kFffd + "B"},
        {"controls, quote, backslash", std::string("\x01\"\\\b\f\n\r\t\x1F\x7F\0", 11),
         "\\u0001\\\"\\\\\\b\\f\\n\\r\\t\\u001F\x7F\\u0000"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"cut short before a letter",
         "\xE2\x82"
         "A",
         kFffd + "A"},
        {"cut short at the end", "A\xF0\x9F\x98", "A" + kFffd},
        {"lone continuation", "\x80", kFffd},
        {"overlong", "\xC0\xAF", kFffd + kFffd},
        {"overlong three", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"start breaking a start", "\xC3\xC3\xA9", kFffd + "\xC3\xA9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.text, Escaped(row.bytes, false));
        EXPECT_EQ(row.text, Escaped(row.bytes, true));
    }
}

// Valid text comes out as the JSON writer writes it.
TEST(JsonTextEscaper, ValidTextIsWrittenAsTheJsonWriterWritesIt) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::string written = ywCore::JsonToString(zv::rjson::object().add("k", all));
    EXPECT_EQ("{\"k\":\"" + Escaped(all, false) + "\"}", written);
}

}  // namespace
