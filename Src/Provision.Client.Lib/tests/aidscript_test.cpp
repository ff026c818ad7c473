// The shipped service-control script with a fake systemctl first on PATH:
// which systemctl calls each verb makes, the exit statuses of "status", and
// the pid file it leaves in "/var/run" under a "zvtest-<uuid>" name. The
// script asks systemctl only where systemd runs, which it tells from
// systemd's run-time folder; the tests run a copy that looks for that
// folder in their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "netsys/ProcessCreation.h"
#include "servicemanager_test_support.h"

namespace {

namespace fs = boost::filesystem;
using svctest::Lines;
using svctest::TestService;
using svctest::WriteExecutable;

const std::string kScript = std::string(ZV_PACKAGING_DIR) + "/zviagentaid.sh";

// Logs each call's arguments; "loaded.<unit>" makes a unit known,
// "active.<unit>" running, "fail.<command>" makes that command fail; the
// main pid is 4321.
constexpr const char* kFakeSystemctl = R"sh(#!/bin/sh
d=$(dirname "$0")/..
echo "$*" >> "$d/systemctl.log"
echo "$PATH" > "$d/path"
unit=$(eval echo "\${$#}")
case "$1 $2" in
    "show --property=LoadState")
        if [ -f "$d/loaded.$unit" ]; then echo loaded; else echo not-found; fi; exit 0 ;;
    "show --property=MainPID") echo 4321; exit 0 ;;
    "is-active --quiet") [ -f "$d/active.$unit" ] && exit 0; exit 3 ;;
esac
[ -f "$d/fail.$1" ] && exit 1
exit 0
)sh";

class AidScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(folder.str("bin"));
        WriteExecutable(folder.str("bin/systemctl"), kFakeSystemctl);
        unit = service.name() + ".service";
        std::string text = zvtest::ReadFile(kScript);
        ASSERT_NE(text.find("/run/systemd/system"), std::string::npos);
        boost::algorithm::replace_all(text, "/run/systemd/system", folder.str("systemd"));
        WriteExecutable(script, text);
        fs::create_directory(folder.str("systemd"));
    }

    DWORD Run(const std::string& verb) {
        fs::remove(folder.str("systemctl.log"));
        const std::string path = "PATH=" + folder.str("bin") + ":" + ::getenv("PATH");
        return ywnetsys::ExecuteProcess(
            "/usr/bin/env", {path, "/bin/sh", script, verb, service.name()}, 20000, nullptr, false);
    }
    std::vector<std::string> Calls() { return Lines(folder.str("systemctl.log")); }
    void Mark(const std::string& what) { zvtest::WriteFile(folder.str(what), ""); }

    zvtest::TempFolder folder;
    const std::string script = folder.str("zviagentaid.sh");
    TestService service;
    std::string unit;
};

TEST_F(AidScriptTest, ParsesAsShell) {
    EXPECT_EQ(ywnetsys::ExecuteProcess("/bin/sh", std::vector<std::string>{"-n", kScript}, 20000,
                                       nullptr, false),
              0u);
}

TEST_F(AidScriptTest, EachVerbCallsSystemctlForTheUnit) {
    const std::string loadState = "show --property=LoadState --value " + unit;
    const std::string mainPid = "show --property=MainPID --value " + unit;
    struct Row {
        std::string verb;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        // A start asked for begins the unit's start limit afresh.
        {"start", {"reset-failed " + unit, "start " + unit, mainPid}},
        {"stop", {"stop " + unit}},
        // A unit that does not run may have an agent started by hand beside
        // it, which would keep the unit's agent from starting.
        {"restart", {"is-active --quiet " + unit, "restart " + unit}},
        {"enable", {"enable " + unit}},
        {"disable", {"disable " + unit}},
        {"stopanddisable", {"disable " + unit, "stop " + unit}},
        {"status", {loadState, "is-active --quiet " + unit, mainPid}},
    };
    Mark("loaded." + unit);
    Mark("active." + unit);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.verb);
        EXPECT_EQ(Run(row.verb), 0u);
        EXPECT_EQ(Calls(), row.calls);
    }
    EXPECT_EQ(Run("unknown"), 2u);
    EXPECT_TRUE(Calls().empty());
    // Its own tools stay reachable whatever PATH it was given.
    EXPECT_EQ(zvtest::ReadFile(folder.str("path")),
              folder.str("bin") + ":" + ::getenv("PATH") + ":/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST_F(AidScriptTest, StatusTellsRunningStoppedAndUnknownApart) {
    EXPECT_EQ(Run("status"), 4u);
    Mark("loaded." + unit);
    EXPECT_EQ(Run("status"), 3u);
    EXPECT_FALSE(fs::exists(service.VarRunPid()));
    Mark("active." + unit);
    EXPECT_EQ(Run("status"), 0u);
    EXPECT_EQ(zvtest::ReadFile(service.VarRunPid()), "4321\n");
}

TEST_F(AidScriptTest, StatusReplacesThePidFileWholeInsteadOfRewritingIt) {
    // Every status of a running service rewrites the pid file while another
    // caller may be reading it: a reader that opened the old file must keep
    // reading the old pid whole, never a truncated file.
    zvtest::WriteFile(service.VarRunPid(), "111\n");
    std::ifstream held(service.VarRunPid());
    ASSERT_TRUE(held.is_open());
    Mark("loaded." + unit);
    Mark("active." + unit);
    EXPECT_EQ(Run("status"), 0u);
    std::string text((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "111\n");
    EXPECT_EQ(zvtest::ReadFile(service.VarRunPid()), "4321\n");
}

// A systemctl that is installed while another init runs cannot answer: the
// script goes by the pid file and the service's program beside it (none
// for this service).
TEST_F(AidScriptTest, WithoutSystemdRunningSystemctlIsNotAsked) {
    fs::remove(folder.str("systemd"));
    Mark("loaded." + unit);
    Mark("active." + unit);
    EXPECT_EQ(Run("status"), 4u);
    EXPECT_EQ(Run("start"), 5u);
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(fs::exists(service.VarRunPid()));
}

TEST_F(AidScriptTest, StartWritesThePidFileOnlyWhenItSucceeded) {
    Mark("fail.start");
    EXPECT_EQ(Run("start"), 1u);
    EXPECT_FALSE(fs::exists(service.VarRunPid()));
    fs::remove(folder.str("fail.start"));
    EXPECT_EQ(Run("start"), 0u);
    EXPECT_EQ(zvtest::ReadFile(service.VarRunPid()), "4321\n");

    // A failed disable still stops, and the failure is reported.
    Mark("fail.disable");
    EXPECT_EQ(Run("stopanddisable"), 1u);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"disable " + unit, "stop " + unit}));
}

}  // namespace
