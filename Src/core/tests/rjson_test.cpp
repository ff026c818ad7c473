#include "core/text/rjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/Limits.h"

namespace {

using zv::rjson;

std::string ErrorOf(const std::string& text) {
    try {
        rjson::parse(text);
    } catch (const zv::basic_exception<std::string>& e) {
        return e.what();
    }
    return "parsed";
}

TEST(RjsonParse, ErrorsCarryTheParserTextAndBlanksAroundTheRootAreAllowed) {
    const struct {
        const char* text;
        const char* outcome;
    } cases[] = {
        {"", "The document is empty."},
        {" \t\r\n", "The document is empty."},
        {"{}{}", "The document root must not be followed by other values."},
        {"{\"a\":}", "Invalid value."},
        {"  [1] \n", "parsed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.text), c.outcome) << "text [" << c.text << "]";
    }
    EXPECT_TRUE(rjson::parse("  [1]").is_array());
}

TEST(RjsonAt, TakesTheFirstMemberOfThatExactNameAndRefusesOthers) {
    rjson root = rjson::parse(R"({"k":"first","K":"upper","k":"second","n":null})");
    EXPECT_EQ(root.at("k").to_string(), "first");
    EXPECT_EQ(root.at("K").to_string(), "upper");
    EXPECT_EQ(root.at("n").to_string(), "");
    EXPECT_TRUE(root.has("n"));
    EXPECT_FALSE(root.has("missing"));

    try {
        root.at("missing");
        FAIL() << "no exception";
    } catch (const zv::basic_exception<std::string>& e) {
        EXPECT_STREQ(e.what(), "Key not found");
    }
    try {
        root.at("k").at("x");
        FAIL() << "no exception";
    } catch (const zv::basic_exception<std::string>& e) {
        EXPECT_STREQ(e.what(), "Not an object");
    }
}

TEST(RjsonAt, AMemberKeepsItsDocumentAliveAfterTheRootHandleIsGone) {
    rjson member;
    {
        rjson root = rjson::parse(R"({"a":{"b":"kept"}})");
        member = root.at("a");
    }
    EXPECT_EQ(member.at("b").to_string(), "kept");
}

TEST(RjsonToString, OnlyStringsAndNullConvert) {
    EXPECT_EQ(rjson::parse("\"a\\u0000b\"").to_string(), std::string("a\0b", 3));
    EXPECT_EQ(static_cast<std::string>(rjson::parse("null")), "");
    for (const char* text : {"1", "true", "[]", "{}"}) {
        try {
            rjson::parse(text).to_string();
            FAIL() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "JSON value is not a string.  Cannot convert it to a string.");
        }
    }
}

TEST(RjsonWrite, BuildsACompactObjectInTheOrderOfAdding) {
    rjson error = rjson::object();
    error.add("errorCode", std::uint32_t{4294967295u}).add("errorMessage", "X: y");
    EXPECT_EQ(error.write(), R"({"errorCode":4294967295,"errorMessage":"X: y"})");

    rjson mixed;  // null becomes an object on the first add
    mixed.add("neg", -5).add("flag", false).add("inner", error).add("s", std::string("v"));
    EXPECT_EQ(
        mixed.write(),
        R"({"neg":-5,"flag":false,"inner":{"errorCode":4294967295,"errorMessage":"X: y"},"s":"v"})");
}

TEST(RjsonWrite, BuildsArraysOfTextsAndValuesInOrder) {
    rjson body = rjson::object();
    body.add("id", "d").add("IP4ADDRESS", std::vector<std::string>{"10.0.0.1", "127.0.0.1"});
    body.add("IPADDRESS", std::vector<std::string>{});
    EXPECT_EQ(body.write(), R"({"id":"d","IP4ADDRESS":["10.0.0.1","127.0.0.1"],"IPADDRESS":[]})");

    rjson list;  // null becomes an array on the first push
    list.push_back("a\"b").push_back(rjson::parse(R"({"k":[1]})")).push_back(rjson::array());
    EXPECT_EQ(list.write(), R"(["a\"b",{"k":[1]},[]])");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.element(0).to_string(), "a\"b");
    EXPECT_EQ(list.element(1).at("k").size(), 1u);
    EXPECT_THROW(list.element(3), zv::basic_exception<std::string>);
    EXPECT_EQ(rjson::object().size(), 0u);

    rjson object = rjson::object();
    EXPECT_THROW(object.push_back("x"), zv::basic_exception<std::string>);
}

TEST(RjsonToBool, OnlyBooleansAndNullConvert) {
    EXPECT_TRUE(rjson::parse("true").to_bool());
    EXPECT_FALSE(rjson::parse("false").to_bool());
    EXPECT_FALSE(rjson::parse("null").to_bool());
    for (const char* text : {"1", "0", "\"yes\"", "\"true\"", "[]", "{}"}) {
        try {
            rjson::parse(text).to_bool();
            FAIL() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "JSON value is not a boolean.  Cannot convert it to a bool.");
        }
    }
}

TEST(RjsonWrite, EscapesQuotesBackslashesAndControlCharactersSoTheTextParsesBack) {
    const std::string awkward = std::string("a\"b\\ \n\t\x01\x1f/") + std::string(1, '\0') + "z";
    rjson object = rjson::object();
    object.add("t", awkward);
    const std::string text = object.write();
    EXPECT_EQ(text, R"({"t":"a\"b\\ \n\t\u0001\u001F/\u0000z"})");
    EXPECT_EQ(rjson::parse(text).at("t").to_string(), awkward);
}

TEST(RjsonWrite, NonObjectsRefuseMembersAndSetStringReplacesAValue) {
    rjson array = rjson::parse("[]");
    EXPECT_THROW(array.add("k", "v"), zv::basic_exception<std::string>);
    rjson text = rjson::parse("{\"s\":1}").at("s");
    text.set_string("now text");
    EXPECT_EQ(text.to_string(), "now text");
}

}  // namespace

namespace {

// Parsing, writing and releasing a document each recurse once per level of
// nesting, so depth from a peer is bounded as the text is read.
TEST(RjsonParse, NestingBeyondTheLimitIsRefusedBeforeItCanExhaustTheStack) {
    const std::size_t limit = ywCore::kMaxJsonDepth;
    const std::string tooDeep =
        "JSON nesting depth exceeds the limit of [" + std::to_string(limit) + "] levels";
    auto nested = [](std::size_t depth, bool closed) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += (i % 2 != 0) ? "{\"k\":" : "[";
        if (!closed) return text;
        text += "0";
        for (std::size_t i = depth; i-- > 0;) text += (i % 2 != 0) ? "}" : "]";
        return text;
    };
    const struct {
        std::string label;
        std::string text;
        std::string outcome;
    } cases[] = {
        {"unclosed, a megabyte deep", std::string(1 << 20, '['), tooDeep},
        {"closed, far too deep", nested(200000, true), tooDeep},
        {"one past the limit", nested(limit + 1, true), tooDeep},
        {"at the limit", nested(limit, true), "parsed"},
        {"unclosed at the limit", nested(limit, false), "Invalid value."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.text), c.outcome) << c.label;
    }
    const std::string deepest = nested(limit, true);
    EXPECT_EQ(rjson::parse(deepest).write(), deepest);
}

}  // namespace
