#include "Provision.Client.Lib/base/ExecutionMode.h"

#include <gtest/gtest.h>

namespace {

using ProvisionClientLib::ExecutionModeFromString;
using ProvisionClientLib::ExecutionModeToString;

TEST(ExecutionMode, TextsConvertExactlyAndUnknownsFallBackToAgent) {
    const struct {
        const char* text;
        std::int64_t mode;
    } cases[] = {{"agent", 0},   {"provision", 1}, {"upgrade", 2}, {"Provision", 0},
                 {"UPGRADE", 0}, {"Upgrade", 0},   {"", 0},        {"provision ", 0}};
    for (const auto& c : cases) EXPECT_EQ(c.mode, ExecutionModeFromString(c.text)) << c.text;

    EXPECT_EQ("agent", ExecutionModeToString(0));
    EXPECT_EQ("provision", ExecutionModeToString(1));
    EXPECT_EQ("upgrade", ExecutionModeToString(2));
    EXPECT_EQ("agent", ExecutionModeToString(3));
    EXPECT_EQ("agent", ExecutionModeToString(7));
    EXPECT_EQ("agent", ExecutionModeToString(-1));
}

}  // namespace
