// Maps are written straight into their XML text and read straight from it;
// the bytes must stay those of the property tree's writer, which peers read,
// and what is read what the tree path reads, for every map and document.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/settings/XmlParameters.h"
#include "log_capture.h"

namespace {

using ywCore::XmlSectionMap_t;
using ywCore::XmlTree_t;

// The document as the tree and its writer make it: no document for a tree
// left empty.
template <class Map>
std::string TreeText(const Map& map, const std::string& root) {
    XmlTree_t tree;
    for (const auto& entry : map) ywCore::xml::PutMapEntry(tree, root, entry.first, entry.second);
    return tree.empty() ? std::string() : ywCore::xml::Write(tree);
}

// What a conversion gives: the text, or the code and text of its failure.
template <class Convert>
std::string Outcome(Convert convert) {
    try {
        return convert();
    } catch (const w32_exception& e) {
        return "failed " + std::to_string(e.GetErrorCode()) + ": " + e.what();
    }
}

class MapXmlText : public zvtest::FreshLogCaptureTest {};

TEST_F(MapXmlText, MapTextIsTheTreeWritersTextForEveryKindOfEntry) {
    const std::vector<XmlSectionMap_t> maps = {
        {},
        {{"a", ""}},
        {{"spaces", "   "}, {"one", " "}, {"padded", " x "}},
        {{"markup", "<a href=\"x\">&amp;</a> 'q'"}, {"gt", ">"}},
        {{"controls", std::string("a\tb\nc\r\x01\x1b", 9)}, {"utf8", "\xc3\xa9\xe2\x82\xac"}},
        {{"Key", "1"}, {"key2", "2"}, {"_x", "3"}, {"\xc3\xa9t\xc3\xa9", "4"}, {"a-1", "5"}},
        {{"bad key", "x"}, {"ok", "1"}, {"x.y", "dotted"}, {"9lives", "digit"}},
        {{"a b", "every key refused"}, {"", "empty"}},
        {{"long", std::string(70000, 'v') + "&"}},
        // A NUL fails the map, naming the first key that holds one.
        {{"a", std::string("x\0y", 3)}, {"b", "ok"}, {"c", std::string(1, '\0')}},
        {{"bad key", std::string(1, '\0')}, {"ok", "1"}},
    };
    for (const auto& map : maps) {
        const std::string expected = Outcome([&] { return TreeText(map, "str_map"); });
        EXPECT_EQ(Outcome([&] { return ywCore::MapToXmlText(map, "str_map"); }), expected)
            << expected;
    }
}

TEST_F(MapXmlText, MapsTheTreeWouldMergeOrNestAreWrittenAsTheTreeWritesThem) {
    // Keys equal but for case in a case-sensitive map become one element;
    // keys out of the case-insensitive order keep the map's order; a dotted
    // root nests.
    const std::map<std::string, std::string> caseDuplicates = {{"A", "1"}, {"a", "2"}, {"b", ""}};
    EXPECT_EQ(ywCore::MapToXmlText(caseDuplicates, "str_map"), TreeText(caseDuplicates, "str_map"));
    const std::map<std::string, std::string> upperFirst = {{"B", "1"}, {"a", "2"}};
    EXPECT_EQ(ywCore::MapToXmlText(upperFirst, "str_map"), TreeText(upperFirst, "str_map"));
    const XmlSectionMap_t plain = {{"k", "v"}};
    EXPECT_EQ(ywCore::MapToXmlText(plain, "outer.inner"), TreeText(plain, "outer.inner"));
    EXPECT_EQ(ywCore::MapToXmlText(plain, "outer.inner"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<outer>\n\t<inner>\n\t\t<k>v</k>\n"
              "\t</inner>\n</outer>\n");
}

// The bound holds the document as it is written, escapes included, on
// either path: at its exact length it passes, one byte less is refused.
TEST_F(MapXmlText, ADocumentPastItsBoundIsRefusedWhereverItIsWritten) {
    const std::vector<std::map<std::string, std::string>> maps = {
        {{"plain", std::string(100, 'a')}, {"quotes", std::string(100, '"')}},
        {{"spaces", "    "}, {"empty", ""}, {"markup", "<&>'"}},
        // Keys the tree merges: written by the tree writer.
        {{"Key", "1"}, {"key", std::string(50, '&')}},
    };
    for (const auto& map : maps) {
        const std::string text = TreeText(map, "str_map");
        SCOPED_TRACE(text);
        EXPECT_EQ(ywCore::MapToXmlText(map, "str_map", text.size()), text);
        EXPECT_EQ(Outcome([&] { return ywCore::MapToXmlText(map, "str_map", text.size() - 1); }),
                  "failed 27: the XML text exceeds the limit of [" +
                      std::to_string(text.size() - 1) + "] bytes");
    }
}

TEST_F(MapXmlText, RefusedKeysAreLoggedAsTheTreePathLogsThem) {
    const XmlSectionMap_t map = {{"bad key", "x"}, {"ok", "1"}};
    ywCore::MapToXmlText(map, "str_map");
    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::error);
    EXPECT_EQ(lines[0].text, "key [bad key] is not a valid element name, skipped");
}

// The map as the tree path reads it: the whole document as a tree, then the
// leaves below the root element.
template <class Map>
bool TreeTextToMap(const std::string& text, Map& map, const std::string& root, int flags) {
    try {
        const XmlTree_t tree = ywCore::xml::Parse(text, flags);
        Map result;
        for (const auto& child : tree.get_child(ywCore::xml::Path(root))) {
            if (!ywCore::xml::IsElementName(child.first) || !child.second.empty()) continue;
            result[child.first] = child.second.data();
        }
        map.swap(result);
        return true;
    } catch (...) {
        return false;
    }
}

TEST_F(MapXmlText, ReadingTakesWhatTheTreeTakesFromEveryKindOfDocument) {
    const XmlSectionMap_t written = {{"a", "1"}, {"Key", "<&>\"'"}, {"spaces", "   "}, {"e", ""}};
    const std::vector<std::string> texts = {
        ywCore::MapToXmlText(written, "str_map"),
        // A name met twice keeps its first spelling and its last text;
        // elements with children, attributes or comments are no entries.
        "<str_map><a>1</a><A>2</A><b/><c x=\"1\">3</c><d><e/></d><f><!-- c -->t</f>"
        "<g>&lt;&#x41;<![CDATA[]]]]>x</g>\n\t<h> mixed <i/> </h></str_map>",
        "<?xml version=\"1.0\"?>\n<!-- c -->\n<STR_MAP n=\"1\">\n\t<k>v</k>\n</STR_MAP>\n",
        "<str_map/>",
        "<outer><str_map><k>v</k></str_map></outer>",
        // Long values with entities (which the reader hands over whole),
        // alone and after a text of the same element.
        ywCore::MapToXmlText(
            XmlSectionMap_t{{"big", std::string(100000, '"') + "&<x>"}, {"z", "1"}}, "str_map"),
        "<str_map><k>head<![CDATA[c]]>" + std::string(50000, ' ') + "&amp;" +
            std::string(50000, 'q') + "</k><n><m/>" + std::string(70000, 'w') +
            "&quot;</n></str_map>",
        // No str_map root, or no document this reader accepts.
        "<other><k>v</k></other>",
        "",
        "junk",
        "<str_map><k>v</k>",
        "<!DOCTYPE str_map><str_map><k>v</k></str_map>",
        std::string("<str_map><k>\0</k></str_map>", 27),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        for (const std::string root : {"str_map", "outer.str_map"}) {
            for (const int flags : {0, 1, 2, 4}) {
                XmlSectionMap_t expected = {{"old", "x"}};
                XmlSectionMap_t actual = expected;
                const bool expectedResult = TreeTextToMap(text, expected, root, flags);
                EXPECT_EQ(ywCore::XmlTextToMap(text, actual, root, flags), expectedResult);
                EXPECT_EQ(actual, expected);
            }
        }
    }
}

TEST_F(MapXmlText, AMissingRootIsReportedAsTheTreeReportsIt) {
    XmlSectionMap_t map = {{"old", "x"}};
    EXPECT_FALSE(ywCore::XmlTextToMap("<other/>", map, "str_map"));
    EXPECT_EQ(map.size(), 1u);
    bool reported = false;
    for (const auto& line : zvtest::CapturedLog()) {
        reported |= line.level == ywCore::logger::warning &&
                    line.text.find("No such node (str_map)") != std::string::npos;
    }
    EXPECT_TRUE(reported);
}

}  // namespace
