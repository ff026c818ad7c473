// Look-ups, typed getters, used marks, Set and copies of the argument map.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/settings/CommandLineArgs.h"

namespace {

using ywCore::CommandLineArgs;

CommandLineArgs Make(const std::vector<std::string>& list) {
    std::vector<std::string> all{"prog"};
    all.insert(all.end(), list.begin(), list.end());
    CommandLineArgs args;
    args.ParseArguments(all, true);
    return args;
}

bool UsedMark(const CommandLineArgs& args, const std::string& name) {
    auto it = args.Find(name);
    return it != args.end() && it->second.used;
}

TEST(CmdArgsGetters, FindIgnoresCaseAndDoesNotMarkUsed) {
    CommandLineArgs args = Make({"LogLevel=4"});
    auto it = args.Find("LOGLEVEL");
    ASSERT_NE(it, args.end());
    EXPECT_EQ(it->second.value, "4");
    EXPECT_FALSE(it->second.used);
    EXPECT_EQ(args.Find("loglevel2"), args.end());
}

TEST(CmdArgsGetters, HasAndGettersMarkTheEntryUsed) {
    CommandLineArgs args = Make({"a=1", "b=", "c=yes", "d=5", "e=2.5", "f=x", "unused=1"});
    EXPECT_TRUE(args.Has("A"));
    EXPECT_FALSE(args.Has("missing"));
    EXPECT_EQ(args.GetStringOrDefault("B", "dflt"), "dflt");  // empty value marks too
    EXPECT_TRUE(args.GetBool("C", false));
    EXPECT_EQ(args.GetLong("D", 0), 5);
    EXPECT_DOUBLE_EQ(args.GetDouble("E", 0), 2.5);
    EXPECT_EQ(args.GetString("F"), "x");
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
        EXPECT_TRUE(UsedMark(args, name)) << name;
    EXPECT_FALSE(UsedMark(args, "unused"));
    EXPECT_EQ(args.GetString("missing"), "");
    EXPECT_EQ(args.GetStringOrDefault("missing", "dflt"), "dflt");
    EXPECT_EQ(args.Find("missing"), args.end());
}

TEST(CmdArgsGetters, SetInsertsAsGivenOrReplacesOnlyTheValue) {
    CommandLineArgs args = Make({"name=old"});
    ASSERT_TRUE(args.Has("name"));
    args.Set("NAME", "new");
    ASSERT_EQ(args.GetArguments().size(), 1u);
    EXPECT_EQ(args.GetArguments().begin()->first, "name");
    EXPECT_EQ(args.GetArguments().begin()->second.value, "new");
    EXPECT_TRUE(args.GetArguments().begin()->second.used);

    args.Set("MixedCase", "v");
    auto it = args.Find("mixedcase");
    ASSERT_NE(it, args.end());
    EXPECT_EQ(it->first, "MixedCase");
    EXPECT_FALSE(it->second.used);
    EXPECT_EQ(args.GetString("MIXEDCASE"), "v");
}

TEST(CmdArgsGetters, GetBoolSpellings) {
    struct Case {
        const char* value;
        int expected;  // 1 true, 0 false, -1 the default
    };
    const Case cases[] = {{"true", 1},  {"TRUE", 1}, {"Yes", 1},    {"1", 1},
                          {"false", 0}, {"No", 0},   {"0", 0},      {"on", -1},
                          {"2", -1},    {"", -1},    {" true", -1}, {"yes ", -1}};
    for (const Case& c : cases) {
        CommandLineArgs args;
        args.Set("flag", c.value);
        for (bool dflt : {false, true}) {
            const bool expected = c.expected < 0 ? dflt : c.expected == 1;
            EXPECT_EQ(args.GetBool("Flag", dflt), expected)
                << "value [" << c.value << "], default " << dflt;
        }
    }
    CommandLineArgs none;
    EXPECT_TRUE(none.GetBool("flag", true));
    EXPECT_FALSE(none.GetBool("flag", false));
}

TEST(CmdArgsGetters, GetLongConvertsSignedDecimalOrThrows) {
    CommandLineArgs args;
    const std::pair<const char*, std::int64_t> good[] = {{"42", 42},
                                                         {"+7", 7},
                                                         {"-3", -3},
                                                         {"9223372036854775807", INT64_MAX},
                                                         {"-9223372036854775808", INT64_MIN}};
    for (const auto& g : good) {
        args.Set("n", g.first);
        EXPECT_EQ(args.GetLong("N", 99), g.second) << g.first;
    }
    for (const char* bad : {" 4", "4 ", "10MB", "0x10", "1.5", "9223372036854775808", "+", "-"}) {
        args.Set("n", bad);
        EXPECT_THROW(args.GetLong("n", 0), boost::bad_lexical_cast) << "[" << bad << "]";
    }
    args.Set("n", "");
    EXPECT_EQ(args.GetLong("n", 99), 99);
    EXPECT_EQ(args.GetLong("missing", -5), -5);
}

TEST(CmdArgsGetters, GetDoubleConvertsOrThrows) {
    CommandLineArgs args;
    const std::pair<const char*, double> good[] = {{"1.5", 1.5}, {"-2e3", -2000.0}, {"+.5", 0.5}};
    for (const auto& g : good) {
        args.Set("d", g.first);
        EXPECT_DOUBLE_EQ(args.GetDouble("d", 0), g.second) << g.first;
    }
    for (const char* inf : {"inf", "INFINITY", "-Inf"}) {
        args.Set("d", inf);
        EXPECT_TRUE(std::isinf(args.GetDouble("d", 0))) << inf;
    }
    for (const char* nan : {"nan", "NaN", "nan(123)"}) {
        args.Set("d", nan);
        EXPECT_TRUE(std::isnan(args.GetDouble("d", 0))) << nan;
    }
    for (const char* bad : {"abc", "1.5x", " 1"}) {
        args.Set("d", bad);
        EXPECT_THROW(args.GetDouble("d", 0), boost::bad_lexical_cast) << bad;
    }
    args.Set("d", "");
    EXPECT_DOUBLE_EQ(args.GetDouble("d", 7.25), 7.25);
}

TEST(CmdArgsGetters, CopyCarriesEntriesUsedMarksUnparsedAndProgramPath) {
    CommandLineArgs args = Make({"a=1", "b=2", "loose"});
    args.Has("a");
    const CommandLineArgs copy(args);
    EXPECT_EQ(copy.GetProgramPath(), "prog");
    EXPECT_EQ(copy.GetUnparsedArguments(), std::vector<std::string>{"loose"});
    EXPECT_TRUE(UsedMark(copy, "a"));
    EXPECT_FALSE(UsedMark(copy, "b"));
    EXPECT_EQ(copy.GetArguments().size(), 2u);
}

TEST(CmdArgsGetters, NamesOrderWithoutCaseAndShorterFirst) {
    const CommandLineArgs::NameLess less;
    EXPECT_TRUE(less("a", "B"));
    EXPECT_FALSE(less("B", "a"));
    EXPECT_FALSE(less("Abc", "aBC"));
    EXPECT_FALSE(less("aBC", "Abc"));
    EXPECT_TRUE(less("ab", "abc"));
    EXPECT_FALSE(less("abc", "ab"));
    EXPECT_FALSE(less("", ""));
    // Bytes above 0x7F compare as signed characters, so they sort first.
    EXPECT_TRUE(less("\xc3\xa9", "a"));

    CommandLineArgs args;
    args.Set("b", "2");
    args.Set("A", "1");
    args.Set("c", "3");
    std::vector<std::string> names;
    for (const auto& entry : args) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
}

TEST(CmdArgsGetters, ToLowerRangeLowersOnlyTheRange) {
    std::string text = "ABC-DEF";
    ywCore::ToLowerRange(text.begin(), text.begin() + 3, std::locale::classic());
    EXPECT_EQ(text, "abc-DEF");
    ywCore::ToLowerRange(text, std::locale::classic());
    EXPECT_EQ(text, "abc-def");
}

}  // namespace
