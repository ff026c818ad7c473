// The case-insensitive key orders fold letters inline; they must order and
// match keys exactly as the C library's tolower does in the "C" locale, so
// that maps keep their order and their keys.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/settings/CommandLineArgs.h"
#include "core/settings/paths.h"
#include "core/text/lessiPred.h"

namespace {

// The order as the C library defines it: tolower per byte, compared as
// signed characters, up to the first NUL; a prefix sorts first.
int ReferenceCompare(const std::string& a, const std::string& b) {
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    for (;; ++pa, ++pb) {
        if (*pa == '\0') return *pb == '\0' ? 0 : -1;
        if (*pb == '\0') return 1;
        const auto la = static_cast<signed char>(std::tolower(static_cast<unsigned char>(*pa)));
        const auto lb = static_cast<signed char>(std::tolower(static_cast<unsigned char>(*pb)));
        if (la != lb) return la < lb ? -1 : 1;
    }
}

TEST(CaseFold, FoldsExactlyTheBytesTolowerFolds) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(zv::string::AsciiLower(static_cast<unsigned char>(c)), std::tolower(c)) << c;
    }
}

TEST(CaseFold, EveryKeyOrderAgreesWithTolowerOnAllBytePairs) {
    // Every pair of bytes, alone and behind a common prefix, plus keys where
    // the NUL, a prefix or a byte of 0x80 and above decides.
    std::vector<std::string> keys;
    for (int c = 1; c < 256; ++c) {
        keys.emplace_back(1, static_cast<char>(c));
        keys.push_back("Ab" + std::string(1, static_cast<char>(c)));
    }
    for (const char* extra : {"", "A", "aB", "ab", "AB", "a", "Z", "[", "_", "`", "@", "{"}) {
        keys.emplace_back(extra);
    }
    keys.push_back(std::string("ab\0z", 4));
    keys.push_back(std::string("ab\0\x80", 4));
    keys.push_back("ab\x80");
    keys.push_back("AB\xff");

    const zv::string::lessiPred less;
    const ywCore::LookupKeyLess lookupLess;
    const ywCore::CommandLineArgs::NameLess nameLess;
    for (const auto& a : keys) {
        for (const auto& b : keys) {
            const int expected = ReferenceCompare(a, b);
            ASSERT_EQ(less(a, b), expected < 0) << '[' << a << "] [" << b << ']';
            ASSERT_EQ(lookupLess(a, b), expected < 0) << '[' << a << "] [" << b << ']';
            ASSERT_EQ(nameLess(a, b), expected < 0) << '[' << a << "] [" << b << ']';
            ASSERT_EQ(zv::string::iequal(a, b), expected == 0) << '[' << a << "] [" << b << ']';
        }
    }
}

}  // namespace
