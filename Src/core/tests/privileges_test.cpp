// User-id switches of the process privileges and the effective-user changer.
// Steps that change user ids run in a forked child of the test process.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/process/ProcessPrivileges.h"
#include "fork_harness.h"
#include "log_capture.h"

namespace {

using fork_harness::Checks;
using fork_harness::RunInChild;
using ywCore::EffectiveUIDChanger;
using ywCore::ProcessPrivileges;
using zvtest::LinesContaining;
using zvtest::StartLogCapture;

constexpr uid_t kUser = 65534;
constexpr DWORD kFailed = 0xFFFFFFFFUL;

struct Ids {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
};

Ids CurrentIds() {
    Ids ids;
    ::getresuid(&ids.real, &ids.effective, &ids.saved);
    return ids;
}

std::string IdsText(const Ids& ids) {
    return "(" + std::to_string(ids.real) + ", " + std::to_string(ids.effective) + ", " +
           std::to_string(ids.saved) + ")";
}

bool Logged(const std::string& fragment) {
    return !LinesContaining(fragment).empty();
}

class PrivilegesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "user-id switches need a test run as root";
        StartLogCapture();
    }
};

TEST_F(PrivilegesTest, RootProcessStaysRootThroughReduceAndElevate) {
    auto* privileges = ProcessPrivileges::instance();
    EXPECT_EQ(privileges->reduce(), 0u);
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_TRUE(Logged("status [succeeded]"));

    EXPECT_EQ(privileges->elevate(), 0u);
    EXPECT_TRUE(Logged("process has elevated privileges"));
    EXPECT_EQ(privileges->GetEffectiveUIDChanger()->GetOriginalUid(), 0u);
}

TEST_F(PrivilegesTest, SetUidRootStartSwapsIdsAndKeepsTheWayBack) {
    const auto outcome = RunInChild([] {
        Checks checks;
        if (::setresuid(kUser, 0, 0) != 0) return std::string("setresuid failed");
        auto* privileges = ProcessPrivileges::instance();
        checks.Check(privileges->GetRealUid() == kUser && privileges->GetEffectiveUid() == 0,
                     "recorded ids");

        checks.Check(privileges->reduce() == 0, "first reduce result");
        Ids ids = CurrentIds();
        checks.Check(ids.real == 0 && ids.effective == kUser,
                     "after reduce: real 0, effective user; got " + IdsText(ids));
        checks.Check(Logged("switching RUID with EUID"), "swap line");

        checks.Check(privileges->elevate() == 0, "elevate result");
        checks.Check(::geteuid() == 0, "effective root after elevate");

        checks.Check(privileges->reduce() == 0, "second reduce result");
        ids = CurrentIds();
        checks.Check(ids.real == 0 && ids.effective == kUser,
                     "after second reduce: real 0, effective user; got " + IdsText(ids));
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

TEST_F(PrivilegesTest, OrdinaryUserCannotElevate) {
    const auto outcome = RunInChild([] {
        Checks checks;
        if (::setresuid(kUser, kUser, kUser) != 0) return std::string("setresuid failed");
        auto* privileges = ProcessPrivileges::instance();

        checks.Check(privileges->reduce() == 0, "reduce result");
        checks.Check(Logged("process has non-elevated privileges"), "non-elevated line");

        // seteuid to the user's own id succeeds, but the process is no root.
        checks.Check(privileges->elevate() == kFailed, "elevate must report the failure");
        checks.Check(::geteuid() == kUser, "effective id unchanged");
        checks.Check(Logged("attempting to change RUID/EUID of the process to [0]"),
                     "attempt line");
        checks.Check(Logged("status [failed]"), "failed status line");
        const auto idLines =
            LinesContaining("process privileges : RUID [65534], EUID [65534], SUID [65534]");
        checks.Check(idLines.size() == 1 &&
                         idLines[0].full.find("ywCore::ProcessPrivileges::elevate() - ") !=
                             std::string::npos,
                     "privileges line under elevate's name");
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

TEST_F(PrivilegesTest, ChangerSwitchesOnlyWhenNeededAndRestoresOnRequest) {
    const auto outcome = RunInChild([] {
        Checks checks;
        {
            EffectiveUIDChanger changer(kUser, 0, true);
            checks.Check(changer.IsEffectiveRoot(), "starts as root");
            checks.Check(changer.elevate() == 0, "elevate as root is a no-op");
        }
        checks.Check(::geteuid() == kUser, "restore flag set: destructor switched to the user");
        {
            EffectiveUIDChanger changer(kUser, 0, false);
            checks.Check(changer.restore() == 0, "restore while not root is a no-op");
            checks.Check(changer.elevate() == 0, "elevate to root with real id 0");
            checks.Check(::geteuid() == 0, "effective root after elevate");
        }
        checks.Check(::geteuid() == 0, "restore flag clear: destructor leaves the id");

        if (::setresuid(kUser, kUser, kUser) != 0) return std::string("setresuid failed");
        EffectiveUIDChanger changer(kUser, 0, false);
        errno = 0;
        checks.Check(changer.elevate() == -1 && errno == EPERM, "failed seteuid gives -1, EPERM");
        checks.Check(changer.GetOriginalUid() == kUser && changer.GetTargetUid() == 0,
                     "stored ids");
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

TEST(PrivilegesNameTest, EffectiveUserNameComesFromThePasswordDatabase) {
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ywCore::GetEffectiveUserName(), entry->pw_name);
}

}  // namespace
