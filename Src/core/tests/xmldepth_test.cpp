// XML documents nest at most kMaxXmlDepth elements deep, read or written: the
// tree and the writer recurse once per level, and a document from a peer
// (a few kilobytes of gzip) could otherwise overflow the stack.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <string>

#include "core/base/Limits.h"
#include "core/errors/exceptions.h"
#include "core/settings/XmlParameters.h"
#include "fork_harness.h"
#include "log_capture.h"

namespace {

using ywCore::kMaxXmlDepth;
using ywCore::TXmlParameters;
using ywCore::XmlSectionMap_t;

// Far deeper than any stack holds.
constexpr std::size_t kHostileDepth = 200000;

std::string Nested(std::size_t depth) {
    std::string text = "<str_map>";
    for (std::size_t i = 1; i < depth; ++i) text += "<a>";
    text += "x";
    for (std::size_t i = 1; i < depth; ++i) text += "</a>";
    return text + "</str_map>";
}

std::string DottedKey(std::size_t parts) {
    std::string key = "k";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key;
}

// Runs the checks in a child, so that a stack overflow fails this test only.
void ExpectInChild(const std::function<std::string()>& checks) {
    const auto outcome = fork_harness::RunInChild(checks);
    EXPECT_TRUE(WIFEXITED(outcome.status)) << "child status " << outcome.status;
    EXPECT_EQ(outcome.report, "");
}

class XmlDepth : public zvtest::FreshLogCaptureTest {};

TEST_F(XmlDepth, DocumentsDeeperThanTheLimitAreRefusedUnparsed) {
    TXmlParameters doc;
    EXPECT_TRUE(doc.LoadFromText(Nested(kMaxXmlDepth)));
    EXPECT_FALSE(doc.LoadFromText(Nested(kMaxXmlDepth + 1)));
    EXPECT_TRUE(zvtest::AnyLogContains("XML nesting depth exceeds the limit of [" +
                                       std::to_string(kMaxXmlDepth) + "] levels"));

    // Comments, character data, instructions and empty elements add no level.
    std::string flat = "<?xml version=\"1.0\"?><r>";
    for (std::size_t i = 0; i <= kMaxXmlDepth; ++i) {
        flat += "<!-- <a> --><![CDATA[<a>]]><?pi <a>?><e k=\"<a>\"/><e/>";
    }
    EXPECT_TRUE(doc.LoadFromText(flat + "</r>"));

    ExpectInChild([] {
        TXmlParameters deep;
        XmlSectionMap_t map = {{"old", "x"}};
        const std::string text = Nested(kHostileDepth);
        if (deep.LoadFromText(text)) return "loaded";
        if (ywCore::XmlTextToMap(text, map, "str_map")) return "converted";
        if (map != XmlSectionMap_t{{"old", "x"}}) return "map changed";
        return "";
    });
}

TEST_F(XmlDepth, DepthHiddenBehindADocumentTypeIsRefused) {
    // A scan of the text would end the declaration at its first ">" and
    // take the elements for a comment; the reader never gets that far.
    const std::string nested = [] {
        std::string open, close;
        for (int i = 0; i < 1000; ++i) {
            open += "<a>";
            close += "</a>";
        }
        return open + "x" + close;
    }();
    struct Case {
        std::string text;
        unsigned long code;
    };
    const Case cases[] = {
        {"<!DOCTYPE x [ > <!-- ]><rpc>" + nested + "</rpc>", 22},
        {"<!DOCTYPE x [ > <!-- ]><str_map>" + nested + "</str_map>", 22},
        {"<rpc>" + nested + "</rpc>", 27},
    };
    for (const Case& c : cases) {
        try {
            ywCore::xml::Parse(c.text, 0);
            ADD_FAILURE() << "parsed: " << c.text.substr(0, 40);
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), c.code) << c.text.substr(0, 40);
        }
        TXmlParameters doc;
        EXPECT_FALSE(doc.LoadFromText(c.text));
        XmlSectionMap_t map = {{"old", "x"}};
        EXPECT_FALSE(ywCore::XmlTextToMap(c.text, map, "str_map"));
        EXPECT_EQ(map, (XmlSectionMap_t{{"old", "x"}}));
    }
}

TEST_F(XmlDepth, DottedKeysNeverNestAndADeepRootIsRefusedByTheWriter) {
    // A key with dots is skipped, however many it holds: it adds no level.
    std::map<std::string, std::string> map = {{"a", "1"}, {DottedKey(kMaxXmlDepth + 1), "v"}};
    XmlSectionMap_t back;
    EXPECT_TRUE(ywCore::XmlTextToMap(ywCore::MapToXmlText(map, "str_map"), back, "str_map"));
    EXPECT_EQ(back, (XmlSectionMap_t{{"a", "1"}}));

    // The root path itself still counts against the limit.
    try {
        ywCore::MapToXmlText(std::map<std::string, std::string>{{"a", "1"}},
                             DottedKey(kMaxXmlDepth));
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 27u);
        EXPECT_EQ(std::string(e.what()), "XML nesting depth exceeds the limit of [" +
                                             std::to_string(kMaxXmlDepth) + "] levels");
    }

    // A peer can send such a key as one flat element whose name holds dots;
    // writing it back skips it instead of nesting it.
    ExpectInChild([] {
        const std::string name = DottedKey(kHostileDepth);
        XmlSectionMap_t received;
        if (!ywCore::XmlTextToMap("<str_map><" + name + ">v</" + name + "><b>2</b></str_map>",
                                  received, "str_map")) {
            return "not received";
        }
        XmlSectionMap_t written;
        if (!ywCore::XmlTextToMap(ywCore::MapToXmlText(received, "str_map"), written, "str_map")) {
            return "not read back";
        }
        return written == XmlSectionMap_t{{"b", "2"}} ? "" : "dotted key written";
    });
}

}  // namespace
