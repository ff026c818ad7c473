#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/host/directories.h"

namespace {

constexpr const char* kName = "ZV_DIRECTORIES_TEST_VARIABLE";

class EnvironmentVariables : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(kName); }
    void TearDown() override { ::unsetenv(kName); }
};

TEST_F(EnvironmentVariables, UnsetAndEmptyReadTheSame) {
    enum class State { unset, empty, value };
    for (State state : {State::unset, State::empty, State::value}) {
        ::unsetenv(kName);
        if (state == State::empty) ::setenv(kName, "", 1);
        if (state == State::value) ::setenv(kName, "some value", 1);

        std::string out = "untouched";
        const bool found = zv::TryGetEnvironmentVariable(kName, out);
        if (state == State::value) {
            EXPECT_EQ(zv::GetEnvironmentVariable(kName), "some value");
            EXPECT_TRUE(found);
            EXPECT_EQ(out, "some value");
        } else {
            EXPECT_EQ(zv::GetEnvironmentVariable(kName), "");
            EXPECT_FALSE(found);
            EXPECT_EQ(out, "untouched");
        }
    }
}

TEST_F(EnvironmentVariables, SettingOverwritesAndEmptyRemoves) {
    std::error_code ec(EIO, std::generic_category());
    zv::SetEnvironmentVariable(kName, "first", ec);
    EXPECT_EQ(ec.value(), 0);
    EXPECT_EQ(ec.category(), std::system_category());
    zv::SetEnvironmentVariable(kName, "second", ec);
    EXPECT_STREQ(::getenv(kName), "second");

    zv::SetEnvironmentVariable(kName, "", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(::getenv(kName), nullptr);  // removed, not set to empty
    EXPECT_EQ(zv::GetEnvironmentVariable(kName), "");
    std::string out = "untouched";
    EXPECT_FALSE(zv::TryGetEnvironmentVariable(kName, out));
    EXPECT_EQ(out, "untouched");

    // Removing what is not there is no failure.
    zv::SetEnvironmentVariable(kName, "", ec);
    EXPECT_FALSE(ec);
}

TEST_F(EnvironmentVariables, FailureShowsOnlyInTheErrorCode) {
    for (const char* bad_name : {"", "A=B"}) {
        std::error_code ec;
        EXPECT_NO_THROW(zv::SetEnvironmentVariable(bad_name, "value", ec));
        EXPECT_EQ(ec, std::error_code(EINVAL, std::system_category())) << "[" << bad_name << "]";
    }
}

}  // namespace
