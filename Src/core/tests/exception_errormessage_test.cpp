#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors/ExceptionGuard.h"

namespace {

using info_t = se_exception_initializer::se_exception_info;

TEST(GetErrorMessage, MapsWaitResultsAndUsesSystemTexts) {
    struct Case {
        DWORD code;
        int errnum;
    };
    const Case cases[] = {
        {2, ENOENT}, {258, ETIMEDOUT}, {0xFFFFFFFFUL, EFAULT}, {9, EBADF}, {57, 57}, {0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywCore::GetErrorMessage(c.code), std::strerror(c.errnum)) << c.code;
    }
}

TEST(GetErrorMessage, CodesThatNameNoErrnoValueGetTheFallbackText) {
    // Not cut down to the low bits, which would name error 5.
    EXPECT_EQ(ywCore::GetErrorMessage(0x100000005UL),
              "Error Code: 0x100000005 (4294967301). Error Message: <unavailable>.");
    EXPECT_EQ(ywCore::GetErrorMessage(0x80070005UL),
              "Error Code: 0x80070005 (2147942405). Error Message: <unavailable>.");
}

TEST(ToHResult, KeepsZeroAndNegativeAndWrapsOthers) {
    struct Case {
        std::int64_t code;
        HRESULT expected;
    };
    const Case cases[] = {
        {0, 0},
        {-1, -1},
        {-2147024891LL, -2147024891LL},
        {5, 0x80070005L},
        {0x12345, 0x80072345L},
        {0x7FFFFFFFFFFFFFFFLL, 0x8007FFFFL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(se_exception_initializer::ToHResult(c.code), c.expected) << c.code;
    }
}

TEST(ExceptionInfo, BuildingStepsFillMissingCodeMessageAndContext) {
    const info_t defaulted;
    EXPECT_EQ(defaulted.code, DWORD_ALL_BITS);
    EXPECT_TRUE(defaulted.message.empty());
    EXPECT_TRUE(defaulted.context.empty());

    const info_t no_code(0, "ctx", "msg");
    EXPECT_EQ(no_code.code, DWORD_ALL_BITS);
    EXPECT_EQ(no_code.message, "msg");
    EXPECT_EQ(no_code.context, "ctx");

    const info_t no_message(22, "ctx", "");
    EXPECT_EQ(no_message.code, 22u);
    EXPECT_EQ(no_message.message, std::strerror(EINVAL));
    EXPECT_EQ(no_message.context, "ctx");

    const info_t no_texts(258, "", "");
    EXPECT_EQ(no_texts.message, std::strerror(ETIMEDOUT));
    EXPECT_EQ(no_texts.context, no_texts.message);

    // 0xFFFFFFFF is a code of its own, not "no code".
    const info_t wait_failed(0xFFFFFFFFUL, "c", "m");
    EXPECT_EQ(wait_failed.code, 0xFFFFFFFFUL);
}

TEST(ExceptionClasses, CarryTheirCodeAndText) {
    const ywException yw(DWORD_ALL_BITS, "yw text");
    EXPECT_EQ(yw.GetErrorCode(), DWORD_ALL_BITS);
    EXPECT_STREQ(yw.what(), "yw text");
    const w32_exception w32(std::string("w32 text"), 6);
    EXPECT_EQ(w32.GetErrorCode(), 6u);
    EXPECT_STREQ(w32.what(), "w32 text");
    const std::runtime_error& base = w32;
    EXPECT_STREQ(base.what(), "w32 text");
}

}  // namespace
