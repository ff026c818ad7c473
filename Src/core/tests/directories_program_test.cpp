// The program's directories are fixed once per process, so each case starts
// a copy of this test binary at a chosen place and with a chosen
// environment; the copy reports its directories and ends before any test
// runs.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/host/directories.h"
#include "temp_folder.h"

extern char** environ;

namespace {

namespace fs = boost::filesystem;

constexpr const char* kProbeOutput = "ZV_DIRECTORIES_PROBE_OUTPUT";
constexpr const char* kChangedAppData = "/changed/after/first/call";

void WriteProbeReport(const char* output) {
    std::ofstream report(output, std::ios::trunc);
    try {
        report << "program_path=" << zv::directories::GetProgramPath() << "\n"
               << "program_directory=" << zv::directories::GetProgramDirectory() << "\n"
               << "data_root=" << zv::directories::GetProgramDataRoot() << "\n"
               << "default_appdata=" << zv::directories::GetDefaultAppDataDirectory() << "\n"
               << "appdata=" << zv::directories::GetAppDataDirectory() << "\n"
               << "temp=" << zv::directories::GetTempDirectory() << "\n"
               << "agent_logs=" << zv::directories::GetAgentLogsDirectory() << "\n"
               << "update_service_logs=" << zv::directories::GetUpdateServiceLogsDirectory() << "\n"
               << "logs=" << zv::directories::GetLogsDirectory() << "\n"
               << "is_update_service=" << zv::directories::IsUpdateService() << "\n";
        // A change of the variable after the first call must not show.
        std::error_code ec;
        zv::SetEnvironmentVariable(zv::directories::kAppDataEnvironmentVariable, kChangedAppData,
                                   ec);
        report << "appdata_again=" << zv::directories::GetAppDataDirectory() << "\n"
               << "temp_again=" << zv::directories::GetTempDirectory() << "\n"
               << "logs_again=" << zv::directories::GetLogsDirectory() << "\n";
    } catch (const std::exception& e) {
        report << "error=" << e.what() << "\n";
    }
}

// Runs in a probe process before the test runner starts.
const bool g_probe = [] {
    const char* output = std::getenv(kProbeOutput);
    if (output == nullptr) return false;
    WriteProbeReport(output);
    std::_Exit(0);
}();

class ProgramDirectories : public ::testing::Test {
protected:
    // Places this test binary at dir/name (a hard link where possible).
    std::string PlaceBinary(const fs::path& dir) {
        fs::create_directories(dir);
        const fs::path target = dir / "core_tests";
        const fs::path self = fs::read_symlink("/proc/self/exe");
        boost::system::error_code ec;
        fs::create_hard_link(self, target, ec);
        if (ec) fs::copy_file(self, target);
        return target.string();
    }

    // Starts the binary as a probe; `appdata` null leaves the variable unset.
    std::map<std::string, std::string> RunProbe(const std::string& binary, const char* appdata) {
        const std::string output = (root_ / fs::unique_path("probe-%%%%%%%%")).string();
        std::vector<std::string> env;
        const std::string app_prefix =
            std::string(zv::directories::kAppDataEnvironmentVariable) + "=";
        const std::string probe_prefix = std::string(kProbeOutput) + "=";
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (entry.rfind(app_prefix, 0) == 0 || entry.rfind(probe_prefix, 0) == 0) continue;
            env.push_back(entry);
        }
        env.push_back(probe_prefix + output);
        if (appdata != nullptr) env.push_back(app_prefix + appdata);

        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        std::string arg0 = binary;
        std::string arg1 = "--gtest_filter=-*";  // runs nothing should the probe not stop
        char* argv[] = {&arg0[0], &arg1[0], nullptr};

        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data());
        EXPECT_EQ(rc, 0) << std::strerror(rc);
        std::map<std::string, std::string> values;
        if (rc != 0) return values;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

        std::ifstream report(output);
        std::string line;
        while (std::getline(report, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        EXPECT_EQ(values.count("error"), 0u) << values["error"];
        return values;
    }

    std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

    zvtest::TempFolder folder_{"zv-directories"};
    const fs::path& root_ = folder_.path();
};

TEST_F(ProgramDirectories, AgentWithoutVariableKeepsEverythingUnderItsDirectory) {
    const std::string binary = PlaceBinary(root_ / "agent");
    auto v = RunProbe(binary, nullptr);
    EXPECT_EQ(v["program_path"], binary);
    EXPECT_EQ(v["program_directory"], Path("agent"));
    EXPECT_EQ(v["data_root"], Path("agent"));
    EXPECT_EQ(v["default_appdata"], Path("agent/appdata"));
    EXPECT_EQ(v["appdata"], Path("agent/appdata"));
    EXPECT_EQ(v["temp"], Path("agent/appdata/tmp"));
    EXPECT_EQ(v["agent_logs"], Path("agent/appdata/Logs"));
    EXPECT_EQ(v["update_service_logs"], Path("agent/.update.service/appdata/Logs"));
    EXPECT_EQ(v["logs"], Path("agent/appdata/Logs"));
    EXPECT_EQ(v["is_update_service"], "0");
    // Setting the variable after the first call changes nothing.
    EXPECT_EQ(v["appdata_again"], Path("agent/appdata"));
    EXPECT_EQ(v["temp_again"], Path("agent/appdata/tmp"));
    EXPECT_EQ(v["logs_again"], Path("agent/appdata/Logs"));
}

TEST_F(ProgramDirectories, AgentTakesAppDataFromTheVariable) {
    const std::string binary = PlaceBinary(root_ / "agent");
    const std::string appdata = Path("shared/data");
    auto v = RunProbe(binary, appdata.c_str());
    EXPECT_EQ(v["default_appdata"], Path("agent/appdata"));
    EXPECT_EQ(v["appdata"], appdata);
    EXPECT_EQ(v["temp"], appdata + "/tmp");
    EXPECT_EQ(v["agent_logs"], appdata + "/Logs");
    EXPECT_EQ(v["update_service_logs"], Path("shared/.update.service/appdata/Logs"));
    EXPECT_EQ(v["logs"], appdata + "/Logs");
    EXPECT_EQ(v["appdata_again"], appdata);
    EXPECT_EQ(v["temp_again"], appdata + "/tmp");
}

TEST_F(ProgramDirectories, EmptyVariableCountsAsUnset) {
    const std::string binary = PlaceBinary(root_ / "agent");
    auto v = RunProbe(binary, "");
    EXPECT_EQ(v["appdata"], Path("agent/appdata"));
}

TEST_F(ProgramDirectories, UpdateServiceIgnoresTheVariable) {
    const std::string binary = PlaceBinary(root_ / "agent" / ".update.service");
    auto v = RunProbe(binary, Path("shared/data").c_str());
    EXPECT_EQ(v["program_directory"], Path("agent/.update.service"));
    EXPECT_EQ(v["is_update_service"], "1");
    EXPECT_EQ(v["appdata"], Path("agent/.update.service/appdata"));
    EXPECT_EQ(v["temp"], Path("agent/.update.service/appdata/tmp"));
    EXPECT_EQ(v["agent_logs"], Path("agent/appdata/Logs"));
    EXPECT_EQ(v["update_service_logs"], Path("agent/.update.service/appdata/Logs"));
    EXPECT_EQ(v["logs"], Path("agent/.update.service/appdata/Logs"));
    EXPECT_EQ(v["appdata_again"], Path("agent/.update.service/appdata"));
}

TEST_F(ProgramDirectories, AgentAndUpdateServiceAgreeOnBothLogDirectories) {
    auto agent = RunProbe(PlaceBinary(root_ / "agent"), nullptr);
    auto service = RunProbe(PlaceBinary(root_ / "agent" / ".update.service"), nullptr);
    EXPECT_EQ(agent["agent_logs"], service["agent_logs"]);
    EXPECT_EQ(agent["update_service_logs"], service["update_service_logs"]);
    EXPECT_NE(agent["logs"], service["logs"]);
}

TEST_F(ProgramDirectories, UpdateServiceNameIgnoresLetterCase) {
    auto v = RunProbe(PlaceBinary(root_ / "agent" / ".Update.SERVICE"), nullptr);
    EXPECT_EQ(v["is_update_service"], "1");
    EXPECT_EQ(v["logs"], Path("agent/.Update.SERVICE/appdata/Logs"));

    auto other = RunProbe(PlaceBinary(root_ / "agent" / "update.service"), nullptr);
    EXPECT_EQ(other["is_update_service"], "0");
}

TEST(ProgramPath, IsTheRunningExecutableAndStaysTheSame) {
    const std::string path = zv::directories::GetProgramPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
    EXPECT_EQ(zv::directories::GetProgramPath(), path);
    EXPECT_EQ(zv::directories::GetProgramDirectory(), fs::path(path).parent_path().string());
}

TEST(DirectoryExceptions, CarryTheirMessagesAndCode) {
    const std::error_code code(ENOENT, std::system_category());
    const zv::error_code_exception e("Unable to get the path of this binary.", code);
    EXPECT_EQ(std::string(e.what()),
              "Unable to get the path of this binary.; errorcode:2, category:system, message:\"" +
                  code.message() + "\"");
    EXPECT_EQ(e.code(), code);

    try {
        throw zv::directories::exception("Failed to resolve program data root path!");
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "Failed to resolve program data root path!");
    }
}

}  // namespace
