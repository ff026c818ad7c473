#include "core/text/rjson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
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

std::string InsituOutcome(std::string text) {
    try {
        return rjson::parse_insitu(std::move(text)).write();
    } catch (const zv::basic_exception<std::string>& e) {
        return std::string("error: ") + e.what();
    }
}

std::string CopyOutcome(const std::string& text) {
    try {
        return rjson::parse(text).write();
    } catch (const zv::basic_exception<std::string>& e) {
        return std::string("error: ") + e.what();
    }
}

// Reading in place decodes strings into the text's own buffer: it must give
// every document and every error the copying reader gives, and its strings
// must stay valid for as long as any handle to the document lives.
TEST(RjsonParse, InPlaceGivesTheDocumentsAndErrorsOfTheCopyingReader) {
    std::string deep;
    for (std::size_t i = 0; i <= ywCore::kMaxJsonDepth; ++i) deep += "[";
    const std::string texts[] = {
        "",
        " \t\r\n",
        "{}{}",
        "{\"a\":}",
        "  [1] \n",
        deep,
        "[2e308]",
        R"({"s":"a\"b\\c\u00e9\ud83d\ude00\n","k\u0041":[1,-2,3.5,1e-400,18446744073709551615]})",
        "\"a\\u0000b\"",
        R"({"t":true,"f":false,"n":null,"o":{"x":[{}]}})",
        "\"unterminated",
        std::string("[1]\0garbage", 11),
    };
    for (const auto& text : texts) {
        EXPECT_EQ(InsituOutcome(text), CopyOutcome(text)) << "text [" << text << "]";
    }
    rjson member;
    {
        rjson root = rjson::parse_insitu(std::string(R"({"a":{"b":"kept\u0021"}})"));
        member = root.at("a");
    }
    EXPECT_EQ(member.at("b").to_string(), "kept!");
}

// RapidJSON's reader turns a number just past the largest double into an
// infinity, which its writer cannot write: such a number is refused as the
// reader refuses larger ones, so that every parsed document writes back as
// JSON that parses again.
TEST(RjsonParse, NumbersPastTheDoubleRangeAreRefusedSoEveryParsedDocumentWritesBack) {
    const std::string tooBig = "Number too big to be stored in double.";
    const struct {
        const char* text;
        std::string outcome;
    } cases[] = {
        {"2e308", tooBig},
        {"[1,-2e308]", tooBig},
        {"{\"a\":1.8e308}", tooBig},
        {"1e400", tooBig},
        {"[1.7976931348623157e308,-1.7976931348623157e308]", "parsed"},
        {"[1e-400,4.9e-324]", "parsed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorOf(c.text), c.outcome) << "text [" << c.text << "]";
        if (c.outcome != "parsed") continue;
        const std::string written = rjson::parse(c.text).write();
        EXPECT_EQ(ErrorOf(written), "parsed")
            << "text [" << c.text << "] written [" << written << "]";
    }
}

// A number reads as the double nearest to its text, and what is written of
// it reads back as the same double: a stored record keeps its numbers.
TEST(RjsonParse, NumbersReadAsTheNearestDoubleAndWriteBackAsTheSame) {
    for (const char* text : {"6000000000000000000000000000000000000000000000000000000000000000",
                             "123456789012345678901234567890", "0.3", "2.2250738585072014e-308",
                             "1.7976931348623157e308", "9007199254740993.5",
                             "7.0000000000000000001e-5", "0.00000000000000000000000000", "-0.0",
                             "1e-400", "18446744073709551616", "-9223372036854775809"}) {
        const double read = rjson::parse(text).to_number<double>();
        EXPECT_EQ(read, std::strtod(text, nullptr)) << text;
        const std::string written = rjson::parse(text).write();
        EXPECT_EQ(rjson::parse(written).to_number<double>(), read)
            << "text [" << text << "] written [" << written << "]";
    }
}

}  // namespace

namespace {

using TextMap = rjson::map_type<std::string>;

// The outcome of one conversion as text: the values joined by "|" (a map's
// entries as key=value), or the exception's text after "!".
template <class Convert>
std::string OutcomeOf(const std::string& text, Convert convert) {
    try {
        return convert(rjson::parse(text));
    } catch (const std::invalid_argument& e) {
        return std::string("!") + e.what();
    }
}

std::string Joined(const std::vector<std::string>& items) {
    std::string result;
    for (const auto& item : items) result += (result.empty() ? "" : "|") + item;
    return result;
}

std::string Joined(const TextMap& items) {
    std::string result;
    for (const auto& item : items) {
        result += (result.empty() ? "" : "|") + item.first + "=" + item.second;
    }
    return result;
}

const char* const kNotAString = "!JSON value is not a string.  Cannot convert it to a string.";

TEST(RjsonToVector, ArraysGiveTheirTextsInOrderNullNothingAndOtherValuesThrow) {
    const struct {
        const char* text;
        std::string outcome;
    } cases[] = {
        {"[]", ""},
        {"null", ""},
        {"{}", "!JSON value is not an array."},
        {"\"x\"", "!JSON value is not an array."},
        {R"(["a", null, "b"])", "a||b"},
        {R"(["a", 1])", kNotAString},
        {R"(["a", ["b"]])", kNotAString},
        {R"(["a\u0000b"])", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutcomeOf(c.text, [](const rjson& v) { return Joined(v.to_vector()); }),
                  c.outcome)
            << c.text;
    }
    // Every element is counted: three elements, one of them empty.
    EXPECT_EQ(rjson::parse(R"(["a", null, "b"])").to_vector().size(), 3u);
}

TEST(RjsonToVector, AnyConverterGivesTheElementTypeAndItsErrorsPassThrough) {
    const rjson list = rjson::parse(R"([{"n":1},{"n":-2}])");
    const std::vector<std::int32_t> numbers =
        list.to_vector([](const rjson& e) { return e.at("n").to_int32(); });
    EXPECT_EQ(numbers, (std::vector<std::int32_t>{1, -2}));
    EXPECT_THROW(list.to_vector([](const rjson& e) { return e.at("m").to_int32(); }),
                 zv::basic_exception<std::string>);

    // Elements handed to the converter keep the document alive.
    const std::vector<rjson> kept =
        rjson::parse(R"([{"k":"v"}])").to_vector([](const rjson& e) { return e; });
    EXPECT_EQ(kept.at(0).at("k").to_string(), "v");
}

TEST(RjsonToMap, KeysIgnoreCaseKeepingTheFirstSpellingAndTheLastValue) {
    const struct {
        const char* text;
        std::string outcome;
    } cases[] = {
        {R"({"A":"1","a":"2"})", "A=2"},
        {R"({"b":"x","A":null,"c":"\u0000"})", std::string("A=|b=x|c=\0", 10)},
        {"null", ""},
        {"{}", ""},
        {"[]", "!JSON value is not an object."},
        {"\"s\"", "!JSON value is not an object."},
        {R"({"k":5})", kNotAString},
        {R"({"k":{}})", kNotAString},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutcomeOf(c.text, [](const rjson& v) { return Joined(v.to_map()); }), c.outcome)
            << c.text;
    }
    const TextMap map = rjson::parse(R"({"DbKey":"s"})").to_map();
    EXPECT_EQ(map.count("dbkey"), 1u);
    EXPECT_EQ(map.begin()->first, "DbKey");

    const auto counts =
        rjson::parse(R"({"x":1,"y":2})").to_map([](const rjson& v) { return v.to_int32() * 10; });
    EXPECT_EQ(counts.at("X"), 10);
    EXPECT_EQ(counts.at("y"), 20);
}

TEST(RjsonToNumber, NumbersTheTypeHoldsConvertNullIsZeroAndTheRestNameTheType) {
    const auto outcome = [](const char* text, auto zero) -> std::string {
        try {
            return std::to_string(rjson::parse(text).to_number<decltype(zero)>());
        } catch (const std::invalid_argument& e) {
            return std::string("!") + e.what();
        }
    };
    const std::string prefix = "!JSON value is not a number.  Cannot convert it to a ";
    EXPECT_EQ(outcome("-7", std::int32_t{}), "-7");
    EXPECT_EQ(outcome("null", std::int32_t{}), "0");
    EXPECT_EQ(outcome("2147483648", std::int32_t{}), prefix + "int32_t.");
    EXPECT_EQ(outcome("1.5", std::int32_t{}), prefix + "int32_t.");
    EXPECT_EQ(outcome("4294967295", std::uint32_t{}), "4294967295");
    EXPECT_EQ(outcome("-1", std::uint32_t{}), prefix + "uint32_t.");
    EXPECT_EQ(outcome("\"5\"", std::uint32_t{}), prefix + "uint32_t.");
    EXPECT_EQ(outcome("-9007199254740993", std::int64_t{}), "-9007199254740993");
    EXPECT_EQ(outcome("true", std::int64_t{}), prefix + "int64_t.");
    EXPECT_EQ(outcome("18446744073709551615", std::uint64_t{}), "18446744073709551615");
    EXPECT_EQ(outcome("-1", std::uint64_t{}), prefix + "uint64_t.");
    EXPECT_EQ(outcome("2.5", double{}), "2.500000");
    EXPECT_EQ(outcome("3", double{}), "3.000000");
    EXPECT_EQ(outcome("null", double{}), "0.000000");
    EXPECT_EQ(outcome("[]", double{}), prefix + "double.");
    EXPECT_EQ(rjson::parse("12").to_int32(), 12);
}

}  // namespace
