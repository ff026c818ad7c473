// The message of the zv exceptions as given at construction.
#include "core/errors/BasicException.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Exception = zv::basic_exception<std::string>;

TEST(BasicExceptionTest, MessageFromACStringOrAStringANullPointerGivesAnEmptyOne) {
    const char* const none = nullptr;
    EXPECT_STREQ("", Exception(none).what());
    EXPECT_STREQ("", Exception("").what());
    EXPECT_STREQ("disk full", Exception("disk full").what());
    EXPECT_STREQ("disk full", Exception(std::string("disk full")).what());
}

}  // namespace
