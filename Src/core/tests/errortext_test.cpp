#include "core/errors/ErrorText.h"

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <system_error>

namespace {

class MultiLineCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "multi"; }
    std::string message(int) const override { return "\r\nfirst line\r\nsecond\nthird\r"; }
};

class ThrowingCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "throwing"; }
    std::string message(int) const override { throw std::runtime_error("no text"); }
};

class BoostMultiLineCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "bmulti"; }
    std::string message(int) const override { return "a\nb\rc"; }
};

TEST(FormatErrorCodeMessage, WritesValueCategoryAndQuotedMessage) {
    const std::error_code enoent(ENOENT, std::system_category());
    const std::string expected_tail =
        std::string("errorcode:2, category:system, message:\"") + std::strerror(ENOENT) + "\"";
    EXPECT_EQ(zv::FormatErrorCodeMessage(enoent), expected_tail);
    EXPECT_EQ(zv::FormatErrorCodeMessage("Unable to get the path of this binary.", enoent),
              "Unable to get the path of this binary.; " + expected_tail);
    // An empty prefix writes no separator.
    EXPECT_EQ(zv::FormatErrorCodeMessage(std::string(), enoent), expected_tail);

    const boost::system::error_code boost_enoent(ENOENT, boost::system::system_category());
    EXPECT_EQ(zv::FormatErrorCodeMessage(boost_enoent), expected_tail);
    EXPECT_EQ(zv::FormatErrorCodeMessage("p", boost_enoent), "p; " + expected_tail);
}

TEST(FormatErrorCodeMessage, ValueZeroAndNegativeValues) {
    EXPECT_EQ(zv::FormatErrorCodeMessage(std::error_code(0, std::system_category())),
              std::string("errorcode:0, category:system, message:\"") + std::strerror(0) + "\"");
    const std::string negative =
        zv::FormatErrorCodeMessage(std::error_code(-7, std::generic_category()));
    EXPECT_EQ(negative.rfind("errorcode:-7, category:generic, message:\"", 0), 0u) << negative;
}

TEST(FormatErrorCodeMessage, LineBreaksAreRemovedAnywhere) {
    static const MultiLineCategory multi;
    EXPECT_EQ(zv::FormatErrorCodeMessage(std::error_code(3, multi)),
              "errorcode:3, category:multi, message:\"first linesecondthird\"");
    static const BoostMultiLineCategory bmulti;
    EXPECT_EQ(zv::FormatErrorCodeMessage("x", boost::system::error_code(4, bmulti)),
              "x; errorcode:4, category:bmulti, message:\"abc\"");
}

TEST(FormatErrorCodeMessage, MessageThatCannotBeObtainedIsQuestionMarks) {
    static const ThrowingCategory throwing;
    EXPECT_EQ(zv::FormatErrorCodeMessage("pre", std::error_code(12, throwing)),
              "pre; errorcode:12, category:throwing, message:\"???\"");
}

TEST(LastError, ReadsAndClearsErrnoOfThisThread) {
    errno = EACCES;
    const std::error_code code = zv::GetLastErrorCode();
    EXPECT_EQ(code.value(), EACCES);
    EXPECT_STREQ(code.category().name(), "system");
    zv::ClearLastError();
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(zv::GetLastErrorCode().value(), 0);
}

TEST(UuidText, BytesInOrderAsLowerCaseHexInGroups) {
    zv::uuid::uuid_t id{};
    for (unsigned i = 0; i < 16; ++i) id.data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(zv::uuid::ToText(id), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    for (unsigned i = 0; i < 16; ++i) id.data[i] = static_cast<std::uint8_t>(0xF0 + i);
    EXPECT_EQ(zv::uuid::ToText(id), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
    EXPECT_EQ(zv::uuid::ToText(zv::uuid::uuid_t{}), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidText, OnlyEmptyAndExactNilTextAreNil) {
    struct Case {
        const char* text;
        bool nil;
    };
    const Case cases[] = {
        {"", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"{00000000-0000-0000-0000-000000000000}", false},
        {"00000000-0000-0000-0000-000000000000 ", false},
        {" 00000000-0000-0000-0000-000000000000", false},
        {"00000000000000000000000000000000", false},
        {"00000000-0000-0000-0000-000000000001", false},
        {"0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::uuid::IsNilText(c.text), c.nil) << c.text;
    EXPECT_TRUE(zv::uuid::IsNil(zv::uuid::uuid_t{}));
}

TEST(UuidGenerate, RandomVersion4UuidsDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const zv::uuid::uuid_t id = zv::uuid::Generate();
        EXPECT_FALSE(zv::uuid::IsNil(id));
        EXPECT_EQ(id.data[6] >> 4, 4);       // version 4
        EXPECT_EQ(id.data[8] & 0xC0, 0x80);  // RFC 4122 variant
        const std::string text = zv::uuid::ToText(id);
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
        EXPECT_FALSE(zv::uuid::IsNilText(text));
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(JoinTruncated, ShortensFirstTextFirstThenSecond) {
    struct Case {
        std::size_t first_len;
        std::size_t second_len;
        std::size_t max;
        std::size_t keep_first;
        std::size_t keep_second;
    };
    const Case cases[] = {
        {14, 8, 15, 6, 8},    // first shortened
        {14, 17, 15, 3, 11},  // first at three, second shortened
        {6, 6, 0, 3, 3},      // never below three of each
        {5, 4, 10, 5, 4},     // fits exactly
        {5, 5, 10, 4, 5},     // one character too long
        {0, 9, 5, 0, 4},      // empty first
        {2, 1, 0, 2, 1},      // short texts stay whole
        {9, 0, 4, 3, 0},
    };
    for (const auto& c : cases) {
        const std::string first(c.first_len, 'a');
        const std::string second(c.second_len, 'b');
        EXPECT_EQ(zv::JoinTruncated(first, second, c.max),
                  std::string(c.keep_first, 'a') + ">" + std::string(c.keep_second, 'b'))
            << c.first_len << "," << c.second_len << "," << c.max;
    }
    EXPECT_EQ(zv::JoinTruncated("worker-pool-01", "job", 12), "worker-p>job");
}

}  // namespace
