#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text/JsonMembers.h"
#include "core/text/rjson.h"

namespace {

using zv::rjson;

const char* const kMembersDocument =
    R"({"text":"t","flag":true,"count":-7,"big":18446744073709551615,"list":["a","b"],)"
    R"("nullText":null,"nullFlag":null,"nullCount":null,"nullList":null,"Case":"upper"})";

TEST(RjsonOptionalMember, AbsentGivesTheFallbackNullTheZeroValueAndPresentItsValue) {
    const rjson root = rjson::parse(kMembersDocument);
    const std::vector<std::string> fallbackList{"x"};

    EXPECT_EQ(root.get_value_or_default("text", "fallback"), "t");
    EXPECT_EQ(root.get_value_or_default("missing", "fallback"), "fallback");
    EXPECT_EQ(root.get_value_or_default("nullText", "fallback"), "");
    EXPECT_EQ(root.get_value_or_default("case", "fallback"), "fallback");

    EXPECT_TRUE(root.get_value_or_default("flag", false));
    EXPECT_TRUE(root.get_value_or_default("missing", true));
    EXPECT_FALSE(root.get_value_or_default("nullFlag", true));

    EXPECT_EQ(root.get_value_or_default<std::int32_t>("count", -1), -7);
    EXPECT_EQ(root.get_value_or_default<std::int32_t>("missing", -1), -1);
    EXPECT_EQ(root.get_value_or_default<std::int32_t>("nullCount", -1), 0);
    EXPECT_EQ(root.get_value_or_default<std::uint64_t>("big", 5), UINT64_MAX);
    EXPECT_EQ(root.get_value_or_default<std::uint64_t>("nullCount", 5), 0u);

    EXPECT_EQ(root.get_value_or_default("list", fallbackList),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(root.get_value_or_default("missing", fallbackList), fallbackList);
    EXPECT_TRUE(root.get_value_or_default("nullList", fallbackList).empty());

    // Looking a member up adds nothing to the document.
    EXPECT_FALSE(root.has("missing"));
}

TEST(RjsonOptionalMember, PresentValuesOfAnotherTypeFailWithTheConversionText) {
    const rjson root = rjson::parse(kMembersDocument);
    auto invalid = [](auto&& read) -> std::string {
        try {
            read();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "converted";
    };
    EXPECT_EQ(invalid([&] { root.get_value_or_default("count", "x"); }),
              "JSON value is not a string.  Cannot convert it to a string.");
    EXPECT_EQ(invalid([&] { root.get_value_or_default("text", true); }),
              "JSON value is not a boolean.  Cannot convert it to a bool.");
    EXPECT_EQ(invalid([&] { root.get_value_or_default<std::int32_t>("text", 0); }),
              "JSON value is not a number.  Cannot convert it to a int32_t.");
    EXPECT_EQ(invalid([&] { root.get_value_or_default<std::uint64_t>("count", 0); }),
              "JSON value is not a number.  Cannot convert it to a uint64_t.");
    EXPECT_EQ(invalid([&] { root.get_value_or_default("text", std::vector<std::string>{}); }),
              "JSON value is not an array.");

    for (const char* notObject : {"[]", "null", "\"s\""}) {
        try {
            rjson::parse(notObject).get_value_or_default("k", true);
            ADD_FAILURE() << notObject << " read as an object";
        } catch (const zv::basic_exception<std::string>& e) {
            EXPECT_STREQ(e.what(), "Not an object") << notObject;
        }
    }
}

TEST(GetOrAddJsonMember, AddsAMissingMemberAsNullOnceAndSharesTheDocument) {
    rjson root = rjson::parse(R"({"a":"x"})");

    EXPECT_EQ(ywCore::GetOrAddJsonMember(root, "a").to_string(), "x");
    EXPECT_EQ(ywCore::JsonToString(root), R"({"a":"x"})");

    EXPECT_TRUE(ywCore::GetOrAddJsonMember(root, "b").is_null());
    EXPECT_TRUE(ywCore::GetOrAddJsonMember(root, "b").is_null());
    EXPECT_EQ(ywCore::JsonToString(root), R"({"a":"x","b":null})");

    // The handle refers into the object: a value set through it is the
    // member's value.
    rjson added = ywCore::GetOrAddJsonMember(root, "c");
    added.set_string("line\nbreak");
    EXPECT_EQ(ywCore::JsonToString(root), R"({"a":"x","b":null,"c":"line\nbreak"})");

    for (const char* notObject : {"[1]", "\"s\"", "null"}) {
        rjson value = rjson::parse(notObject);
        try {
            ywCore::GetOrAddJsonMember(value, "k");
            ADD_FAILURE() << notObject << " took a member";
        } catch (const zv::basic_exception<std::string>& e) {
            EXPECT_STREQ(e.what(), "Not an object") << notObject;
        }
        EXPECT_EQ(ywCore::JsonToString(value), notObject);
    }
}

}  // namespace
