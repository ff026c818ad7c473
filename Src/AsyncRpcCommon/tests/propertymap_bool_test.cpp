// Property maps: reading a value as a yes/no flag with a default.
#include <gtest/gtest.h>

#include <string>

#include "AsyncRpcCommon/message/PropertyMap.h"

namespace {

using ywAsyncRpcCommon::CPropertyMap;

TEST(PropertyMapBool, KnownWordsInAnyCaseOtherTextAndAbsentKeysGiveTheDefault) {
    struct Case {
        const char* value;  // nullptr: the key is absent
        bool whenDefaultFalse;
        bool whenDefaultTrue;
    };
    const Case cases[] = {
        {"true", true, true},    {"TRUE", true, true},   {"Yes", true, true},
        {"yEs", true, true},     {"1", true, true},      {"false", false, false},
        {"FaLsE", false, false}, {"NO", false, false},   {"0", false, false},
        {"", false, true},       {nullptr, false, true}, {" true", false, true},
        {"true ", false, true},  {"on", false, true},    {"off", false, true},
        {"2", false, true},      {"01", false, true},    {"y", false, true},
        {"truex", false, true},  {"-1", false, true},
    };
    for (const Case& c : cases) {
        CPropertyMap map;
        if (c.value != nullptr) map.Set("Flag", c.value);
        const std::string shown = c.value ? c.value : "<absent>";
        EXPECT_EQ(map.GetBool("flag", false), c.whenDefaultFalse) << "[" << shown << "]";
        EXPECT_EQ(map.GetBool("FLAG", true), c.whenDefaultTrue) << "[" << shown << "]";
    }
}

TEST(PropertyMapBool, TextWithAnEmbeddedNulIsNotAKnownWord) {
    CPropertyMap map;
    map.Set("flag", std::string("1\0x", 3));
    EXPECT_TRUE(map.GetBool("flag", true));
    EXPECT_FALSE(map.GetBool("flag", false));
}

}  // namespace
