// Machine identity sources and the operating-system version text of the
// process globals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings/globals.h"
#include "globals_test_support.h"
#include "log_capture.h"

namespace {

using globals_test::GlobalsTest;

constexpr const char* kEtc = "/etc/machine-id";
constexpr const char* kDbus = "/var/lib/dbus/machine-id";

struct IdentityCase {
    const char* what;
    const char* etc;   // null: the file cannot be read
    const char* dbus;  // null: the file cannot be read
    long hostId;
    const char* expected;
    std::vector<std::string> read;
};

TEST_F(GlobalsTest, MachineIdentityFallsThroughToTheFirstNonBlankSource) {
    const IdentityCase cases[] = {
        {"first file", "abc123DEF\n", "other\n", 1, "abc123DEF", {kEtc}},
        {"white space trimmed at both ends", " \t id-1 \r\n", nullptr, 1, "id-1", {kEtc}},
        {"first file missing", nullptr, "dbus-id\n", 1, "dbus-id", {kEtc, kDbus}},
        // A first file with a bare line end names no machine: the next
        // source is used, never an empty identity.
        {"first file blank", "\n", "dbus-id\n", 1, "dbus-id", {kEtc, kDbus}},
        {"both blank", "\n", " \n", 0x7f0101, "0x7f0101", {kEtc, kDbus}},
        {"both missing", nullptr, nullptr, 0x1a2b3c, "0x1a2b3c", {kEtc, kDbus}},
        {"negative host id", nullptr, nullptr, -2, "0xfffffffffffffffe", {kEtc, kDbus}},
        {"zero host id", nullptr, "", 0, "0x0", {kEtc, kDbus}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ywCore::globals::destroy();
        host.files.clear();
        host.filesRead.clear();
        if (c.etc) host.files[kEtc] = c.etc;
        if (c.dbus) host.files[kDbus] = c.dbus;
        host.hostId = c.hostId;
        zvtest::ClearLog();
        EXPECT_EQ(Value("COMPUTERTEXTUALSID"), c.expected);
        EXPECT_EQ(host.filesRead, c.read);
        const auto texts = zvtest::TakeLogTexts();
        bool logged = false;
        for (const auto& t : texts)
            logged |= t == std::string("Computer's Textual Sid: ") + c.expected;
        EXPECT_TRUE(logged);
    }
}

TEST(GlobalsOsVersion, ReleaseGivesMajorMinorZeroBuild) {
    const struct {
        const char* release;
        const char* expected;
    } cases[] = {
        {"5.15.0-91-generic", "5.15.0.0"},
        {"6.1.55-1-lts", "6.1.0.55"},
        {"4.18.0-513.el8.x86_64", "4.18.0.0"},
        {"generic", "0.0.0.0"},
        {"", "0.0.0.0"},
        {"6", "6.0.0.0"},
        {"1.2.3.4.5.6", "1.2.0.3"},
        {"3,10,7", "3.10.0.7"},
        {"2.6.32+deb", "2.6.0.32"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywCore::detail::OsVersionFromRelease(c.release), c.expected) << c.release;
    }
}

TEST_F(GlobalsTest, OsTypeIsUpperCaseWhileTheRuntimeTypeKeepsItsCase) {
    host.sysname = "Linux";
    host.release = "5.15.0-91-generic";
    EXPECT_EQ(Value("OSTYPE"), "LINUX");
    EXPECT_EQ(Value("RUNTIME_OSTYPE"), "Linux");
    EXPECT_EQ(Value("OSVERSION"), "5.15.0.0");
    EXPECT_EQ(Value("RUNTIME_OSVERSION"), Value("OSVERSION"));
}

}  // namespace
