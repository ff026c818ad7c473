// The process environment a program sets at start-up. Every step runs in a
// forked child, since it changes the environment and the umask of the
// process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "AsyncRpcCommon/service/ProcessEnvironment.h"
#include "core/host/directories.h"
#include "fork_harness.h"
#include "rpc_test_support.h"

namespace {

using ywAsyncRpcCommon::SetupLogsEnvironment;
using ywAsyncRpcCommon::SetupProcessEnvironment;

using ProcessEnvTest = rpctest::RpcTest;

std::string Env(const char* name) {
    const char* value = ::getenv(name);
    return value ? value : "<unset>";
}

TEST_F(ProcessEnvTest, SearchPathGainsProgramDirectoryAndSbin) {
    const std::string dir = zv::directories::GetProgramDirectory();
    struct Case {
        const char* path;  // null: unset
        std::string expected;
    };
    const Case cases[] = {
        {"/usr/bin", dir + ":/usr/bin:/sbin:/usr/sbin"},
        {"/usr/bin:", dir + ":/usr/bin:/sbin:/usr/sbin"},
        {nullptr, dir + ":/sbin:/usr/sbin"},
    };
    for (const auto& c : cases) {
        const auto outcome = fork_harness::RunInChild([&] {
            fork_harness::Checks checks;
            if (c.path) {
                ::setenv("PATH", c.path, 1);
            } else {
                ::unsetenv("PATH");
            }
            SetupProcessEnvironment();
            checks.Check(Env("PATH") == c.expected, "PATH is " + Env("PATH"));
            SetupProcessEnvironment();
            const std::string twice = dir + ":" + c.expected + ":/sbin:/usr/sbin";
            checks.Check(Env("PATH") == twice, "PATH after a second call is " + Env("PATH"));
            return checks.Failures();
        });
        EXPECT_EQ(outcome.report, "") << (c.path ? c.path : "unset");
    }
}

TEST_F(ProcessEnvTest, VariablesAndUmaskAreSetAndLogsKeptWhenPresent) {
    const std::string appData = rpctest::AppData().str();
    auto outcome = fork_harness::RunInChild([&] {
        fork_harness::Checks checks;
        ::setenv("zviagent_path", "stale", 1);
        ::setenv("zviagent_appdata", "stale", 1);
        ::setenv("LC_ALL", "de_DE.UTF-8", 1);
        ::setenv("zviagent_logs", "/no/such/folder", 1);
        ::umask(0);
        const std::string logs = SetupProcessEnvironment();
        checks.Check(logs == "/no/such/folder", "logs returned " + logs);
        checks.Check(Env("zviagent_logs") == "/no/such/folder", "logs is " + Env("zviagent_logs"));
        checks.Check(Env("zviagent_path") == zv::directories::GetProgramPath(),
                     "path is " + Env("zviagent_path"));
        checks.Check(Env("zviagent_appdata") == appData, "appdata is " + Env("zviagent_appdata"));
        checks.Check(Env("LC_ALL") == "C", "LC_ALL is " + Env("LC_ALL"));
        const mode_t mask = ::umask(0);
        checks.Check(mask == 027, "umask is " + std::to_string(mask));
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");

    zvtest::TempFolder folder("processenv");
    outcome = fork_harness::RunInChild([&] {
        fork_harness::Checks checks;
        ::unsetenv("zviagent_logs");
        const std::string logs = SetupProcessEnvironment();
        checks.Check(logs == appData + "/Logs", "logs returned " + logs);
        checks.Check(Env("zviagent_logs") == logs, "logs is " + Env("zviagent_logs"));
        checks.Check(SetupLogsEnvironment() == logs, "second read differs");
        // Files made from now on give the group no write and others nothing.
        const std::string file = folder.str("made");
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        struct stat info {};
        checks.Check(fd >= 0 && ::fstat(fd, &info) == 0 && (info.st_mode & 0777) == 0640,
                     "file mode " + std::to_string(info.st_mode & 0777));
        if (fd >= 0) ::close(fd);
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

}  // namespace
