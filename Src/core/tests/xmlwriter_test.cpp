// Maps are written straight into their XML text; the bytes must stay those
// of the property tree's writer, which peers read, for every map.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/settings/XmlParameters.h"
#include "log_capture.h"

namespace {

using ywCore::XmlSectionMap_t;
using ywCore::XmlTree_t;

// The document as the tree and its writer make it.
template <class Map>
std::string TreeText(const Map& map, const std::string& root) {
    XmlTree_t tree;
    for (const auto& entry : map) ywCore::xml::PutMapEntry(tree, root, entry.first, entry.second);
    return ywCore::xml::Write(tree);
}

class XmlWriter : public zvtest::FreshLogCaptureTest {};

TEST_F(XmlWriter, MapTextIsTheTreeWritersTextForEveryKindOfEntry) {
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
    };
    for (const auto& map : maps) {
        const std::string expected = TreeText(map, "str_map");
        EXPECT_EQ(ywCore::MapToXmlText(map, "str_map"), expected) << expected;
    }
}

TEST_F(XmlWriter, MapsTheTreeWouldMergeOrNestAreWrittenAsTheTreeWritesThem) {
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

TEST_F(XmlWriter, RefusedKeysAreLoggedAsTheTreePathLogsThem) {
    const XmlSectionMap_t map = {{"bad key", "x"}, {"ok", "1"}};
    ywCore::MapToXmlText(map, "str_map");
    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::error);
    EXPECT_EQ(lines[0].text, "key [bad key] is not a valid element name, skipped");
}

}  // namespace
