// XML parameter documents: names compared without regard to case, dotted
// paths, loading and saving text, and the map conversions every map type
// shares.
#include "core/settings/XmlParameters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/text/lessiPred.h"
#include "log_capture.h"

namespace {

using ywCore::TXmlParameters;
using ywCore::XmlSectionMap_t;

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

TEST(LessiPred, OrdersByLowerCaseBytesUpToTheFirstNul) {
    zv::string::lessiPred less;
    EXPECT_FALSE(less("Key", "kEY"));
    EXPECT_FALSE(less("kEY", "Key"));
    EXPECT_TRUE(less("ab", "abc"));  // a prefix sorts first
    EXPECT_TRUE(less("A", "b"));
    EXPECT_TRUE(less("_x", "a"));                       // '_' (0x5F) before 'a', not after 'A'
    EXPECT_TRUE(less("\x80", "a"));                     // bytes compare as signed characters
    EXPECT_FALSE(less(std::string("ab\0z", 4), "ab"));  // the NUL ends the key
    EXPECT_TRUE(zv::string::iequal("MessageData", "messagedata"));
    EXPECT_FALSE(zv::string::iequal("MessageData", "MessageDat"));
}

TEST(XmlParameters, PathsInAnyLetterCaseNameOneElement) {
    TXmlParameters doc;
    doc.Put("A.b", "first");
    doc.Put("a.B", "second");
    EXPECT_EQ(doc.SaveToText(), std::string(kDeclaration) + "<A>\n\t<b>second</b>\n</A>\n");

    std::string value;
    EXPECT_TRUE(doc.GetValue("a", "B", value));
    EXPECT_EQ(value, "second");
    EXPECT_FALSE(doc.GetValue("a", "c", value));
    EXPECT_TRUE(doc.GetElement("A.B"));
    EXPECT_FALSE(doc.GetElement("A.b.c"));
}

TEST(XmlParameters, LoadDropsTheWhitespaceTextOfParentsAndKeepsLeaves) {
    TXmlParameters doc;
    ASSERT_TRUE(
        doc.LoadFromText("<!-- first --><configuration version=\"2\">\n  <Section>\n"
                         "    <blank>   </blank>\n    <value> padded </value>\n"
                         "  </Section>\n</configuration>"));
    EXPECT_EQ(doc.GetRootName(), "configuration");
    EXPECT_EQ(doc.GetElement("configuration")->data(), "");
    EXPECT_EQ(doc.GetElement("configuration.section")->data(), "");
    std::string value;
    EXPECT_TRUE(doc.GetValue("configuration.SECTION", "blank", value));
    EXPECT_EQ(value, "   ");
    EXPECT_TRUE(doc.GetValue("configuration.section", "value", value));
    EXPECT_EQ(value, " padded ");

    // The attribute set is no parameter.
    XmlSectionMap_t section;
    EXPECT_TRUE(doc.GetSection("configuration", section));
    EXPECT_EQ(section.size(), 1u);
    EXPECT_EQ(section.count("section"), 1u);
    section.clear();
    EXPECT_TRUE(doc.GetSection("configuration.section", section));
    EXPECT_EQ(section, (XmlSectionMap_t{{"blank", "   "}, {"value", " padded "}}));
    EXPECT_FALSE(doc.GetSection("configuration.section.value", section));
}

TEST(XmlParameters, TextThatIsNotADocumentLeavesTheTreeAsItWas) {
    zvtest::StartLogCapture(0x1F);
    TXmlParameters doc;
    ASSERT_TRUE(doc.LoadFromText("<root><a>1</a></root>"));
    for (const char* text : {"", "<root><a>1</root>", "just text", "<!-- only a comment -->"}) {
        EXPECT_FALSE(doc.LoadFromText(text)) << text;
        EXPECT_EQ(doc.GetRootName(), "root");
        std::string value;
        EXPECT_TRUE(doc.GetValue("root", "a", value));
    }
}

TEST(XmlParameters, MapConversionsWorkForAnyMapOfTexts) {
    const std::map<std::string, std::string> map = {{"b", "2"}, {"a", ""}};
    const std::string text = ywCore::MapToXmlText(map, "str_map");
    EXPECT_EQ(text, std::string(kDeclaration) + "<str_map>\n\t<a/>\n\t<b>2</b>\n</str_map>\n");

    XmlSectionMap_t back = {{"old", "x"}};
    EXPECT_TRUE(ywCore::XmlTextToMap(text, back, "str_map"));
    EXPECT_EQ(back, (XmlSectionMap_t{{"a", ""}, {"b", "2"}}));
}

TEST(XmlParameters, ReadingKeepsLeavesOnlyAndTheLaterOfTwoNames) {
    XmlSectionMap_t map;
    EXPECT_TRUE(
        ywCore::XmlTextToMap("<str_map><Key>1</Key><nested><x>2</x></nested><attr n=\"1\">3</attr>"
                             "<!-- note --><KEY>4</KEY></str_map>",
                             map, "str_map"));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, "Key");  // the first spelling stays
    EXPECT_EQ(map.begin()->second, "4");   // the later value wins
}

}  // namespace
