// Property maps through the XML parameter functions: what a data object of
// the message model stores and reads back.
#include <gtest/gtest.h>

#include <string>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/xml/XmlParameters.h"
#include "core/errors/exceptions.h"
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

TEST(PropertyMapXml, ValuesAreWrittenByteForByteButANulIsRefusedNamingItsKey) {
    zvtest::StartLogCapture(0x1F);
    // A two-byte character across byte 4096, as a cut error text would have
    // it, and control characters other than NUL travel as they are.
    const std::string split = std::string(4095, 'v') + "\xC3\xA4";
    for (const std::string& value :
         {std::string("a\x01"
                      "b"),
          std::string("\x1B[31mred\x1B[0m"), split, split.substr(0, 4096)}) {
        const CPropertyMap map{{"k", value}, {"z", "1"}};
        CPropertyMap back;
        ASSERT_TRUE(ywAsyncRpcCommon::DataToPropertyMap(
            ywAsyncRpcCommon::PropertyMapToData(map, true, "m", CPropertyMap(), false), back));
        EXPECT_EQ(back.GetValue("k"), value);
    }

    try {
        ywAsyncRpcCommon::CXmlParameters::MapToXml(
            CPropertyMap{{"z", "1"}, {"Nul_Key", std::string("a\0b", 3)}}, "str_map");
        ADD_FAILURE() << "written";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 22u);
        EXPECT_NE(std::string(e.what()).find("[Nul_Key]"), std::string::npos) << e.what();
    }
}

TEST(PropertyMapXml, AMapWithNoWritableKeyIsNoDocumentAndReadsBackEmpty) {
    zvtest::StartLogCapture(0x1F);
    const CPropertyMap refused{{"1x", "v"}, {"a b", "w"}};
    EXPECT_EQ(ywAsyncRpcCommon::CXmlParameters::MapToXml(refused, "str_map"), "");
    const auto data = ywAsyncRpcCommon::PropertyMapToData(refused, true, "m", CPropertyMap(), true);
    EXPECT_EQ(data->Length(), 0u);
    CPropertyMap back{{"old", "x"}};
    EXPECT_TRUE(ywAsyncRpcCommon::DataToPropertyMap(data, back));
    EXPECT_TRUE(back.empty());
}

}  // namespace
