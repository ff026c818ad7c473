// Version numbers: tolerant parsing, comparison, text and the built-in version.
#include "core/text/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "case_name.h"

namespace {

using ywCore::version;
using zvtest::CaseName;

struct ParseCase {
    const char* text;
    std::uint16_t major, minor, build, revision;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class VersionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VersionParse, PartsFromText) {
    const ParseCase& c = GetParam();
    const version v{std::string(c.text)};
    EXPECT_EQ(v.GetMajor(), c.major) << c.text;
    EXPECT_EQ(v.GetMinor(), c.minor) << c.text;
    EXPECT_EQ(v.GetBuild(), c.build) << c.text;
    EXPECT_EQ(v.GetRevision(), c.revision) << c.text;
    EXPECT_EQ(v.GetText(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VersionParse,
    ::testing::Values(ParseCase{"2023.4.0.1193", 2023, 4, 0, 1193}, ParseCase{"1.2", 1, 2, 0, 0},
                      ParseCase{"", 0, 0, 0, 0}, ParseCase{"1.2.3.4.5", 1, 2, 3, 4},
                      ParseCase{"5.15.0-91-generic", 5, 15, 0, 0},
                      ParseCase{"6.1.55-1-lts", 6, 1, 55, 0},
                      ParseCase{"4.18.0-513.el8.x86_64", 4, 18, 0, 0},
                      ParseCase{"1,2,3", 1, 2, 3, 0}, ParseCase{"1,2.3", 1, 3, 0, 0},
                      ParseCase{"x.7", 0, 7, 0, 0}, ParseCase{"70000", 4464, 0, 0, 0},
                      ParseCase{"-1.+2. 3", 0, 0, 0, 0}, ParseCase{"65536.65535", 0, 65535, 0, 0},
                      // 10^20 + 5 exceeds 64 bits; its remainder modulo 65536 is 5.
                      ParseCase{"100000000000000000005.1", 5, 1, 0, 0}),
    [](const auto& info) { return CaseName(info, info.param.text); });

TEST(Version, ToStringWritesPartsAndKeepsTheText) {
    version v{std::string("02023.004.0.1193-rc")};
    EXPECT_EQ(v.ToString(), "2023.4.0.1193");
    EXPECT_EQ(v.GetText(), "2023.4.0.1193");
    EXPECT_EQ(version(1, 0, 65535, 7).ToString(), "1.0.65535.7");
}

TEST(Version, TextStopsAtFirstNul) {
    const version v{std::string("1.2\0junk", 8)};
    EXPECT_EQ(v.GetText(), "1.2");
}

TEST(Version, ComparesPartByPartAsUnsignedNumbers) {
    const version a(1, 2, 3, 4), b(1, 2, 3, 10), c(1, 10, 0, 0), d(1, 9, 99, 99);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(c > d);
    EXPECT_TRUE(d < c);
    EXPECT_TRUE(version(65535, 0, 0, 0) > version(1, 65535, 65535, 65535));
    const version e(1, 2, 3, 4);
    EXPECT_TRUE(a == e);
    EXPECT_FALSE(a != e);
    EXPECT_FALSE(a < e);
    EXPECT_FALSE(a > e);
    EXPECT_TRUE(a <= e);
    EXPECT_TRUE(a >= e);
    EXPECT_TRUE(a <= b);
    EXPECT_FALSE(a >= b);
    EXPECT_TRUE(a != b);
}

TEST(Version, CopiesCarryPartsButNotTheText) {
    const version source{std::string("3.4")};
    version copy(source);
    EXPECT_TRUE(copy == source);
    EXPECT_EQ(copy.GetText(), "");
    EXPECT_EQ(copy.ToString(), "3.4.0.0");

    version assigned{std::string("9.9")};
    assigned = source;
    EXPECT_TRUE(assigned == source);
    EXPECT_EQ(assigned.GetText(), "9.9");
}

TEST(Version, BuiltInVersionAndFileTest) {
    std::uint64_t packed = 0;
    ywCore::InitBuildVersion(packed);
    EXPECT_EQ(packed, 0x07E70004000004A9ULL);
    version v(static_cast<std::uint16_t>(packed >> 48), static_cast<std::uint16_t>(packed >> 32),
              static_cast<std::uint16_t>(packed >> 16), static_cast<std::uint16_t>(packed));
    EXPECT_EQ(v.ToString(), "2023.4.0.1193");
    EXPECT_EQ(ywCore::PackedVersionText(packed), "2023.4.0.1193");
    EXPECT_EQ(ywCore::PackedVersionText(0xFFFF000100020003ULL), "65535.1.2.3");

    std::string commas = ywCore::kBuildVersionText;
    for (char& ch : commas) {
        if (ch == ',') ch = '.';
    }
    EXPECT_EQ(commas, "2023.4.0.1193");

    std::uint64_t untouched = 123;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    EXPECT_TRUE(ywCore::QueryFileVersion(untouched, self));
    EXPECT_FALSE(ywCore::QueryFileVersion(untouched, "/nonexistent/dir/prog"));
    EXPECT_EQ(untouched, 123u);
}

}  // namespace
