// Property maps through the XML parameter functions: what a data object of
// the message model stores and reads back.
#include <gtest/gtest.h>

#include <string>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/xml/XmlParameters.h"
#include "core/settings/XmlParameters.h"
#include "log_capture.h"

namespace {

using ywAsyncRpcCommon::CPropertyMap;
using ywCore::TXmlParameters;

TEST(PropertyMapXml, KeysNoElementCanCarryAreDroppedAndTheRestRoundTrips) {
    zvtest::StartLogCapture(0x1F);
    const CPropertyMap map{{"a.b", "1"},   {"a b", "2"},  {"1x", "3"}, {"<k>", "4"},
                           {"Alpha", "5"}, {"_b", "<6>"}, {"c-1", ""}, {"\xc3\xa9t\xc3\xa9", "7"}};
    const std::string text = TXmlParameters::ToXml(map, "str_map");
    EXPECT_EQ(zvtest::LinesContaining("is not a valid element name, skipped").size(), 4u);
    // The one conversion: the message model's forward writes the same text.
    EXPECT_EQ(text, ywAsyncRpcCommon::CXmlParameters::MapToXml(map, "str_map"));

    CPropertyMap back{{"old", "x"}};
    ASSERT_TRUE(TXmlParameters::FromXml(text, back, "str_map", 0));
    EXPECT_EQ(back.GetMap(),
              (CPropertyMap{{"Alpha", "5"}, {"_b", "<6>"}, {"c-1", ""}, {"\xc3\xa9t\xc3\xa9", "7"}}
                   .GetMap()));
    EXPECT_FALSE(back.Has("a"));  // "a.b" was not nested into an element "a"
}

TEST(PropertyMapXml, ALaterElementSpelledOtherwiseReplacesTheValueUnderTheFirstSpelling) {
    CPropertyMap map{{"stale", "1"}};
    ASSERT_TRUE(
        TXmlParameters::FromXml("<str_map><a>1</a><B>2</B><A>3</A></str_map>", map, "str_map"));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first, "a");
    EXPECT_EQ(map.GetValue("A"), "3");
    EXPECT_EQ(map.GetValue("b"), "2");
    EXPECT_FALSE(map.Has("stale"));
}

}  // namespace
