#pragma once
// The plug-in API's failures: a w32_exception with a code and an exact text.
#include <gtest/gtest.h>

#include <string>

#include "w32_failure.h"

namespace pluginapitest {

template <class Call>
void ExpectW32(Call call, DWORD code, const std::string& text) {
    const w32_exception e = zvtest::Failure(call);
    EXPECT_EQ(code, e.GetErrorCode()) << text;
    EXPECT_EQ(text, e.what());
}

}  // namespace pluginapitest
