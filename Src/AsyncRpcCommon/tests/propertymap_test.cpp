// Property maps: keys without regard to case, and their log form.
#include "AsyncRpcCommon/message/PropertyMap.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ywAsyncRpcCommon::CPropertyMap;
using ywAsyncRpcCommon::PrintPropertyMap;

TEST(PropertyMap, KeysThatDifferInCaseAreOneKeyWithTheFirstSpelling) {
    CPropertyMap map;
    map.Set("MessageId", "1");
    map.Set("messageid", "2");
    ASSERT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.begin()->first, "MessageId");
    EXPECT_EQ(map.GetValue("MESSAGEID"), "2");

    std::string value = "stale";
    EXPECT_FALSE(map.Get("absent", value));
    EXPECT_EQ(value, "");
    map.Set("empty", "");
    EXPECT_TRUE(map.Get("EMPTY", value));
    EXPECT_EQ(map.Erase("Empty"), 1u);
    EXPECT_FALSE(map.Has("empty"));
}

CPropertyMap NumberedKeys(int count) {
    CPropertyMap map;
    for (int i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        map.Set("k" + std::string(number.size() < 2 ? 1 : 0, '0') + number, number);
    }
    return map;
}

TEST(PrintPropertyMap, StopsAfterMaxKeysWithANoteOnlyWhenKeysRemain) {
    const std::string cut = PrintPropertyMap(NumberedKeys(25), "", "", nullptr, 20);
    EXPECT_NE(cut.find("key=[k19], value=[19]... Printed [20] of [25] key(s)"), std::string::npos);
    EXPECT_EQ(cut.find("k20"), std::string::npos);
    EXPECT_EQ(cut.size() - cut.rfind("key(s)"), 6u);  // the note ends the text

    const std::string all = PrintPropertyMap(NumberedKeys(20), "", "", nullptr, 20);
    EXPECT_EQ(all.find("Printed"), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 23), " \nkey=[k19], value=[19]");
}

TEST(PrintPropertyMap, FiltersPrefixesSeparatesAndShortensLongValues) {
    CPropertyMap map;
    map.Set("Password", "hunter2");
    map.Set("long", std::string(300, 'x'));
    map.Set("edge", std::string(255, 'y'));
    const auto filter = [](const std::string& key) { return key == "Password"; };

    EXPECT_EQ(PrintPropertyMap(map, ">>", " | ", filter, 20),
              ">> key=[edge], value=[" + std::string(255, 'y') +
                  "] | >> key=[long], value=[300 length : too long to print] | "
                  ">> key=[Password], value=[*censored*]");
    EXPECT_EQ(PrintPropertyMap(CPropertyMap(), "p", "", filter, 20), "");
}

}  // namespace
