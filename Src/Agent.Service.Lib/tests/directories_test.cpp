// The agent's directories, provision information and plug-in start
// properties.
#include "core/host/directories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "log_capture.h"
#include "temp_folder.h"

extern char** environ;

namespace {

namespace fs = boost::filesystem;

class DirectoriesTest : public zvtest::FreshLogCaptureTest {
protected:
    void TearDown() override {
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    // The sections hold an "executer" section (FIPS off) when `executer` is.
    TaskExecuter& Configured(const std::string& sections, const std::string& executer = "") {
        auto document = agenttest::Document(agenttest::Executer(executer) + sections);
        TaskExecuter::instance()->ProcessConfigXml(document);
        return *TaskExecuter::instance();
    }
};

// Runs the program with the environment less "zviagent_appdata"; its
// standard output.
std::string RunWithoutAppDataVariable(const std::string& program) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "zviagent_appdata=", 17) != 0) variables.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {&path[0], nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof(buffer))) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += "[exit status " + std::to_string(status) + "]";
    return output;
}

TEST(DefaultDirectories, FollowTheProgramFolderAndAreMadeOnFirstUse) {
    zvtest::TempFolder folder("zv-dirs");
    const fs::path program = folder.path() / "zviagent";
    boost::system::error_code ec;
    fs::create_hard_link(ZV_DIRECTORIES_PROBE, program, ec);
    if (ec) fs::copy_file(ZV_DIRECTORIES_PROBE, program);

    const fs::path appdata = folder.path() / "appdata";
    const fs::path staging = appdata / "Plugins";
    const fs::path plugins = folder.path() / "Plugins";
    EXPECT_EQ(appdata.string() + "\n" + staging.string() + "\n" + plugins.string() + "\n",
              RunWithoutAppDataVariable(program.string()));
    for (const auto& directory : {appdata, staging, plugins}) {
        EXPECT_TRUE(fs::is_directory(directory)) << directory;
    }
}

TEST_F(DirectoriesTest, ConfiguredFoldersComeBackAsTheyAre) {
    zvtest::TempFolder folder("zv-dirs");
    const fs::path plugins = folder.path() / "my plugins";
    const fs::path staging = folder.path() / "new" / "staging";
    fs::create_directory(plugins);
    TaskExecuter& te =
        Configured("<locations><pluginsDir>" + plugins.string() + "</pluginsDir><stagingDir>" +
                   staging.string() + "</stagingDir></locations>");
    EXPECT_EQ(plugins, te.GetPluginsDirectory());
    // A configured folder that is missing is made by the reading.
    EXPECT_EQ(staging, te.GetStagingDirectory());
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_TRUE(zvtest::AnyLogContains("returns path [" + plugins.string() + "]"));
    EXPECT_TRUE(zvtest::AnyLogContains("returns path [\"" + staging.string() + "\"]"));
}

TEST_F(DirectoriesTest, AFolderThatCannotBeMadeGivesAnEmptyPath) {
    zvtest::TempFolder folder("zv-dirs");
    const fs::path file = folder.path() / "plain";
    zvtest::WriteFile(file.string(), "x");
    EXPECT_EQ(folder.path(), TaskExecuter::EnsureDirectoryExists(folder.path()));
    EXPECT_TRUE(TaskExecuter::EnsureDirectoryExists(fs::path()).empty());
    EXPECT_TRUE(TaskExecuter::EnsureDirectoryExists(file / "below").empty());
    EXPECT_TRUE(zvtest::AnyLogContains("Failed to create directories [\"" +
                                       (file / "below").string() + "\"], error ["));

    // Configured so, the folder is dropped and the default takes its place.
    TaskExecuter& te = Configured("<locations><pluginsDir>" + (file / "below").string() +
                                  "</pluginsDir></locations>");
    EXPECT_EQ(fs::path(zv::directories::GetProgramDirectory()) / "Plugins",
              te.GetPluginsDirectory());
}

TEST_F(DirectoriesTest, PluginStartPropertiesReplaceTheirKeysInAnyCase) {
    zvtest::TempFolder folder("zv-dirs");
    TaskExecuter& te =
        Configured("<locations><pluginsDir>" + folder.str("p") + "</pluginsDir><stagingDir>" +
                       folder.str("s") + "</stagingDir></locations>",
                   "<pkg_distro>dist</pkg_distro><pkg_osversion>9</pkg_osversion>"
                   "<pkg_cpuarch>arm</pkg_cpuarch>");
    ywAsyncRpcCommon::CPropertyMap properties{{"_DIR_PLUGINS", "old"}, {"other", "kept"}};
    te.AddPluginStartProperties(properties);

    const ywAsyncRpcCommon::CPropertyMap expected{
        {"_DIR_PLUGINS", folder.str("p")},
        {"_dir_staging", folder.str("s")},
        {"_agent_path", zv::directories::GetProgramPath()},
        {"pkg_distro", "dist"},
        {"pkg_osversion", "9"},
        {"pkg_cpuarch", "arm"},
        {"other", "kept"}};
    EXPECT_EQ(expected.GetMap(), properties.GetMap());
    EXPECT_TRUE(zvtest::AnyLogContains("added properties for plugin"));
}

TEST_F(DirectoriesTest, ProvisionInfoHoldsTheHostFactsAndThePackagingValues) {
    TaskExecuter& te = Configured("", "<pkg_distro>dist</pkg_distro>");
    TaskExecuter::SetDeviceID("0f8fad5b-d9cb-469f-a165-70867728950e");
    const auto properties = te.GetAgentProvisionInfo(ywAsyncRpcCommon::kQueryIpNone);
    EXPECT_EQ("0f8fad5b-d9cb-469f-a165-70867728950e", properties.GetValue("deviceID"));
    EXPECT_FALSE(properties.GetValue("COMPUTERNAME").empty());
    EXPECT_FALSE(properties.Has("IPADDRESS"));
    EXPECT_EQ("dist", properties.GetValue("pkg_distro"));
    EXPECT_TRUE(properties.Has("pkg_osversion"));
    EXPECT_TRUE(zvtest::AnyLogContains("property name [pkg_distro], value [dist]"));
}

}  // namespace
