#pragma once
// A temporary agent folder D for the install work's tests: "zviagent_path"
// is D/zviagent, D/zviagentaid.sh is a fake service-control script and D/bin
// (first on the PATH) takes fake package tools. The fakes record their
// argument vectors; nothing real is installed, started or stopped, and the
// environment is put back afterwards.
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "Provision.Client.Lib/install/LinuxServiceManager.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "environment_scope.h"
#include "log_capture.h"
#include "netsys/ProcessCreation.h"
#include "netsys/ProcessRegistry.h"
#include "servicemanager_test_support.h"

namespace installtest {

using Calls = std::vector<std::string>;

inline std::string PathWithFirst(const std::string& folder) {
    const char* path = ::getenv("PATH");
    return folder + ":" + (path ? path : "");
}

// Records "<verb> <name>" per run. "exit.<verb>" holds the exit status,
// "exit.<verb>.<name>" one for that service only, "hold.<verb>" keeps the
// run going until "release" appears, "run.<verb>" is run first with the
// service's name, and "stop" kills the process whose pid "victim" holds
// (the service's process).
constexpr const char* kFakeScript = R"sh(#!/bin/sh
d=$(dirname "$0")
[ $# -eq 2 ] || { echo "argc $#" >> "$d/calls"; exit 64; }
echo "$1 $2" >> "$d/calls"
[ -x "$d/run.$1" ] && "$d/run.$1" "$2"
if [ -f "$d/hold.$1" ]; then
    : > "$d/running.$1"
    n=0
    while [ ! -f "$d/release" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
    : > "$d/done.$1"
fi
[ "$1" = stop ] && [ -f "$d/victim" ] && kill "$(cat "$d/victim")"
[ -f "$d/exit.$1.$2" ] && exit "$(cat "$d/exit.$1.$2")"
[ -f "$d/exit.$1" ] && exit "$(cat "$d/exit.$1")"
exit 0
)sh";

class InstallWorkFixture : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        ::chmod(D().c_str(), 0700);
        svctest::WriteExecutable(D("zviagentaid.sh"), kFakeScript);
        boost::filesystem::create_directories(D("bin"));
    }
    void TearDown() override {
        for (const auto& helper : m_helpers) helper->KillWaitTotal(5000);
        ProvisionClientLib::LinuxServiceManager::destroy();
        ywnetsys::ProcessRegistry::destroy();
        if (ProvisionClientLib::ProvisionTaskExecuter::exists()) {
            ProvisionClientLib::ProvisionTaskExecuter::destroy();
        }
        FreshLogCaptureTest::TearDown();
    }

    std::string D(const std::string& name = "") const { return m_dir.str(name); }
    void ExitWith(const std::string& verb, int status) const {
        zvtest::WriteFile(D("exit." + verb), std::to_string(status));
    }
    void ExitWith(const std::string& verb, const std::string& service, int status) const {
        zvtest::WriteFile(D("exit." + verb + "." + service), std::to_string(status));
    }
    Calls ScriptCalls() const { return svctest::Lines(D("calls")); }
    void ForgetCalls() const { boost::filesystem::remove(D("calls")); }

    // A copy of "sleep" at `program`, running as the service's process: its
    // pid is in the service's pid file and is what the fake "stop" kills.
    void RunServiceProcess(const std::string& program) {
        namespace fs = boost::filesystem;
        fs::create_directories(fs::path(program).parent_path());
        fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0700);
        auto helper = ywnetsys::Create_Process(program, std::vector<std::string>{"30"}, nullptr,
                                               nullptr, false);
        ASSERT_TRUE(helper);
        const std::string pid = std::to_string(helper->GetPid());
        m_helpers.push_back(helper);
        zvtest::WriteFile(m_service.TmpPid(), pid + "\n");
        zvtest::WriteFile(D("victim"), pid);
        // The new process shows its own executable once the exec is done.
        ASSERT_TRUE(zvtest::WaitUntil([&] {
            boost::system::error_code ec;
            return fs::read_symlink("/proc/" + pid + "/exe", ec).string() == program;
        }));
    }

    // A fake "rpm" that records "rpm [arg]..." and exits with the status in
    // "rc.<option>" (0 without one); "-qp" prints the name in "name".
    void WriteRpm() const {
        const std::string script =
            "#!/bin/sh\n{ printf 'rpm'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
            "printf '\\n'; } >> '" +
            D("tools") + "'\n[ \"$1\" = -qp ] && { cat '" + D("name") +
            "'; exit 0; }\nexit $(cat '" + D("rc.") + "'\"$1\" 2>/dev/null || echo 0)\n";
        svctest::WriteExecutable(D("bin/rpm"), script, 0755);
        zvtest::WriteFile(D("name"), "zviagent\n");
        ProvisionClientLib::ProvisionTaskExecuter::instance()->SetAgentDistroInfo(
            {{"pkg_distro", "centos"}});
    }
    // Fake "dpkg" and "dpkg-deb" of the same kind: "dpkg-deb --field" prints
    // the name in "name", "dpkg" exits with the status in "rc.<option>".
    void WriteDpkg() const {
        const std::string record =
            "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
            "done; printf '\\n'; } >> '" +
            D("tools") + "'\n";
        svctest::WriteExecutable(D("bin/dpkg-deb"),
                                 "#!/bin/sh\n" + record + "cat '" + D("name") + "'\n", 0755);
        svctest::WriteExecutable(
            D("bin/dpkg"),
            "#!/bin/sh\n" + record + "exit $(cat '" + D("rc.") + "'\"$1\" 2>/dev/null || echo 0)\n",
            0755);
        zvtest::WriteFile(D("name"), "zviagent\n");
        ProvisionClientLib::ProvisionTaskExecuter::instance()->SetAgentDistroInfo(
            {{"pkg_distro", "debian"}});
    }
    Calls ToolCalls() const { return svctest::Lines(D("tools")); }
    // The distribution the fakes chose, as the agent passes it on.
    static std::string Distro() {
        return ProvisionClientLib::ProvisionTaskExecuter::instance()->GetAgentDistro(
            ProvisionClientLib::kDefaultAgentDistro);
    }

    zvtest::TempFolder m_dir{"zvtest-iw"};
    svctest::TestService m_service;
    EnvironmentScope m_agentPath{"zviagent_path", m_dir.str("zviagent")};
    EnvironmentScope m_path{"PATH", PathWithFirst(m_dir.str("bin"))};
    std::vector<ywnetsys::ExecProcInfo_ptr_t> m_helpers;
};

}  // namespace installtest
