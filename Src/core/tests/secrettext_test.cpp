// A clear-text secret that overwrites its bytes.
#include "core/security/SecretText.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using ywCore::SecretText;

TEST(SecretText, CopiesAndAssignmentsHoldTheText) {
    SecretText first("alpha");
    SecretText copy(first);
    EXPECT_EQ(copy.str(), "alpha");
    copy = std::string("a much longer replacement text than the first one");
    EXPECT_EQ(copy.str(), "a much longer replacement text than the first one");
    copy = first;
    EXPECT_EQ(copy.str(), "alpha");
    EXPECT_EQ(first.str(), "alpha");
    EXPECT_EQ(SecretText(static_cast<const char*>(nullptr)).str(), "");
}

// A short text lives inside the string object itself: a move must not leave
// its bytes behind in the source.
TEST(SecretText, AMovedFromSecretIsWiped) {
    SecretText source("short");
    const char* bytes = source.c_str();
    SecretText target(std::move(source));
    EXPECT_EQ(target.str(), "short");
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(std::string(bytes, 5), std::string(5, '\0'));

    SecretText other("pass");
    const char* otherBytes = other.c_str();
    target = std::move(other);
    EXPECT_EQ(target.str(), "pass");
    EXPECT_EQ(std::string(otherBytes, 4), std::string(4, '\0'));
}

TEST(SecretText, WipeOverwritesTheBytesInPlace) {
    SecretText secret(std::string(64, 'x'));
    const char* bytes = secret.c_str();
    secret.wipe();
    EXPECT_TRUE(secret.empty());
    // Emptying keeps the buffer: the old bytes are zeros there now.
    EXPECT_EQ(std::string(bytes, 64), std::string(64, '\0'));
}

}  // namespace
