#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/requests/AmsApplicabilityRequest.h"
#include "Agent.PluginManager.lib/requests/AmsDetectionRequest.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "Agent.PluginManager.lib/tests/error_outcome.h"
#include "Agent.PluginManager.lib/tests/requests_fixture.h"
#include "core/errors/BasicException.h"
#include "core/errors/exceptions.h"

namespace {

using namespace ywPluginManager;
using ywPluginManagerTest::RequestFolders;

enum class ParsedAs { applicability, detection };

// The keys of the request packages after parsing, or the error's class, code
// and text.
std::string ParseOutcome(RequestFolders& folders, ParsedAs kind, const std::string& text,
                         std::size_t limit = kMaxRequestPackages) {
    const MessageParser parser(limit);
    return ywPluginManagerTest::OutcomeOf([&] {
        std::string keys;
        const auto keysOf = [&](const AmsApplicabilityRequest& request) {
            for (const auto& entry : request.requestPackages) {
                keys += entry.first + "=" + entry.second->displayName + ";";
            }
        };
        if (kind == ParsedAs::applicability) {
            AmsApplicabilityRequest request(folders.transaction(text));
            parser.parse(request);
            keysOf(request);
        } else {
            AmsDetectionRequest request(folders.transaction(text));
            parser.parse(request);
            keysOf(request);
        }
        return keys;
    });
}

TEST(RequestParsing, ShapesKeysAndErrorsOfTheApplicabilityAndDetectionRequests) {
    RequestFolders folders;
    const auto A = ParsedAs::applicability;
    const auto D = ParsedAs::detection;
    const struct {
        ParsedAs kind;
        const char* text;
        const char* expected;
    } cases[] = {
        {D, "[]", "ywException 22: Invalid request format, expected Json object: []"},
        {D, "{}", "ywException 22: Invalid request format, expected Json array of objects: {}"},
        {A, R"({"plugins":[]})",
         R"(ywException 22: Invalid request format, expected Json array of objects: {"plugins":[]})"},
        {D, R"({"plugins":{"id":"a"}})",
         R"(ywException 22: Invalid request format, expected Json array of objects: {"plugins":{"id":"a"}})"},
        {D, "", "basic_exception: The document is empty."},
        {D, R"({"plugins":[]} [])",
         "basic_exception: The document root must not be followed by other values."},
        {D, R"({"plugins":[{"id":"a"},7]})", "basic_exception: Not an object"},
        {D, R"({"plugins":[{"name":"no id"}]})", "basic_exception: Key not found"},
        {D, R"({"plugins":[{"id":"a","displayName":3}]})",
         "invalid_argument: JSON value is not a string.  Cannot convert it to a string."},
        {D, R"({"plugins":[]})", ""},
        // Read in place: escapes decode as the strings are read.
        {D, R"({"plugins":[{"id":"a\u0041\n","displayName":"\"q\u00e9\\"}]})",
         "aA\n=\"q\xC3\xA9\\;"},
        // Packages are keyed by "id" in detection, by "uniqueId" in
        // applicability; a second equal key is dropped.
        {D,
         R"({"plugins":[{"id":"b","displayName":"first b"},{"id":"a"},)"
         R"({"id":"b","displayName":"second b"}],"other":1})",
         "a=;b=first b;"},
        {A,
         R"({"rules":[{"id":"p1","uniqueId":"u2","displayName":"one"},)"
         R"({"id":"p2","uniqueId":"u1","displayName":"two"},)"
         R"({"id":"p3","uniqueId":"u2","displayName":"three"}]})",
         "u1=two;u2=one;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseOutcome(folders, c.kind, c.text), c.expected) << c.text;
    }
}

// An error quotes at most kMaxQuotedRequestBytes of the request, cut
// before a UTF-8 sequence that would not fit: a large malformed request is
// not copied whole into the error text, its log line and the reply.
TEST(RequestParsing, AnErrorQuotesALargeRequestOnlyUpToTheLimit) {
    const struct {
        std::string text;
        std::size_t limit;
        std::string quoted;
    } cases[] = {
        {"abcdef", 6, "abcdef"},          {"abcdef", 3, "abc..."},
        {"ab\xC3\xA9z", 3, "ab..."},      {"ab\xC3\xA9z", 4, "ab\xC3\xA9..."},
        {"a\xF0\x9F\x98\x80", 4, "a..."}, {"", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuotedRequest(c.text, c.limit), c.quoted) << c.text << " " << c.limit;
    }

    RequestFolders folders;
    const std::string head = "[\"";
    const std::string large = head + std::string(kMaxQuotedRequestBytes, 'x') + "\"]";
    EXPECT_EQ(ParseOutcome(folders, ParsedAs::detection, large),
              "ywException 22: Invalid request format, expected Json object: " +
                  large.substr(0, kMaxQuotedRequestBytes) + "...");
    const std::string array = R"({"plugins":")" + std::string(kMaxQuotedRequestBytes, 'y') + "\"}";
    EXPECT_EQ(ParseOutcome(folders, ParsedAs::detection, array),
              "ywException 22: Invalid request format, expected Json array of objects: " +
                  array.substr(0, kMaxQuotedRequestBytes) + "...");
}

TEST(RequestParsing, AnArrayLongerThanTheLimitIsRefusedBeforeAnyElementIsRead) {
    RequestFolders folders;
    // The first element would fail to read: the count is checked first.
    EXPECT_EQ(
        ParseOutcome(folders, ParsedAs::detection, R"({"plugins":[1,{"id":"b"},{"id":"c"}]})", 2),
        "ywException 27: Invalid request format, [3] packages exceed the limit of [2]");
    EXPECT_EQ(ParseOutcome(folders, ParsedAs::applicability,
                           R"({"rules":[{"id":"a","uniqueId":"1"},{"id":"b","uniqueId":"2"}]})", 2),
              "1=;2=;");
}

TEST(RequestParsing, AnEmptyPackageArrayGivesAnEmptyReply) {
    RequestFolders folders;
    EXPECT_EQ(folders.run<AmsDetectionRequest>(R"({"plugins":[]})"), "[]");
    EXPECT_EQ(folders.run<AmsApplicabilityRequest>(R"({"rules":[]})"), "[]");
}

}  // namespace
