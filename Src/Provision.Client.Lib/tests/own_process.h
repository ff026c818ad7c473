#pragma once
// Some choices are made once per process, on first use, and kept to its
// end (the package manager, the application-data folder). A test of such a
// choice runs its body in a new process of the test program that runs only
// that test, as every test has one under ctest, so that what earlier tests
// of a one-process run chose cannot decide its result.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/host/directories.h"
#include "environment_scope.h"
#include "netsys/ProcessCreation.h"

namespace installtest {

constexpr const char* kOwnProcessVariable = "ZVTEST_OWN_PROCESS";

// True in the test's own process: the caller runs its body. Otherwise runs
// the current test in a new process of this program, expects it to pass
// (its failures are printed above) and returns false: the caller returns.
inline bool InOwnProcess() {
    if (::getenv(kOwnProcessVariable)) return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const EnvironmentScope marker(kOwnProcessVariable, "1");
    const DWORD rc = ywnetsys::ExecuteProcess(
        zv::directories::GetProgramPath(),
        std::vector<std::string>{"--gtest_filter=" + name, "--gtest_brief=1"}, 120000, nullptr,
        false);
    EXPECT_EQ(rc, 0u) << name << " failed in its own process";
    return false;
}

}  // namespace installtest
