// The XML form of a map of texts: which keys can be written as elements, what
// a skipped key costs the rest of the map, and what a failed read reports.
#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>
#include <string>

#include "core/settings/XmlParameters.h"
#include "log_capture.h"

namespace {

using ywCore::TXmlParameters;
using ywCore::XmlSectionMap_t;

class MapXmlKeys : public zvtest::FreshLogCaptureTest {};

TEST_F(MapXmlKeys, OnlyKeysThatAreOneElementNameAreWritable) {
    struct Case {
        std::string key;
        bool writable;
    };
    const Case cases[] = {
        {"a", true},
        {"Z9", true},
        {"_", true},
        {"_x-1", true},
        {"a-b-", true},
        {"\xc3\xa4x", true},
        {"x\xe2\x82\xac", true},
        {"", false},
        {"1x", false},
        {"-a", false},
        {".a", false},
        {"a.b", false},
        {"a b", false},
        {"<k>", false},
        {"a:b", false},
        {"a/b", false},
        {"a&b", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"\x7f", false},
        {"\"q\"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ywCore::xml::IsMapKeyElementName(c.key), c.writable) << "[" << c.key << "]";
    }
}

TEST_F(MapXmlKeys, BadKeysAreSkippedWithALineAndTheRestIsWritten) {
    const XmlSectionMap_t map = {{"a.b", "nested?"}, {"a b", "1"},   {"1x", "2"},  {"<k>", "3"},
                                 {"", "4"},          {"a", "x<y&z"}, {"B_2", " "}, {"c-d", ""}};
    const std::string text = TXmlParameters::ToXml(map, "str_map");
    EXPECT_EQ(text.find("nested?"), std::string::npos);  // "a.b" did not nest under "a"

    XmlSectionMap_t back = {{"old", "x"}};
    ASSERT_TRUE(TXmlParameters::FromXml(text, back, "str_map"));
    EXPECT_EQ(back, (XmlSectionMap_t{{"a", "x<y&z"}, {"B_2", " "}, {"c-d", ""}}));

    for (const char* key : {"a.b", "a b", "1x", "<k>", ""}) {
        EXPECT_TRUE(zvtest::AnyLogContains("key [" + std::string(key) +
                                           "] is not a valid element name, skipped"))
            << key;
    }
    const auto errors = zvtest::LinesContaining("is not a valid element name");
    ASSERT_EQ(errors.size(), 5u);
    for (const auto& line : errors) EXPECT_EQ(line.level, ywCore::logger::error);

    // Nothing writable: no document, as for an empty map; the empty text
    // holds no map, as every empty text.
    const std::string empty = TXmlParameters::ToXml(XmlSectionMap_t{{"1", "v"}}, "str_map");
    EXPECT_EQ(empty, "");
    EXPECT_EQ(empty, TXmlParameters::ToXml(XmlSectionMap_t{}, "str_map"));
    EXPECT_FALSE(TXmlParameters::FromXml(empty, back, "str_map"));
}

TEST_F(MapXmlKeys, FailedReadsLeaveTheMapAndReportTheirFixedSource) {
    const XmlSectionMap_t before = {{"old", "x"}};
    for (const char* text : {"", "not xml", "<other><a>1</a></other>", "<str_map><a>1</str_map>"}) {
        zvtest::ClearLog();
        XmlSectionMap_t map = before;
        EXPECT_FALSE(TXmlParameters::FromXml(text, map, "str_map")) << text;
        EXPECT_EQ(map, before) << text;
        EXPECT_TRUE(zvtest::AnyLogContains("], File: Src/ywcore/TXmlParameters, Line: 87",
                                           zvtest::Part::Full))
            << text;
    }
}

TEST_F(MapXmlKeys, ParserFlagsReachTheParserAndLaterNamesKeepTheFirstSpelling) {
    const std::string text = "<str_map>\n<a>1</a><B>2</B><A> 3 </A><e x=\"1\">4</e></str_map>";
    XmlSectionMap_t map;
    ASSERT_TRUE(TXmlParameters::FromXml(text, map, "str_map"));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, "a");
    EXPECT_EQ(map.begin()->second, " 3 ");
    EXPECT_EQ(map.at("b"), "2");

    ASSERT_TRUE(TXmlParameters::FromXml(text, map, "str_map",
                                        boost::property_tree::xml_parser::trim_whitespace));
    EXPECT_EQ(map.at("A"), "3");
}

}  // namespace
