// The job engine's privilege drop at start: which calls it makes as root and
// as another user, and that a failed call stops the start instead of
// leaving jobs to run as root.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors/exceptions.h"
#include "jobengine/app/PrivilegeDrop.h"

namespace {

// The calls the drop made, as "name(argument)", and the one that fails.
struct PrivilegeFake {
    uid_t euid = 0;
    uid_t ruid = 0;
    gid_t egid = 0;
    gid_t rgid = 0;
    std::string failing;
    int error = 0;
    std::vector<std::string> calls;
};
PrivilegeFake privilegeFake;

int PrivilegeSet(const char* name, unsigned id) {
    privilegeFake.calls.push_back(std::string(name) + "(" + std::to_string(id) + ")");
    if (privilegeFake.failing != name) return 0;
    errno = privilegeFake.error;
    return -1;
}

const JobEngine::PrivilegeCalls kFakePrivilegeCalls = {
    [] { return privilegeFake.euid; },
    [] { return privilegeFake.ruid; },
    [](uid_t id) { return PrivilegeSet("setuid", id); },
    [](uid_t id) { return PrivilegeSet("seteuid", id); },
    [] { return privilegeFake.egid; },
    [] { return privilegeFake.rgid; },
    [](gid_t id) { return PrivilegeSet("setgid", id); },
    [](gid_t id) { return PrivilegeSet("setegid", id); },
};

struct DropCase {
    const char* name;
    uid_t euid, ruid;
    gid_t egid, rgid;
    std::vector<std::string> calls;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class PrivilegeDropTest : public ::testing::TestWithParam<DropCase> {
protected:
    void SetUp() override { privilegeFake = PrivilegeFake(); }
};

// Root's effective IDs go to the starting user's and group's; a process
// that is not effective root changes nothing.
TEST_P(PrivilegeDropTest, MakesTheCallsOfItsIds) {
    const DropCase& c = GetParam();
    privilegeFake.euid = c.euid;
    privilegeFake.ruid = c.ruid;
    privilegeFake.egid = c.egid;
    privilegeFake.rgid = c.rgid;
    JobEngine::DropPrivileges(kFakePrivilegeCalls);
    EXPECT_EQ(c.calls, privilegeFake.calls);
}

const DropCase kDropCases[] = {
    {"SetUserIdRootStartedByAUser", 0, 1000, 1000, 1000, {"setuid(0)", "seteuid(1000)"}},
    {"SetUserAndGroupIdRoot",
     0,
     1000,
     0,
     1001,
     {"setuid(0)", "seteuid(1000)", "setgid(0)", "setegid(1001)"}},
    {"StartedByRoot", 0, 0, 0, 0, {"setuid(0)", "seteuid(0)", "setgid(0)", "setegid(0)"}},
    {"AnotherUser", 1000, 1000, 1000, 1000, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrivilegeDropTest, ::testing::ValuesIn(kDropCases),
                         [](const ::testing::TestParamInfo<DropCase>& info) {
                             return std::string(info.param.name);
                         });

struct FailedDropCase {
    const char* failing;
    int error;
    std::size_t callsMade;  // up to and including the failed one
};

void PrintTo(const FailedDropCase& c, std::ostream* os) {
    *os << c.failing;
}

class PrivilegeDropFailureTest : public ::testing::TestWithParam<FailedDropCase> {
protected:
    void SetUp() override { privilegeFake = PrivilegeFake(); }
};

// Each call is checked: the first failure throws with its errno and the
// system's text, and no later call is made.
TEST_P(PrivilegeDropFailureTest, ThrowsWithTheSystemError) {
    const FailedDropCase& c = GetParam();
    privilegeFake.ruid = 1000;
    privilegeFake.rgid = 1000;
    privilegeFake.failing = c.failing;
    privilegeFake.error = c.error;
    try {
        JobEngine::DropPrivileges(kFakePrivilegeCalls);
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(static_cast<DWORD>(c.error), e.GetErrorCode());
        EXPECT_EQ("failed to drop privileges: " + std::system_category().message(c.error),
                  e.what());
    }
    EXPECT_EQ(c.callsMade, privilegeFake.calls.size());
}

const FailedDropCase kFailedDropCases[] = {
    {"setuid", EPERM, 1},
    {"seteuid", EAGAIN, 2},
    {"setgid", EPERM, 3},
    {"setegid", EINVAL, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrivilegeDropFailureTest, ::testing::ValuesIn(kFailedDropCases),
                         [](const ::testing::TestParamInfo<FailedDropCase>& info) {
                             return std::string(info.param.failing);
                         });

}  // namespace
