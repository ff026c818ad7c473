// The job engine's privilege drop at start: a set-user-ID or set-group-ID
// root program started by another user ends with every id that user's,
// its groups the user's own, and root out of reach; root's own start and a
// start without root ids change nothing; and a step that fails or does
// not take stops the start instead of leaving jobs to run as root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors/exceptions.h"
#include "jobengine/app/PrivilegeDrop.h"

namespace {

// The ids of a process under the kernel's rules for these calls (root
// sets any id, others only to one of their own), the calls that change
// them as "name(arguments)", and the one that fails or that answers 0
// without changing anything.
struct Ids {
    uid_t r, e, s;
};
struct PrivilegeFake {
    Ids uid{0, 0, 0};
    Ids gid{0, 0, 0};
    std::vector<gid_t> groups;
    std::string failing;
    int error = 0;
    std::string ignored;
    // Goes through whatever the ids are (as if something let root back in).
    std::string regains;
    std::vector<std::string> calls;
};
PrivilegeFake fake;

bool Own(const Ids& ids, unsigned id) {
    return id == ids.r || id == ids.e || id == ids.s;
}

// Records the call; -1 with errno for the failing one, 1 for an ignored
// one (answers 0, changes nothing), 0 when it goes ahead.
int Enter(const std::string& name, const std::vector<unsigned>& arguments) {
    std::string call = name + "(";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        call += (i == 0 ? "" : ",") + std::to_string(arguments[i]);
    }
    fake.calls.push_back(call + ")");
    if (fake.failing == name) {
        errno = fake.error;
        return -1;
    }
    return fake.ignored == name ? 1 : 0;
}

int Refused() {
    errno = EPERM;
    return -1;
}

int SetIds(Ids& ids, const char* name, unsigned r, unsigned e, unsigned s) {
    const int entered = Enter(name, {r, e, s});
    if (entered != 0) return std::min(entered, 0);
    if (fake.uid.e != 0 && !(Own(ids, r) && Own(ids, e) && Own(ids, s))) return Refused();
    ids = {r, e, s};
    return 0;
}

int SetId(Ids& ids, const char* name, unsigned id) {
    const int entered = Enter(name, {id});
    if (entered != 0) return std::min(entered, 0);
    if (fake.uid.e == 0 || fake.regains == name) {
        ids = {id, id, id};
    } else if (id == ids.r || id == ids.s) {
        ids.e = id;
    } else {
        return Refused();
    }
    return 0;
}

const JobEngine::PrivilegeCalls kFakeCalls = {
    [](uid_t* r, uid_t* e, uid_t* s) {
        *r = fake.uid.r, *e = fake.uid.e, *s = fake.uid.s;
        return 0;
    },
    [](gid_t* r, gid_t* e, gid_t* s) {
        *r = fake.gid.r, *e = fake.gid.e, *s = fake.gid.s;
        return 0;
    },
    [](uid_t, gid_t group) {
        return std::vector<gid_t>{group, 27};
    },
    [](std::size_t count, const gid_t* groups) {
        const int entered = Enter("setgroups", std::vector<unsigned>(groups, groups + count));
        if (entered != 0) return std::min(entered, 0);
        if (fake.uid.e != 0) return Refused();
        fake.groups.assign(groups, groups + count);
        return 0;
    },
    [](gid_t r, gid_t e, gid_t s) { return SetIds(fake.gid, "setresgid", r, e, s); },
    [](uid_t r, uid_t e, uid_t s) { return SetIds(fake.uid, "setresuid", r, e, s); },
    [](uid_t id) { return SetId(fake.uid, "setuid", id); },
    [](gid_t id) { return SetId(fake.gid, "setgid", id); },
};

std::string Text(const Ids& ids) {
    return std::to_string(ids.r) + "," + std::to_string(ids.e) + "," + std::to_string(ids.s);
}

struct DropCase {
    const char* name;
    Ids uid, gid;
    std::vector<std::string> calls;
    // The ids afterwards.
    unsigned user, group;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class PrivilegeDropTest : public ::testing::TestWithParam<DropCase> {
protected:
    void SetUp() override { fake = PrivilegeFake(); }
};

TEST_P(PrivilegeDropTest, EndsWithTheStartingUsersIds) {
    const DropCase& c = GetParam();
    fake.uid = c.uid;
    fake.gid = c.gid;
    JobEngine::DropPrivileges(kFakeCalls);
    EXPECT_EQ(c.calls, fake.calls);
    const std::string user = std::to_string(c.user);
    const std::string group = std::to_string(c.group);
    EXPECT_EQ(user + "," + user + "," + user, Text(fake.uid));
    EXPECT_EQ(group + "," + group + "," + group, Text(fake.gid));
}

const DropCase kDropCases[] = {
    {"SetUserIdRootStartedByAUser",
     {1000, 0, 0},
     {1000, 1000, 1000},
     {"setgroups(1000,27)", "setresgid(1000,1000,1000)", "setresuid(1000,1000,1000)", "setuid(0)",
      "setgid(0)"},
     1000,
     1000},
    {"SetUserAndGroupIdRoot",
     {1000, 0, 0},
     {1001, 0, 0},
     {"setgroups(1001,27)", "setresgid(1001,1001,1001)", "setresuid(1000,1000,1000)", "setuid(0)",
      "setgid(0)"},
     1000,
     1001},
    // Not root: its groups cannot be set, and are the user's already.
    {"SetGroupIdRootOnly",
     {1000, 1000, 1000},
     {1000, 0, 0},
     {"setresgid(1000,1000,1000)", "setresuid(1000,1000,1000)", "setuid(0)", "setgid(0)"},
     1000,
     1000},
    {"StartedByRoot", {0, 0, 0}, {0, 0, 0}, {}, 0, 0},
    {"AnotherUser", {1000, 1000, 1000}, {1000, 1000, 1000}, {}, 1000, 1000},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrivilegeDropTest, ::testing::ValuesIn(kDropCases),
                         [](const ::testing::TestParamInfo<DropCase>& info) {
                             return std::string(info.param.name);
                         });

struct FailedDropCase {
    const char* name;
    const char* failing;  // fails with the error
    int error;
    const char* ignored;  // answers 0 and changes nothing
    const char* regains;  // goes through after the drop
    std::string text;     // after "failed to drop privileges: "; empty: the error's
    std::size_t callsMade;
};

void PrintTo(const FailedDropCase& c, std::ostream* os) {
    *os << c.name;
}

class PrivilegeDropFailureTest : public ::testing::TestWithParam<FailedDropCase> {
protected:
    void SetUp() override { fake = PrivilegeFake(); }
};

TEST_P(PrivilegeDropFailureTest, StopsTheStart) {
    const FailedDropCase& c = GetParam();
    fake.uid = {1000, 0, 0};
    fake.gid = {1000, 0, 0};
    fake.failing = c.failing;
    fake.error = c.error;
    fake.ignored = c.ignored;
    fake.regains = c.regains;
    try {
        JobEngine::DropPrivileges(kFakeCalls);
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        const int code = c.error != 0 ? c.error : EPERM;
        EXPECT_EQ(static_cast<DWORD>(code), e.GetErrorCode());
        EXPECT_EQ("failed to drop privileges: " +
                      (c.text.empty() ? std::system_category().message(code) : c.text),
                  e.what());
    }
    EXPECT_EQ(c.callsMade, fake.calls.size());
}

const FailedDropCase kFailedDropCases[] = {
    {"SetgroupsFails", "setgroups", EPERM, "", "", "", 1},
    {"SetresgidFails", "setresgid", EAGAIN, "", "", "", 2},
    {"SetresuidFails", "setresuid", EAGAIN, "", "", "", 3},
    {"UserIdsNotChanged", "", 0, "setresuid", "",
     "the ids are user [1000,0,0], group [1000,1000,1000]", 3},
    {"GroupIdsNotChanged", "", 0, "setresgid", "",
     "the ids are user [1000,1000,1000], group [1000,0,0]", 3},
    {"RootUserHadAgain", "", 0, "", "setuid", "user id 0 can be had again", 4},
    {"RootGroupHadAgain", "", 0, "", "setgid", "group id 0 can be had again", 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, PrivilegeDropFailureTest, ::testing::ValuesIn(kFailedDropCases),
                         [](const ::testing::TestParamInfo<FailedDropCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
